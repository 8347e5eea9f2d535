#include "pelko/app/entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "pelko/app/app.hpp"
#include "pelko/app/base.hpp"
#include "pelko/app/embedded.hpp"
#include "pelko/app/fakes/fake_shell.hpp"
#include "pelko/app/windows.hpp"
#include "pelko/base/clock.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::app {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

Environment environment_of(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

const std::string kInvalidUtf8 = "bad\xff";

TEST(StartFolders, WithoutALocalFolderThereIsNoStart) {
  const auto folders = start_folders(std::nullopt, environment_of({{"PELKO_MODELS", "/m"}}));
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error(), kNoDataFolder);
}

TEST(StartFolders, TheVariablesReplaceTheModelsAndServerFoldersWhenUsable) {
  const std::filesystem::path local = "/home/u/.local/share";
  const std::filesystem::path data = local / "cc.pelko.desktop";
  const std::filesystem::path default_models = data / "models";
  const std::filesystem::path default_server = local / "Programs/Ollama/lib/ollama";
  struct Case {
    const char* name;
    Vars vars;
    std::filesystem::path models;
    std::filesystem::path server;
  };
  const Case cases[] = {
      {"unset", {}, default_models, default_server},
      {"absolute", {{"PELKO_MODELS", "/srv/m"}, {"PELKO_ENGINE", "/opt/e"}}, "/srv/m", "/opt/e"},
      {"relative, unchanged", {{"PELKO_MODELS", "m/x"}, {"PELKO_ENGINE", "../e"}}, "m/x", "../e"},
      {"invalid UTF-8",
       {{"PELKO_MODELS", kInvalidUtf8}, {"PELKO_ENGINE", kInvalidUtf8}},
       default_models,
       default_server},
      {"empty", {{"PELKO_MODELS", ""}, {"PELKO_ENGINE", ""}}, default_models, default_server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folders = start_folders(local, environment_of(c.vars));
    ASSERT_TRUE(folders);
    EXPECT_EQ(*folders, (StartFolders{
                            .data = data,
                            .models = c.models,
                            .server = c.server,
                            .weights = c.models / "UI-Venus-1.5-2B.Q4_K_M.gguf",
                            .projector = c.models / "UI-Venus-1.5-2B.mmproj-Q8_0.gguf",
                            .find_mode_file = data / "find.txt",
                            .update = data / "update",
                            .phones_file = data / "phones.bin",
                        }));
  }
}

TEST(PcName, ComputerNameThenHostNameThenYourPc) {
  struct Case {
    const char* name;
    Vars vars;
    std::optional<std::string> host;
    std::string expected;
  };
  const Case cases[] = {
      {"set", {{"COMPUTERNAME", "Desk \u00e9"}}, "host", "Desk \u00e9"},
      {"unset", {}, "host", "host"},
      {"invalid UTF-8", {{"COMPUTERNAME", kInvalidUtf8}}, "host", "host"},
      {"empty", {{"COMPUTERNAME", ""}}, "host", "host"},
      {"no host name", {}, std::nullopt, "Your PC"},
      {"host name not UTF-8", {}, kInvalidUtf8, "Your PC"},
      {"empty host name", {}, "", "Your PC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pc_name(environment_of(c.vars), c.host), c.expected);
  }
}

TEST(SecondInstance, BringsTheMainWindowForwardStepByStep) {
  struct Case {
    const char* name;
    bool main_window;
    const char* failing;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"no main window", false, nullptr, {"find main"}},
      {"all succeed", true, nullptr, {"find main", "show main", "unminimise main", "focus main"}},
      {"show fails", true, "show", {"find main", "show main"}},
      {"unminimise fails", true, "unminimise", {"find main", "show main", "unminimise main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    if (c.main_window) {
      ASSERT_TRUE(shell.window_host.create_window({.label = "main"}));
    }
    const std::size_t before = shell.window_host.calls().size();
    if (c.failing) shell.window_host.fail_call(c.failing, 1, "no");
    on_second_instance(shell.handle, {"--x"}, "/tmp");
    const std::vector<std::string> calls = shell.window_host.calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
        c.calls);
  }
}

TEST(ContextThread, BuildsTheEmbeddedContextWithItsIcon) {
  const AppContext context = context_thread();
  EXPECT_EQ(context.version, "0.3.7");
  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->png.size(), embedded_icon().size());
}

