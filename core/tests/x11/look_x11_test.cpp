// Finds on the real backends: the program's X server and its grabber, the accessibility tree of
// a GTK window on a session bus of the program's own, Tesseract, and the stand-in server program
// as the screen model.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "../hooked_clock.hpp"
#include "pelko/base/clock.hpp"
#include "pelko/core/finder.hpp"
#include "pelko/core/look.hpp"
#include "pelko/core/pc.hpp"
#include "pelko/core/system_finders.hpp"
#include "pelko/core/system_look.hpp"
#include "pelko/media/platform.hpp"
#include "pelko/media/screen_grabber.hpp"
#include "pelko/os/fakes/fixed_figures.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "x_server.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using linuxtest::TestWindow;
using linuxtest::TestWindowOptions;
using x11tests::named;
using x11tests::program_bus;
using x11tests::read_until;
namespace fs = std::filesystem;

// Polls in real time until `done` holds, for at most 10 s.
bool eventually(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds costs no sleep, and one
  // that comes true during the last sleep still counts.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class LookOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    PELKO_NEED_PROGRAM_X_SERVER();
    PELKO_NEED(program_bus().running(), program_bus().failure());
    display_ = first_display(media::system_platform());
    ASSERT_TRUE(display_.has_value());

    const fs::path server_folder = temp_ / "server";
    fs::create_directories(server_folder);
    fs::copy_file(PELKO_FAKE_SCREEN_MODEL_SERVER, server_folder / "llama-server");
    // Sets the execute bit whatever permissions the copy came with.
    fs::permissions(server_folder / "llama-server", fs::perms::owner_all);
    os::put_file(temp_ / "weights.gguf", "weights");
    os::put_file(temp_ / "projector.gguf", "projector");
    state_ = find_mode_load(server_folder, temp_ / "weights.gguf", temp_ / "projector.gguf",
                            temp_ / "find.txt");
    ::setenv("PELKO_FAKE_SERVER_SCRIPT", (temp_ / "script.json").c_str(), 1);
    // Built after the script variable is set, so a server started by this model inherits it.
    model_ = std::make_unique<ServerScreenModel>(
        *state_, ServerEnvironment{.clock = clock_, .figures = figures_});
    clock_.before_read = [this] {
      const auto& server = model_->server();
      // Before a server has been started there is nothing to wait for, so finds by name or by
      // reading aren't held up here.
      if (!server) return;
      const fs::path listening = temp_ / "runs" / (server->key + ".listening");
      const std::int64_t pid = server->process.id();
      // Also stops waiting when the process is gone, so a server that died at its start doesn't
      // cost the full 10 s. A failed assertion here leaves just the hook, not the test.
      ASSERT_TRUE(eventually(
          [&] { return fs::exists(listening) || !fs::exists("/proc/" + std::to_string(pid)); }));
    };
  }

  void TearDown() override {
    // Ends the model while the clock, the figures and the files it was set up with still exist.
    model_.reset();
    ::unsetenv("PELKO_FAKE_SERVER_SCRIPT");
  }

  // Windows go on the first display, wherever another test of the program has put it.
  TestWindowOptions on_display() const {
    return {.x = display_->left + 100, .y = display_->top + 80};
  }

  // Waits until the test window is the foreground window the names read sees.
  void await_window() {
    const auto read = read_until(*elements_, *display_, false,
                                 [](const auto& elements) { return named(elements, "Save"); });
    // Looks for the name again because `read_until` returns its last read even when the condition
    // never held.
    ASSERT_TRUE(read && named(*read, "Save")) << "the test window never became the foreground";
  }

  LookAnswer find(FindMode mode, std::string_view query) {
    // The mode stays set in the shared state after the call.
    state_->mode.set(mode);
    const LookParts parts{media::system_platform(),
                          media::system_screen_grabber(),
                          *elements_,
                          *recogniser_,
                          *model_,
                          clock_};
    return look_find(*state_, parts, query);
  }

  // The found point in pixels of the virtual desktop.
  std::pair<double, double> pixels(const LookFound& found) const {
    return {found.x * display_->width + display_->left, found.y * display_->height + display_->top};
  }

  const os::TempFolder temp_;
  std::optional<media::Display> display_;
  std::unique_ptr<ElementSource> elements_ = system_element_source();
  std::unique_ptr<TextRecogniser> recogniser_ = system_text_recogniser();
  // Whenever its time is read, a started server program is first let come up in real time, so
  // the readiness checks see it as it will be however slow the machine is.
  testing::HookedClock clock_;
  os::fakes::FixedFigures figures_;
  std::shared_ptr<LookState> state_;
  // Declared last so that it is destroyed first: it was built on `clock_`, `figures_` and
  // `state_`, and members go in reverse order of declaration.
  std::unique_ptr<ServerScreenModel> model_;
};

