#pragma once

// The page commands over a fake shell, the application's real grants and an App record whose
// Find state lies in a folder of the test's own; the phone service's end of the channel is kept
// to read what the commands sent.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/app/app.hpp"
#include "pelko/app/commands.hpp"
#include "pelko/app/context.hpp"
#include "pelko/app/fakes/fake_shell.hpp"
#include "pelko/base/channel.hpp"
#include "pelko/base/hex.hpp"
#include "pelko/core/look.hpp"
#include "pelko/core/update.hpp"
#include "pelko/core/writer.hpp"
#include "pelko/engine/kernel_level.hpp"
#include "pelko/os/fakes/fixed_figures.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::app {

inline constexpr CommandCaller kMainCaller{"main", "main", kBase};
inline constexpr CommandCaller kPhoneCaller{"phone", "phone", kPageOrigin};
inline constexpr CommandCaller kBarCaller{"bar", "bar", kPageOrigin};

// One line per message: its kind and, where it has them, its fields.
inline std::string describe(const core::AppMsg& message) {
  namespace msg = core::app_msg;
  struct Describe {
    std::string operator()(const msg::SignedIn& m) const {
      return "signed_in " + (m.token ? *m.token : std::string("<none>"));
    }
    std::string operator()(const msg::ShowCode&) const { return "show_code"; }
    std::string operator()(const msg::HideCode&) const { return "hide_code"; }
    std::string operator()(const msg::RemovePhone& m) const {
      return "remove_phone " + base::hex_encode(m.id);
    }
    std::string operator()(const msg::QuillReplied& m) const {
      return "quill_replied " + std::to_string(m.n) + " " + m.text;
    }
    std::string operator()(const msg::QuillStep& m) const {
      return "quill_step " + std::to_string(m.n) + " " + m.text;
    }
    std::string operator()(const msg::QuillJob& m) const {
      return "quill_job " + std::to_string(m.n) + " " + m.text;
    }
    std::string operator()(const msg::StopPhones&) const { return "stop_phones"; }
    std::string operator()(const msg::Quit&) const { return "quit"; }
  };
  return std::visit(Describe{}, message);
}

// An engine of a chosen kernel level whose model answers through `on_generate`.
class ScriptedEngine final : public core::WriterEngine {
 public:
  using Generate = std::function<std::expected<engine::GenerateResult, std::string>(
      const engine::GenerateOptions& options)>;

  std::atomic<engine::KernelLevel> level_value{engine::kLevelAvx512};
  // Set before the first request.
  Generate on_generate = [](const engine::GenerateOptions&) {
    return engine::GenerateResult{"an answer", "end", 3, 2, 1.5, 2.5};
  };

  engine::KernelLevel level() const override { return level_value.load(); }
  std::expected<std::unique_ptr<core::WriterModel>, std::string> load(const std::filesystem::path&,
                                                                      std::uint64_t) override {
    return std::make_unique<Model>(*this);
  }

 private:
  class Model final : public core::WriterModel {
   public:
    explicit Model(ScriptedEngine& owner) : owner_(owner) {}
    std::uint64_t prompt_tokens(std::string_view) override { return 10; }
    std::expected<engine::GenerateResult, std::string> generate(
        std::string_view, const engine::GenerateOptions& options) override {
      return owner_.on_generate(options);
    }

   private:
    ScriptedEngine& owner_;
  };
};

class CommandsTest : public testing::Test {
 protected:
  CommandsTest() {
    look = core::find_mode_load(folder / "server", folder / "models" / "weights.gguf",
                                folder / "models" / "projector.gguf", folder / "find.txt");
    auto [tx, rx] = base::make_channel<core::AppMsg>();
    service = std::make_unique<base::Receiver<core::AppMsg>>(std::move(rx));
    core::WriterConfig config;
    config.model_folder = folder / "tool";
    config.engine = engine;
    config.figures = std::make_shared<os::fakes::FixedFigures>();
    writer = std::make_shared<core::WriterState>(std::move(config));
    update = std::make_shared<core::Updater>(folder / "update");
    shell.handle.set_app(std::make_shared<App>(AppShares{look, writer, update}, std::move(tx)));
  }

  App& app() { return *shell.handle.app(); }

  // Calls the command and waits for its answer; fails the test when a second one comes.
  CommandAnswer call(const CommandCaller& caller, std::string_view name, std::string_view body) {
    auto [tx, rx] = base::make_channel<CommandAnswer>();
    invoke_handler(parts, name, body, caller,
                   Responder([tx = std::move(tx)](CommandAnswer answer) mutable {
                     (void)tx.send(std::move(answer));
                   }));
    auto answer = rx.recv();
    if (!answer) {
      ADD_FAILURE() << name << " never answered";
      return std::unexpected(std::string("no answer"));
    }
    EXPECT_EQ(rx.recv().error(), base::RecvError::disconnected) << name << " answered twice";
    return std::move(*answer);
  }

  CommandAnswer call(std::string_view name, std::string_view body = {}) {
    return call(kMainCaller, name, body);
  }

  // What the phone service has been sent since the last look.
  std::vector<std::string> sent() {
    std::vector<std::string> lines;
    while (auto message = service->try_recv()) lines.push_back(describe(*message));
    return lines;
  }

  os::TempFolder folder;
  std::shared_ptr<core::LookState> look;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<core::WriterState> writer;
  std::shared_ptr<core::Updater> update;
  FakeShell shell;
  std::unique_ptr<base::Receiver<core::AppMsg>> service;
  AppContext context = context_build(embedded_assets());
  AsyncRuntime runtime;
  CommandParts parts{.context = context, .handle = shell.handle, .runtime = runtime};
};

}  // namespace pelko::app