// A window shell over a test's FakeShell whose event loop runs the test's script.
class ScriptedShell final : public RunnableShell {
 public:
  ScriptedShell(FakeShell& fake, std::function<void()> script)
      : fake_(fake), script_(std::move(script)) {}
  WindowHost& windows() override { return fake_.window_host; }
  MainQueue& main_queue() override { return fake_.queue; }
  EventBus& events() override { return fake_.bus; }
  Tray& tray() override { return fake_.tray_icon; }
  GlobalShortcut& global_shortcut() override { return fake_.shortcut; }
  SingleInstance& single_instance() override { return fake_.instance; }
  void exit(int code) override { fake_.exit(code); }
  int run() override {
    if (script_) script_();
    fake_.queue.run_pending();
    const std::vector<int> codes = fake_.exit_codes();
    return codes.empty() ? -1 : codes.front();
  }

 private:
  FakeShell& fake_;
  std::function<void()> script_;
};

// What a start saw of the collaborators, filled in as they are called.
struct Seen {
  std::vector<std::string> steps;
  std::optional<core::ServiceConfig> config;
  std::shared_ptr<core::LookState> look_given;
  std::filesystem::path writer_models;
  std::vector<core::AppMsg> service_messages;
  bool shortcut_at_service_start = false;
  bool window_at_service_start = false;
  bool tray_at_service_start = false;
};

// A start of the program on fakes: every collaborator records what it is given.
struct StartFixture {
  StartFixture() {
    parts.arguments = {"/usr/bin/Pelko", "--flag"};
    parts.cwd = "/work";
    parts.base = "https://pelko.invalid";
    parts.setup_main = [this](std::string_view version, std::span<const std::string> args) {
      seen.steps.push_back("setup_main " + std::string(version) + " " +
                           std::to_string(args.size()));
      return install_says;
    };
    parts.build_context = [this] {
      seen.steps.push_back("context");
      return context_build(embedded_assets(), kBase, icon);
    };
    parts.open_shell =
        [this](const AppContext&) -> std::expected<std::unique_ptr<RunnableShell>, std::string> {
      seen.steps.push_back("shell");
      if (shell_error) return std::unexpected(*shell_error);
      return std::make_unique<ScriptedShell>(fake, [this] {
        if (during_run) during_run();
      });
    };
    parts.on_handle = [this](const AppHandle& handle) {
      seen.steps.push_back(&handle.windows() == &fake.window_host ? "handle" : "other handle");
    };
    parts.watch_stop = [this](std::function<void()> quit) { stop_signal = std::move(quit); };
    parts.clock = &clock;
    parts.setup.environment = environment_of({{"COMPUTERNAME", "Desk"}});
    parts.setup.local_folder = folder.path();
    parts.setup.host_name = "host";
    parts.setup.look_worker = [this](std::shared_ptr<core::LookState> look) {
      seen.look_given = std::move(look);
      return std::shared_ptr<core::LookWorker>();
    };
    parts.setup.writer = [this](std::filesystem::path models) {
      seen.writer_models = models;
      return runner_state(models);
    };
    parts.setup.run_service = [this](core::ServiceConfig config,
                                     base::Receiver<core::AppMsg> commands,
                                     core::ServiceEventHandler) {
      seen.config = std::move(config);
      while (auto message = commands.recv()) {
        const bool quit = std::holds_alternative<core::app_msg::Quit>(*message);
        seen.service_messages.push_back(std::move(*message));
        if (quit) break;
      }
    };
    parts.setup.start_thread = [this](std::move_only_function<void()> body) {
      seen.steps.push_back("service thread");
      // Reaches the service only through the App record, which must be in place by now.
      seen.shortcut_at_service_start = fake.shortcut.play(ShortcutState::pressed);
      seen.window_at_service_start = fake.window_host.window("main").has_value();
      seen.tray_at_service_start = fake.tray_icon.spec().has_value();
      if (!thread_starts) return false;
      service = std::jthread(std::move(body));
      return true;
    };
  }

  // The shell's "quit" as the tray gives it.
  void quit_from_tray() {
    during_run = [this] { ASSERT_TRUE(fake.tray_icon.click("quit")); };
  }

  os::TempFolder folder;
  FakeShell fake;
  base::ManualClock clock;
  Seen seen;
  bool install_says = true;
  bool thread_starts = true;
  std::optional<std::string> shell_error;
  std::span<const std::uint8_t> icon = embedded_icon();
  std::function<void()> during_run;
  std::function<void()> stop_signal;
  StartParts parts;
  std::jthread service;
};

TEST(AppMain, SelfInstallDecliningEndsAtOnceWithNothingBuilt) {
  StartFixture start;
  start.install_says = false;
  EXPECT_EQ(app_main(start.parts), 0);
  EXPECT_EQ(start.seen.steps, std::vector<std::string>{"setup_main 0.3.7 2"});
  EXPECT_TRUE(start.fake.instance.calls().empty());
  EXPECT_TRUE(start.fake.window_host.labels().empty());
}

