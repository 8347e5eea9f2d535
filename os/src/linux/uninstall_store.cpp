#include "pelko/os/uninstall_store.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "fd.hpp"
#include "pelko/base/json.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/os/files.hpp"
#include "uninstall_entry_file.hpp"

namespace pelko::os {

namespace linux_entry {

std::optional<nlohmann::ordered_json> parse_entry_object(std::string_view text) {
  using Dom = nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
  nlohmann::ordered_json parsed;
  Dom dom(parsed, false);
  base::JsonDepthCap<Dom> capped(dom);
  const bool ok = nlohmann::ordered_json::sax_parse(
      text.begin(), text.end(), &capped, nlohmann::ordered_json::input_format_t::json, true);
  if (!ok || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace linux_entry

namespace {

std::string temporary_sibling(const std::filesystem::path& entry) {
  return entry.native() + ".part";
}

// The entry as it stands: an empty object when it is missing, and also when its file is
// damaged, so that a broken file never blocks writing a good one.
std::expected<nlohmann::ordered_json, std::string> load(const std::filesystem::path& entry) {
  auto bytes = posix::read_at_most(entry, linux_entry::kMaxEntryBytes);
  if (!bytes) {
    if (bytes.error() == ENOENT) return nlohmann::ordered_json::object();
    return std::unexpected(posix::error_text(bytes.error()));
  }
  if (bytes->size() > linux_entry::kMaxEntryBytes) return nlohmann::ordered_json::object();
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return linux_entry::parse_entry_object(text).value_or(nlohmann::ordered_json::object());
}

std::expected<void, std::string> store(const std::filesystem::path& entry,
                                       const nlohmann::ordered_json& values) {
  const std::string text = base::json_write(values);
  const std::string part = temporary_sibling(entry);
  auto wrote =
      write_private_file(part, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!wrote) {
    std::remove(part.c_str());
    return wrote;
  }
  return replace_file(part, entry);
}

std::expected<void, std::string> set_value(const std::filesystem::path& entry,
                                           std::string_view name, nlohmann::ordered_json value) {
  if (!base::utf8_valid(name)) return std::unexpected(posix::error_text(EILSEQ));
  auto values = load(entry);
  if (!values) return std::unexpected(values.error());
  (*values)[std::string(name)] = std::move(value);
  return store(entry, *values);
}

class SystemUninstallStore final : public UninstallStore {
 public:
  std::expected<void, std::string> set_text(const std::filesystem::path& entry,
                                            std::string_view name,
                                            std::string_view value) override {
    if (!base::utf8_valid(value)) return std::unexpected(posix::error_text(EILSEQ));
    return set_value(entry, name, std::string(value));
  }
  std::expected<void, std::string> set_number(const std::filesystem::path& entry,
                                              std::string_view name, std::uint32_t value) override {
    return set_value(entry, name, value);
  }
  std::expected<void, std::string> remove(const std::filesystem::path& entry) override {
    if (std::remove(entry.c_str()) != 0) return std::unexpected(posix::error_text(errno));
    return {};
  }
};

}  // namespace

UninstallStore& system_uninstall_store() {
  static SystemUninstallStore store;
  return store;
}

}  // namespace pelko::os
