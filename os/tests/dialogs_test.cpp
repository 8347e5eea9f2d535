#include "pelko/os/dialogs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pelko/os/fakes/fixed_environment.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::os {
namespace {

namespace fs = std::filesystem;

// A stand-in for zenity that records its arguments (each ended by a NUL byte) and exits with a
// chosen code.
class FakeZenity {
 public:
  explicit FakeZenity(int exit_code) {
    put_file(program(), "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record().native() +
                            "'\nprintf '%s|%s' \"$DISPLAY\" \"$WAYLAND_DISPLAY\" > '" +
                            displays().native() + "'\nexit " + std::to_string(exit_code) + "\n");
    fs::permissions(program(), fs::perms(0755));
  }

  fs::path program() const { return temp_ / "zenity"; }
  fs::path record() const { return temp_ / "arguments"; }
  fs::path displays() const { return temp_ / "displays"; }
  std::string displays_seen() const {
    const std::vector<std::uint8_t> bytes = file_bytes(displays());
    return std::string(bytes.begin(), bytes.end());
  }

  std::vector<std::string> arguments() const {
    const std::vector<std::uint8_t> bytes = file_bytes(record());
    std::vector<std::string> arguments;
    std::string current;
    for (const std::uint8_t byte : bytes) {
      if (byte == 0) {
        arguments.push_back(std::move(current));
        current.clear();
      } else {
        current += static_cast<char>(byte);
      }
    }
    return arguments;
  }

 private:
  TempFolder temp_;
};

struct Shown {
  int answer;
  std::vector<std::string> fallback;
};

Shown show_with(const fs::path& zenity, std::map<std::string, std::string> variables,
                std::string_view text, std::uint32_t style) {
  std::vector<std::string> fallback;
  auto dialogs =
      zenity_dialogs(zenity, environment_of(std::move(variables)),
                     [&fallback](std::string_view line) { fallback.emplace_back(line); });
  const int answer = dialogs->show("Pelko", text, style);
  return Shown{answer, fallback};
}

TEST(ZenityDialogs, OnlyExitZeroIsOk) {
  const std::pair<int, int> cases[] = {
      {0, kAnswerOk}, {1, kAnswerCancel}, {5, kAnswerCancel}, {-1, kAnswerCancel}};
  for (const auto& [exit_code, answer] : cases) {
    FakeZenity zenity(exit_code);
    const Shown shown = show_with(zenity.program(), {{"DISPLAY", ":9"}}, "Go?", kDialogOkCancel);
    EXPECT_EQ(shown.answer, answer) << "exit " << exit_code;
    EXPECT_TRUE(shown.fallback.empty());
  }
}

TEST(ZenityDialogs, PassesTheKindTitleAndTextEachAsOneArgument) {
  struct Case {
    std::uint32_t style;
    const char* kind;
  };
  const Case cases[] = {{kDialogOkCancel, "--question"},
                        {kDialogOkCancel | 0x50000, "--question"},
                        {kDialogOk, "--info"},
                        {kDialogOk | 0x50000, "--info"}};
  const std::string text = "--help <b>bold</b> & \"more\"\n\nsecond line";
  for (const Case& c : cases) {
    FakeZenity zenity(0);
    const Shown shown =
        show_with(zenity.program(), {{"WAYLAND_DISPLAY", "wayland-0"}}, text, c.style);
    EXPECT_EQ(shown.answer, kAnswerOk);
    EXPECT_EQ(zenity.arguments(),
              (std::vector<std::string>{c.kind, "--title=Pelko", "--no-markup", "--text=" + text}))
        << c.style;
  }
}

TEST(ZenityDialogs, ShowsOnTheDisplaysOfTheEnvironmentGiven) {
  FakeZenity zenity(0);
  show_with(zenity.program(), {{"DISPLAY", ":42"}, {"WAYLAND_DISPLAY", "w-7"}}, "Go?", kDialogOk);
  EXPECT_EQ(zenity.displays_seen(), ":42|w-7");
}

TEST(ZenityDialogs, WithoutADisplayOrZenityTheTextGoesToTheFallbackAsCancel) {
  FakeZenity zenity(0);
  const struct {
    const char* what;
    fs::path program;
    std::map<std::string, std::string> variables;
  } cases[] = {
      {"no display", zenity.program(), {}},
      {"empty displays", zenity.program(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}},
      {"no zenity", zenity.program().parent_path() / "missing", {{"DISPLAY", ":9"}}},
  };
  for (const auto& c : cases) {
    const Shown shown =
        show_with(c.program, c.variables, "Pelko couldn't be installed.", kDialogOk);
    EXPECT_EQ(shown.answer, kAnswerCancel) << c.what;
    EXPECT_EQ(shown.fallback, std::vector<std::string>{"Pelko couldn't be installed."}) << c.what;
  }
  EXPECT_FALSE(fs::exists(zenity.record()));
}

}  // namespace
}  // namespace pelko::os