TEST(AppMain, ANormalStartBuildsEverythingInOrderAndTheTrayQuitEndsIt) {
  StartFixture start;
  start.quit_from_tray();
  EXPECT_EQ(app_main(start.parts), 0);
  start.service.join();

  EXPECT_EQ(start.seen.steps, (std::vector<std::string>{"setup_main 0.3.7 2", "context", "shell",
                                                        "handle", "service thread"}));
  EXPECT_EQ(start.fake.instance.calls(), std::vector<std::string>{"claim"});
  EXPECT_EQ(start.fake.shortcut.registered(), "Ctrl+Alt+Escape");
  EXPECT_TRUE(start.seen.shortcut_at_service_start);
  EXPECT_TRUE(start.seen.window_at_service_start);
  EXPECT_TRUE(start.seen.tray_at_service_start);

  const auto window = start.fake.window_host.window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.title, "Pelko 0.3.7");

  const auto tray = start.fake.tray_icon.spec();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->title, "Pelko 0.3.7");
  EXPECT_EQ(tray->items, (std::vector<TrayItem>{{"open", "Open Pelko"},
                                                {"phone", "Use my phone\u2026"},
                                                {"stop", "Stop phone control"},
                                                {"quit", "Quit"}}));
  EXPECT_TRUE(std::ranges::equal(tray->icon_png, embedded_icon()));

  const std::filesystem::path data = start.folder / "cc.pelko.desktop";
  ASSERT_TRUE(start.seen.config);
  EXPECT_EQ(start.seen.config->base, "https://pelko.invalid");
  EXPECT_EQ(start.seen.config->pc_name, "Desk");
  EXPECT_EQ(start.seen.config->phones_path, data / "phones.bin");
  EXPECT_EQ(start.seen.writer_models, data / "models");

  const std::shared_ptr<core::LookState> look = start.seen.look_given;
  ASSERT_TRUE(look);
  EXPECT_EQ(look->mode_file, data / "find.txt");
  EXPECT_EQ(look->server_folder, start.folder / "Programs/Ollama/lib/ollama");
  EXPECT_EQ(look->weights_path, data / "models" / "UI-Venus-1.5-2B.Q4_K_M.gguf");
  EXPECT_EQ(look->projector_path, data / "models" / "UI-Venus-1.5-2B.mmproj-Q8_0.gguf");

  // The shortcut's stop went through App's sender before the service ran, then the tray's quit.
  ASSERT_EQ(start.seen.service_messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<core::app_msg::StopPhones>(start.seen.service_messages[0]));
  EXPECT_TRUE(std::holds_alternative<core::app_msg::Quit>(start.seen.service_messages[1]));
  EXPECT_EQ(start.fake.exit_codes(), std::vector<int>{0});
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(AppMain, TheWindowEventsReachTheirHandler) {
  StartFixture start;
  start.during_run = [&start] {
    EXPECT_EQ(start.fake.window_host.play_event("main", WindowEvent::close_requested),
              EventAnswer::prevent_close);
    ASSERT_TRUE(start.fake.tray_icon.click("quit"));
  };
  EXPECT_EQ(app_main(start.parts), 0);
  start.service.join();
  ASSERT_TRUE(start.fake.window_host.window("main"));
  EXPECT_FALSE(start.fake.window_host.window("main")->visible);
}

TEST(AppMain, AStopSignalTakesTheTraysQuit) {
  StartFixture start;
  start.during_run = [&start] {
    ASSERT_TRUE(start.stop_signal);
    start.stop_signal();
  };
  EXPECT_EQ(app_main(start.parts), 0);
  start.service.join();
  ASSERT_FALSE(start.seen.service_messages.empty());
  EXPECT_TRUE(std::holds_alternative<core::app_msg::Quit>(start.seen.service_messages.back()));
  EXPECT_EQ(start.fake.exit_codes(), std::vector<int>{0});
}

TEST(AppMain, ASecondStartHandsOverItsArgumentsAndEnds) {
  StartFixture start;
  start.fake.instance.other_running = true;
  EXPECT_EQ(app_main(start.parts), 0);
  EXPECT_EQ(start.seen.steps, (std::vector<std::string>{"setup_main 0.3.7 2", "context", "shell"}));
  EXPECT_EQ(start.fake.instance.handed_over(),
            (std::vector<HandedOver>{{.args = {"--flag"}, .cwd = "/work"}}));
  EXPECT_TRUE(start.fake.window_host.labels().empty());
  EXPECT_FALSE(start.fake.tray_icon.spec());
  EXPECT_TRUE(start.fake.shortcut.calls().empty());
}

