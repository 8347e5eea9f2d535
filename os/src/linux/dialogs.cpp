#include "pelko/os/dialogs.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pelko/os/process.hpp"

namespace pelko::os {
namespace {

constexpr const char* kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY"};

// The displays zenity is to use, taken from the environment given rather than the process's.
std::vector<std::pair<std::string, std::string>> displays(const EnvironmentLookup& environment) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const char* name : kDisplayVariables) {
    std::optional<std::string> value = environment(name);
    if (value && !value->empty()) found.emplace_back(name, std::move(*value));
  }
  return found;
}

class ZenityDialogs final : public Dialogs {
 public:
  ZenityDialogs(std::filesystem::path zenity, EnvironmentLookup environment,
                std::function<void(std::string_view)> fallback)
      : zenity_(std::move(zenity)),
        environment_(std::move(environment)),
        fallback_(std::move(fallback)) {}

  int show(std::string_view title, std::string_view text, std::uint32_t style) override {
    auto shown_on = displays(environment_);
    if (shown_on.empty()) return fall_back(text);
    // Each option is one argument with its value attached, so a text starting with "-" stays a
    // value, and no markup means "<" and "&" are shown as they are.
    ChildSpec spec{.program = zenity_,
                   .arguments = {(style & 0xF) == kDialogOkCancel ? "--question" : "--info",
                                 "--title=" + std::string(title), "--no-markup",
                                 "--text=" + std::string(text)},
                   .environment = std::move(shown_on)};
    auto child = spawn(spec);
    if (!child) return fall_back(text);
    auto status = child->wait();
    return status && status->success() ? kAnswerOk : kAnswerCancel;
  }

 private:
  int fall_back(std::string_view text) {
    fallback_(text);
    return kAnswerCancel;
  }

  std::filesystem::path zenity_;
  EnvironmentLookup environment_;
  std::function<void(std::string_view)> fallback_;
};

}  // namespace

std::unique_ptr<Dialogs> zenity_dialogs(std::filesystem::path zenity, EnvironmentLookup environment,
                                        std::function<void(std::string_view)> fallback) {
  return std::make_unique<ZenityDialogs>(std::move(zenity), std::move(environment),
                                         std::move(fallback));
}

Dialogs& system_dialogs() {
  static const std::unique_ptr<Dialogs> dialogs =
      zenity_dialogs("/usr/bin/zenity", process_environment(), [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
      });
  return *dialogs;
}

}  // namespace pelko::os
