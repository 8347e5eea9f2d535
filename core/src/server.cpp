#include "pelko/core/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "pelko/base/base64.hpp"
#include "pelko/base/hex.hpp"
#include "pelko/base/json.hpp"
#include "pelko/base/log.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/core/names.hpp"
#include "pelko/os/loopback.hpp"

namespace pelko::core {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotInstalled =
    "I couldn't find that by its name or words, and the screen model isn't installed on this PC.";
constexpr std::string_view kTooSlow = "The screen model took too long to start.";
constexpr std::string_view kStoppedStarting = "The screen model stopped while starting.";
constexpr std::string_view kNoAnswer = "The screen model gave no answer.";
constexpr std::string_view kCouldNotAnswer = "The screen model couldn't answer.";
constexpr std::string_view kStoppedAnswering = "The screen model stopped answering.";

constexpr std::uint64_t kNeededMiB = 1500;
constexpr std::size_t kKeyBytes = 24;
constexpr auto kStartLimit = 90s;
constexpr auto kHealthInterval = 300ms;
constexpr std::size_t kMaxResponseBytes = 8 * 1024 * 1024;

// Split at each single space into separate arguments.
constexpr std::string_view kFixedArguments =
    "-ngl 99 -c 2048 -b 512 -ub 128 -np 1 -t 4 -cram 0 --temp 0 --sleep-idle-seconds 120 "
    "--reasoning-budget 0";

std::shared_ptr<spdlog::logger> log() { return base::logger("core::server"); }

std::string sentence(std::string_view text) { return std::string(text); }

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

// An inherited search list, empty when unset or not valid UTF-8.
std::string inherited_list(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::utf8_valid(value)) return {};
  return value;
}

// The server folder and its GPU subfolder ahead of an inherited list. No separator is left
// dangling when the list is empty: an empty entry would search the current folder.
std::string search_list(const std::filesystem::path& folder, const char* inherited_name) {
  std::string list = folder.string() + ":" + (folder / names::kServerGpuFolder).string();
  const std::string inherited = inherited_list(inherited_name);
  if (!inherited.empty()) list += ":" + inherited;
  return list;
}

os::ChildSpec server_spec(const ScreenModelPaths& paths, std::uint16_t port,
                          const std::string& key) {
  const std::filesystem::path& folder = paths.server_folder;
  os::ChildSpec spec;
  spec.program = folder / names::kServerProgram;
  spec.arguments = {"-m",     paths.model.string(), "--mmproj", paths.projector.string(),
                    "--host", "127.0.0.1",          "--port",   std::to_string(port)};
  for (std::size_t at = 0; at <= kFixedArguments.size();) {
    const std::size_t end = std::min(kFixedArguments.find(' ', at), kFixedArguments.size());
    spec.arguments.emplace_back(kFixedArguments.substr(at, end - at));
    at = end + 1;
  }
  // The key travels in the environment only, never on the command line that others can read.
  spec.environment = {
      {"LLAMA_API_KEY", key},
      {"PATH", search_list(folder, "PATH")},
      {"LD_LIBRARY_PATH", search_list(folder, "LD_LIBRARY_PATH")},
      {"GGML_BACKEND_PATH", (folder / names::kServerGpuFolder / names::kServerGpuBackend).string()},
  };
  spec.tied = true;
  return spec;
}

std::string new_key(base::Random& random) {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  random.fill(bytes);
  return base::hex_encode(bytes);
}

