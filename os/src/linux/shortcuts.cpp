#include "pelko/os/shortcuts.hpp"

#include <cstdio>

#include "pelko/base/utf8.hpp"
#include "pelko/os/files.hpp"

namespace pelko::os {
namespace {

// The one argument of an Exec line: in double quotes, with the characters that stay special
// inside quotes escaped, and "%" doubled so it is never a field code.
std::string exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// A value as a desktop-entry string, which must stay on its line.
std::string entry_string(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

class SystemShortcuts final : public Shortcuts {
 public:
  std::expected<void, std::string> save(const std::filesystem::path& link, std::string_view name,
                                        const std::filesystem::path& target,
                                        const std::filesystem::path& working_folder) override {
    auto text = desktop_entry_text(name, target, working_folder);
    if (!text) return std::unexpected(text.error());
    const std::string part = link.native() + ".part";
    auto wrote = write_private_file(
        part, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
    if (!wrote) {
      std::remove(part.c_str());
      return wrote;
    }
    return replace_file(part, link);
  }
};

}  // namespace

std::expected<std::string, std::string> desktop_entry_text(
    std::string_view name, const std::filesystem::path& target,
    const std::filesystem::path& working_folder) {
  if (!base::utf8_valid(target.native()) || !base::utf8_valid(working_folder.native())) {
    return std::unexpected(std::string("The program's path isn't text."));
  }
  return "[Desktop Entry]\nType=Application\nName=" + entry_string(name) +
         "\nExec=" + entry_string(exec_argument(target.native())) +
         "\nPath=" + entry_string(working_folder.native()) + "\n";
}

Shortcuts& system_shortcuts() {
  static SystemShortcuts shortcuts;
  return shortcuts;
}

}  // namespace pelko::os
