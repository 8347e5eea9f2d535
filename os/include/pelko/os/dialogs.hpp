#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "pelko/os/folders.hpp"

// Modal questions and notices for the user, shown before the program has windows of its own.
namespace pelko::os {

// Styles: the buttons of a box. Other bits of a style are hints a backend may ignore.
inline constexpr std::uint32_t kDialogOk = 0;
inline constexpr std::uint32_t kDialogOkCancel = 1;
// Answers.
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerCancel = 2;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows `text` under the title `title` and blocks until the user closes the box. kAnswerOk
  // only when the user pressed OK; kAnswerCancel for anything else, also when no box can be shown.
  virtual int show(std::string_view title, std::string_view text, std::uint32_t style) = 0;
};

// Boxes drawn by the zenity program at `zenity`. Without a display (DISPLAY or WAYLAND_DISPLAY in
// `environment`) or when zenity cannot start, the text goes to `fallback` and the answer is
// kAnswerCancel.
std::unique_ptr<Dialogs> zenity_dialogs(std::filesystem::path zenity, EnvironmentLookup environment,
                                        std::function<void(std::string_view)> fallback);

// The process's dialogs: /usr/bin/zenity, this process's environment, standard error.
Dialogs& system_dialogs();

}  // namespace pelko::os