TEST(AppMain, TheRunningInstanceShowsItsMainWindowOnALaterStart) {
  StartFixture start;
  start.during_run = [&start] {
    ASSERT_TRUE(start.fake.window_host.hide("main"));
    ASSERT_TRUE(start.fake.instance.play_second_start({"x"}, "/"));
    EXPECT_TRUE(start.fake.window_host.window("main")->visible);
    ASSERT_TRUE(start.fake.tray_icon.click("quit"));
  };
  EXPECT_EQ(app_main(start.parts), 0);
  start.service.join();
}

TEST(AppMain, ATakenShortcutIsReportedAndTheStartGoesOn) {
  StartFixture start;
  start.fake.shortcut.fail_call("register", 1, "another program holds it.");
  start.quit_from_tray();
  testing::internal::CaptureStderr();
  EXPECT_EQ(app_main(start.parts), 0);
  start.service.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ctrl+Alt+Esc is taken: another program holds it.\n");
  EXPECT_FALSE(start.fake.shortcut.registered());
  EXPECT_TRUE(start.fake.window_host.window("main"));
  EXPECT_TRUE(start.fake.tray_icon.spec());
  EXPECT_TRUE(start.seen.config);
}

TEST(AppMain, TheEndWaitsForTheServiceAtMostItsTime) {
  StartFixture start;
  // The service ignores Quit until the test lets it go.
  std::atomic<bool> release{false};
  start.parts.setup.run_service = [&release](core::ServiceConfig, base::Receiver<core::AppMsg>,
                                             core::ServiceEventHandler) {
    while (!release) std::this_thread::yield();
  };
  std::chrono::nanoseconds loop_end{};
  start.during_run = [&start, &loop_end] {
    ASSERT_TRUE(start.fake.tray_icon.click("quit"));
    loop_end = start.clock.monotonic_now();
  };
  std::atomic<bool> returned{false};
  std::jthread ticker([&] {
    while (!returned) {
      start.clock.advance(std::chrono::milliseconds(500));
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(app_main(start.parts), 0);
  returned = true;
  EXPECT_GE(start.clock.monotonic_now() - loop_end, std::chrono::seconds(2));
  release = true;
  start.service.join();
}

class AppMainDeath : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AppMainDeath, EveryFatalStartEndsWith101AndItsLine) {
  struct Case {
    const char* name;
    std::function<void(StartFixture&)> arrange;
    const char* line;
  };
  const Case cases[] = {
      {"no display", [](StartFixture& s) { s.shell_error = "cannot open display"; },
       "^Pelko couldn't start: cannot open display\n$"},
      {"the context fails",
       [](StartFixture& s) {
         s.parts.build_context = []() -> AppContext { throw std::invalid_argument("bad base"); };
       },
       "^the generated application context failed during its creation: bad base\n$"},
      {"no local folder", [](StartFixture& s) { s.parts.setup.local_folder.reset(); },
       "^Pelko couldn't start: no per-user local data folder could be found.\n$"},
      {"the claim fails",
       [](StartFixture& s) { s.fake.instance.fail_call("claim", 1, "no socket."); },
       "^Pelko couldn't start: no socket.\n$"},
      {"the main window fails",
       [](StartFixture& s) { s.fake.window_host.fail_call("create", 1, "no window."); },
       "^Pelko couldn't start: no window.\n$"},
      {"the tray fails",
       [](StartFixture& s) { s.fake.tray_icon.fail_call("build", 1, "no tray host."); },
       "^Pelko couldn't start: no tray host.\n$"},
      {"no icon", [](StartFixture& s) { s.icon = {}; }, "the app has an icon\n$"},
      {"no service thread", [](StartFixture& s) { s.thread_starts = false; },
       "^failed to spawn thread\n$"},
      {"base not a web address", [](StartFixture& s) { s.parts.base = "pelko"; },
       "^a web address\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          StartFixture start;
          c.arrange(start);
          app_main(start.parts);
        },
        testing::ExitedWithCode(101), c.line);
  }
}

TEST(AppSetup, NothingIsSentOrBuiltWhenTheDataFolderIsMissing) {
  StartFixture start;
  start.parts.setup.local_folder.reset();
  auto [sender, commands] = base::make_channel<core::AppMsg>();
  const AppContext context = context_thread();
  const auto done = app_setup(start.fake.handle,
                              SetupEnds{.base = "https://pelko.invalid",
                                        .sender = sender,
                                        .quit_sender = sender,
                                        .commands = std::move(commands),
                                        .context = context},
                              start.parts.setup);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kNoDataFolder);
  EXPECT_FALSE(start.fake.handle.app());
  EXPECT_TRUE(start.fake.shortcut.calls().empty());
  EXPECT_TRUE(start.fake.window_host.labels().empty());
}

}  // namespace
}  // namespace pelko::app
