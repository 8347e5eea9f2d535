#include "requests.hpp"

#include <algorithm>

#include "pelko/app/context.hpp"
#include "pelko/base/json.hpp"

namespace pelko::app::gtk {
namespace {

bool is_command_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string_view before_query(std::string_view text) {
  return text.substr(0, std::min(text.find('?'), text.find('#')));
}

}  // namespace

std::expected<CommandTarget, std::string> check_command_request(std::string_view method,
                                                                std::string_view uri,
                                                                const std::string* origin) {
  if (method != "POST") return std::unexpected("page commands are sent with POST");
  if (origin == nullptr || origin->empty() || *origin == "null") {
    return std::unexpected("page commands need the calling page's origin");
  }
  if (!uri.starts_with(kCommandAddress)) return std::unexpected("not a page command address");
  const std::string_view name = before_query(uri.substr(kCommandAddress.size()));
  if (!is_command_name(name)) return std::unexpected("not a page command name");
  return CommandTarget{std::string(name), *origin};
}

std::optional<std::string> page_path(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin) || !uri.substr(kPageOrigin.size()).starts_with('/')) {
    return std::nullopt;
  }
  return std::string(before_query(uri.substr(kPageOrigin.size())));
}

std::string write_instance_message(const SecondStart& start) {
  nlohmann::ordered_json message;
  message["args"] = start.args;
  message["cwd"] = start.cwd;
  return base::json_write(message);
}

std::optional<SecondStart> read_instance_message(std::string_view bytes) {
  if (bytes.size() > kInstanceMessageCap) return std::nullopt;
  const std::optional<nlohmann::json> message = base::json_parse(bytes, 4);
  if (!message || !message->is_object() || message->size() != 2) return std::nullopt;
  const auto args = message->find("args");
  const auto cwd = message->find("cwd");
  if (args == message->end() || !args->is_array() || cwd == message->end() || !cwd->is_string()) {
    return std::nullopt;
  }
  SecondStart start;
  for (const nlohmann::json& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    start.args.push_back(arg.get<std::string>());
  }
  start.cwd = cwd->get<std::string>();
  return start;
}

std::string_view page_content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace pelko::app::gtk