// Starts a server into `server` and waits until it answers its health check.
std::optional<std::string> start_server(std::optional<ServerChild>& server,
                                        const ScreenModelPaths& paths,
                                        const ServerEnvironment& environment) {
  if (!file_exists(paths.model) || !file_exists(paths.projector)) return sentence(kNotInstalled);

  const std::optional<os::MemoryStatus> memory = environment.figures.memory_status();
  const std::uint64_t free_mib = memory ? memory->available_bytes >> 20 : 0;
  if (free_mib < kNeededMiB) {
    return fmt::format(
        "I couldn't find that by its name or words, and your PC is too low on memory to look "
        "closer ({} MB free, {} needed).",
        free_mib, kNeededMiB);
  }

  const auto port = os::free_loopback_port();
  if (!port) return port.error();
  std::string key = new_key(environment.random);
  auto child = os::spawn(server_spec(paths, *port, key));
  if (!child) {
    log()->warn("the screen model could not start: {}", child.error());
    return fmt::format("The screen model couldn't start: {}", child.error());
  }
  server = ServerChild{.process = std::move(*child), .key = std::move(key), .port = *port};

  base::Clock& clock = environment.clock;
  const auto start = clock.monotonic_now();
  for (;;) {
    if (std::chrono::floor<std::chrono::seconds>(clock.monotonic_now() - start) >= kStartLimit) {
      stop_server(server);
      return sentence(kTooSlow);
    }
    const auto status = server->process.try_wait();
    if (!status || status->has_value()) {
      server.reset();
      return sentence(kStoppedStarting);
    }
    if (local_http_request(server->port, server->key, "GET", "/health", "",
                           environment.health_timeout)) {
      return std::nullopt;
    }
    clock.sleep_for(kHealthInterval);
  }
}

// A number too long for a double still counts, as one that no coordinate can be: an overflow
// as infinity, an underflow as 0.
double out_of_range_value(std::string_view piece) {
  const std::string_view whole = piece.substr(0, piece.find('.'));
  return whole.find_first_not_of('0') == std::string_view::npos
             ? 0.0
             : std::numeric_limits<double>::infinity();
}

bool coordinate(double value) { return value >= 1.0 && value <= 1000.0; }

}  // namespace

std::vector<double> answer_numbers(std::string_view text) {
  std::vector<double> numbers;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_of(".0123456789", at);
    if (begin == std::string_view::npos) break;
    std::size_t end = text.find_first_not_of(".0123456789", begin);
    if (end == std::string_view::npos) end = text.size();
    at = end;
    const std::string_view piece = text.substr(begin, end - begin);
    double value = 0.0;
    // No locale: "." is always the decimal point.
    const auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (stop != piece.data() + piece.size()) continue;
    if (error == std::errc::result_out_of_range) {
      numbers.push_back(out_of_range_value(piece));
    } else if (error == std::errc()) {
      numbers.push_back(value);
    }
  }
  return numbers;
}

std::optional<ScreenPoint> answer_point(std::string_view text) {
  const std::vector<double> numbers = answer_numbers(text);
  ScreenPoint point;
  if (numbers.size() == 4) {
    point = {.x = (numbers[0] + numbers[2]) / 2, .y = (numbers[1] + numbers[3]) / 2};
  } else if (numbers.size() == 2) {
    point = {.x = numbers[0], .y = numbers[1]};
  } else {
    return std::nullopt;
  }
  if (!coordinate(point.x) || !coordinate(point.y)) return std::nullopt;
  return ScreenPoint{.x = point.x / 1000, .y = point.y / 1000};
}

std::string locate_request_body(std::span<const std::uint8_t> image, std::string_view target) {
  nlohmann::json image_part = {
      {"image_url", {{"url", "data:image/jpeg;base64," + base::base64_encode(image)}}},
      {"type", "image_url"}};
  // The target enters only as a JSON string, so no text of the phone's can change the request.
  nlohmann::json text_part = {
      {"text", fmt::format("Locate this element on the screen: {}. Answer only with its center "
                           "point as [x, y], each from 0 to 1000 relative to the image width and "
                           "height.",
                           target)},
      {"type", "text"}};
  nlohmann::json message = {{"content", nlohmann::json::array({image_part, text_part})},
                            {"role", "user"}};
  const nlohmann::json body = {{"cache_prompt", true},
                               {"chat_template_kwargs", {{"enable_thinking", false}}},
                               {"max_tokens", 40},
                               {"messages", nlohmann::json::array({message})},
                               {"temperature", 0}};
  return base::json_write(body);
}

