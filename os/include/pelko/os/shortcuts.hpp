#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Menu entries that start a program.
namespace pelko::os {

class Shortcuts {
 public:
  virtual ~Shortcuts() = default;
  // Saves at `link` (its folder must exist) an entry called `name` that starts `target` with no
  // arguments in `working_folder`, replacing an entry there.
  virtual std::expected<void, std::string> save(const std::filesystem::path& link,
                                                std::string_view name,
                                                const std::filesystem::path& target,
                                                const std::filesystem::path& working_folder) = 0;
};

// The text of a desktop entry that starts `target` in `working_folder`; an error when either
// path is not UTF-8.
std::expected<std::string, std::string> desktop_entry_text(
    std::string_view name, const std::filesystem::path& target,
    const std::filesystem::path& working_folder);

// Desktop entries (".desktop" files). Safe from any thread.
Shortcuts& system_shortcuts();

}  // namespace pelko::os