TEST_F(LookOnX11, AButtonIsFoundByNameAtItsCentre) {
  TestWindow window(on_display());
  PELKO_NEED(window.running(), window.failure());
  await_window();
  const LookAnswer answer = find(FindMode::light, "save");
  const auto* found = std::get_if<LookFound>(&answer);
  ASSERT_NE(found, nullptr) << look_result_json(answer).dump();
  // The label is the widget's own name, not the lower-case query. Compare the reading test below,
  // where the expected label is spelled like the query.
  EXPECT_EQ(found->label, "Save");
  EXPECT_EQ(found->way, FindWay::name);
  // The way is also recorded in the shared state, apart from the answer, and the two must agree.
  EXPECT_EQ(find_last_way(*state_), FindWay::name);
  const auto [x, y] = pixels(*found);
  EXPECT_NEAR(x, window.rects().at("Save").centre_x(), 2);
  EXPECT_NEAR(y, window.rects().at("Save").centre_y(), 2);
}

TEST_F(LookOnX11, AWordOnlyInAPictureIsFoundByReading) {
  TestWindowOptions options = on_display();
  // The word exists just as pixels in the picture, whose entry in the window's rectangles is
  // "Drawn". The search by name therefore has nothing to match and the text recogniser must find
  // it.
  options.drawn = "Lighthouse";
  TestWindow window(options);
  PELKO_NEED(window.running(), window.failure());
  await_window();
  const LookAnswer answer = find(FindMode::light, "lighthouse");
  const auto* found = std::get_if<LookFound>(&answer);
  ASSERT_NE(found, nullptr) << look_result_json(answer).dump();
  EXPECT_EQ(found->label, "lighthouse");
  EXPECT_EQ(found->way, FindWay::reading);
  const linuxtest::WidgetRect& picture = window.rects().at("Drawn");
  const auto [x, y] = pixels(*found);
  // The window reports the picture's rectangle but not the word's place in it, so the point is
  // checked against the picture's edges, not a centre.
  EXPECT_GT(x, picture.x);
  EXPECT_LT(x, picture.x + picture.width);
  EXPECT_GT(y, picture.y);
  EXPECT_LT(y, picture.y + picture.height);
}

TEST_F(LookOnX11, AccurateModeAsksTheScreenModelFirst) {
  // This is the chat reply as text, and it goes into the script as a string, JSON within JSON. The
  // innermost content is the point the model names: "[500, 500]" comes back as 0.5, 0.5, so its
  // numbers are thousandths of the display.
  const std::string body =
      nlohmann::json{{"choices", {{{"message", {{"content", "[500, 500]"}}}}}}}.dump();
  os::put_file(
      temp_ / "script.json",
      nlohmann::json{{"chat", {{"mode", "answer"}, {"status", 200}, {"body", body}}}}.dump());
  TestWindowOptions options = on_display();
  // The same word could be read from the picture, so an answer by the model shows that it was
  // asked before the recogniser.
  options.drawn = "Lighthouse";
  TestWindow window(options);
  PELKO_NEED(window.running(), window.failure());
  await_window();
  const LookAnswer answer = find(FindMode::accurate, "Lighthouse");
  EXPECT_EQ(answer, LookAnswer(LookFound{"Lighthouse", 0.5, 0.5, FindWay::model}))
      << look_result_json(answer).dump();
  EXPECT_EQ(find_last_way(*state_), FindWay::model);
  ASSERT_TRUE(model_->server().has_value()) << "the server stays for the next find";
  // Taken before `stop`, after which `server()` is empty and the id can't be had any more.
  const std::int64_t pid = model_->server()->process.id();
  model_->stop();
  EXPECT_FALSE(model_->server().has_value());
  // A child that has ended keeps its /proc entry until its parent has waited for it, so this
  // covers the reaping as well as the end of the process.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(LookOnX11, TheSystemWorkerAnswersAFindOnItsOwnThread) {
  TestWindow window(on_display());
  PELKO_NEED(window.running(), window.failure());
  await_window();
  // Given the state alone, the worker doesn't use the fixture's source, recogniser or model. No
  // mode is set here, so the one from loading applies.
  const std::shared_ptr<LookWorker> worker = system_look_worker(state_);
  auto [request_tx, request_rx] = base::make_channel<LookRequest>();
  auto [result_tx, result_rx] = base::make_channel<LookResult>();
  // Both channel ends are moved into the thread and on to the worker; `mutable` is needed to move
  // out of the captures.
  std::thread look([&, rx = std::move(request_rx), tx = std::move(result_tx)]() mutable {
    worker->look_worker(std::move(rx), std::move(tx));
  });
  ASSERT_TRUE(request_tx.send({PhoneId{7}, "save"}));
  const auto result = result_rx.recv();
  { auto closing = std::move(request_tx); }
  // The request sender has to be gone by now: its closing is what tells the worker that no more
  // requests will come.
  look.join();
  ASSERT_TRUE(result.has_value());
  // The id is passed through from the request, so a caller can match an answer to its phone.
  EXPECT_EQ(result->phone, PhoneId{7});
  EXPECT_EQ(result->message.at("label"), "Save");
  EXPECT_EQ(result->message.at("sure"), true);
  EXPECT_EQ(find_last_way(*state_), FindWay::name);
}

}  // namespace
}  // namespace pelko::core