std::expected<std::string, std::string> http_response_body(std::string_view response) {
  const std::size_t header_end = response.find("\r\n\r\n");
  if (header_end == std::string_view::npos) return std::unexpected(sentence(kNoAnswer));
  const std::string_view header = response.substr(0, header_end);
  // The second piece of the header block split at single spaces is the status code.
  const std::size_t first_space = header.find(' ');
  const std::string_view status =
      first_space == std::string_view::npos
          ? std::string_view()
          : header.substr(first_space + 1, header.find(' ', first_space + 1) - first_space - 1);
  if (first_space == std::string_view::npos || status != "200") {
    return std::unexpected(sentence(kCouldNotAnswer));
  }
  return std::string(response.substr(header_end + 4));
}

std::expected<std::string, std::string> local_http_request(std::uint16_t port, std::string_view key,
                                                           std::string_view method,
                                                           std::string_view path,
                                                           std::string_view body,
                                                           std::chrono::milliseconds read_timeout) {
  auto connection = os::connect_loopback(port, read_timeout);
  if (!connection) {
    log()->info("the screen model cannot be reached: {}", connection.error());
    return std::unexpected(sentence(kStoppedAnswering));
  }
  const std::string request = fmt::format(
      "{} {} HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\n\r\n",
      method, path, key, body.size());
  auto wrote = connection->write_all(request);
  if (wrote) wrote = connection->write_all(body);
  if (!wrote) {
    log()->info("the request to the screen model failed: {}", wrote.error());
    return std::unexpected(sentence(kStoppedAnswering));
  }
  auto response = connection->read_to_close(kMaxResponseBytes);
  if (!response) {
    log()->info("the screen model's response failed: {}", response.error().text);
    return std::unexpected(sentence(
        response.error().kind == os::ReadError::Kind::too_large ? kNoAnswer : kStoppedAnswering));
  }
  return http_response_body(base::utf8_lossy(*response));
}

LocateResult read_locate_answer(std::string_view body, std::string_view target) {
  const std::optional<nlohmann::json> answer = base::json_parse(body);
  if (!answer) return std::unexpected(sentence(kNoAnswer));
  std::string_view text;
  // Any member missing or of another type leaves the answer empty.
  const auto member = [](const nlohmann::json& object, const char* name) -> const nlohmann::json* {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
  };
  const nlohmann::json* choices = member(*answer, "choices");
  if (choices != nullptr && choices->is_array() && !choices->empty()) {
    const nlohmann::json* message = member(choices->front(), "message");
    const nlohmann::json* content = message != nullptr ? member(*message, "content") : nullptr;
    if (content != nullptr && content->is_string()) text = content->get_ref<const std::string&>();
  }
  if (const std::optional<ScreenPoint> point = answer_point(text)) return *point;
  return std::unexpected(fmt::format("I couldn't find \u201c{}\u201d on the screen.", target));
}

LocateResult screen_model_locate(std::optional<ServerChild>& server, const ScreenModelPaths& paths,
                                 std::span<const std::uint8_t> image, std::string_view target,
                                 const ServerEnvironment& environment) {
  if (server) {
    const auto status = server->process.try_wait();
    // Ended, or its state cannot be had: dropped, which kills and reaps what is left of it.
    if (!status || status->has_value()) server.reset();
  }
  if (!server) {
    if (std::optional<std::string> failed = start_server(server, paths, environment)) {
      return std::unexpected(std::move(*failed));
    }
  }
  const auto body =
      local_http_request(server->port, server->key, "POST", "/v1/chat/completions",
                         locate_request_body(image, target), environment.answer_timeout);
  if (!body) return std::unexpected(body.error());
  return read_locate_answer(*body, target);
}

void stop_server(std::optional<ServerChild>& server) {
  if (!server) return;
  ServerChild stopping = std::move(*server);
  server.reset();
  (void)stopping.process.kill();
  (void)stopping.process.wait();
}

}  // namespace pelko::core
