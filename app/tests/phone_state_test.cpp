#include "pelko/app/phone_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pelko/app/qr.hpp"
#include "pelko/app/windows.hpp"
#include "pelko/base/json.hpp"
#include "pelko/core/fetch.hpp"
#include "pelko/os/fakes/fixed_figures.hpp"
#include "shell_fixture.hpp"

namespace pelko::app {
namespace {

namespace fs = std::filesystem;
namespace ev = core::service_event;
using os::MemoryStatus;
using os::fakes::FixedFigures;

constexpr std::uint64_t kMiB = 1 << 20;

core::Phone phone(std::uint8_t n, std::uint64_t added) {
  core::Phone p;
  p.id.fill(n);
  p.added = added;
  return p;
}

std::string record(App& app, const os::SystemFigures& figures) {
  return base::json_write(phone_state_json(app, figures));
}

TEST(PhoneState, TheIdleRecordOfASmallPc) {
  ShellFixture f;
  const FixedFigures figures(MemoryStatus{700 * kMiB + kMiB - 1, 4096 * kMiB});
  EXPECT_EQ(record(f.app(), figures),
            R"({"code":null,"connected":0,"find":{"failed":null,"freeMb":700,"getting":null,)"
            R"("last":null,"mode":"auto","needMb":1500,"possible":false,"ready":false},)"
            R"("online":false,"phones":[],"signedIn":false})");
}

void make_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

TEST(PhoneState, MemoryServerAndModelFiles) {
  ShellFixture f;
  const auto find = [&](const os::SystemFigures& figures) {
    return phone_state_json(f.app(), figures)["find"];
  };
  const FixedFigures exactly(MemoryStatus{8000 * kMiB, 6'291'456'000});
  const FixedFigures one_short(MemoryStatus{8000 * kMiB, 6'291'455'999});
  const FixedFigures failed(std::nullopt);
  EXPECT_FALSE(find(exactly)["possible"]) << "no server program yet";
  make_file(f.look->server_folder / "llama-server", 10);
  EXPECT_TRUE(find(exactly)["possible"]);
  EXPECT_FALSE(find(one_short)["possible"]);
  EXPECT_FALSE(find(failed)["possible"]);
  EXPECT_EQ(find(failed)["freeMb"], 0);

  const auto files = core::screen_model_files();
  const fs::path models = f.look->weights_path.parent_path();
  make_file(models / files[0].name, files[0].size);
  make_file(models / files[1].name, files[1].size - 1);
  EXPECT_FALSE(find(exactly)["ready"]) << "one file a byte short";
  fs::resize_file(models / files[1].name, files[1].size);
  EXPECT_TRUE(find(exactly)["ready"]);
}

TEST(PhoneState, DownloadStates) {
  ShellFixture f;
  const FixedFigures figures;
  const auto find = [&] { return phone_state_json(f.app(), figures)["find"]; };
  EXPECT_EQ(find()["getting"], nullptr);
  f.look->download.state = core::DownloadGetting{0};
  EXPECT_EQ(find()["getting"], 0);
  EXPECT_EQ(find()["failed"], nullptr);
  f.look->download.state = core::DownloadFailed{"text"};
  EXPECT_EQ(find()["getting"], nullptr);
  EXPECT_EQ(find()["failed"], "text");
}

TEST(ServiceEvents, EachEventUpdatesTheViewQueuesItsJobAndEmitsOneRecord) {
  ShellFixture f;
  const FixedFigures figures;
  const AppHandle& handle = f.shell.handle;
  const auto send = [&](core::ServiceEvent event) {
    on_service_event(handle, std::move(event), figures);
    const auto emitted = f.shell.bus.emissions();
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back().event, "phone");
    EXPECT_EQ(emitted.back().payload, phone_state_json(f.app(), figures));
  };
  const auto view = [&] { return f.app().view.with([](AppView& v) { return v; }); };

  send(ev::Online{true});
  EXPECT_TRUE(view().online);
  send(ev::Link{"https://pelko.invalid/remote#abc"});
  EXPECT_EQ(view().code, qr_svg("https://pelko.invalid/remote#abc"));
  send(ev::Phones{{phone(1, 10)}});
  EXPECT_FALSE(view().code.has_value()) << "one more phone clears the code";
  EXPECT_EQ(view().phones, (std::vector<PhoneRow>{{"0101010101010101", 10}}));
  send(ev::Link{"https://pelko.invalid/remote#def"});
  send(ev::Phones{{phone(2, 20)}});
  EXPECT_TRUE(view().code.has_value()) << "an equal list keeps the code";
  send(ev::Phones{});
  EXPECT_TRUE(view().code.has_value()) << "a shorter list keeps the code";
  send(ev::Phones{{phone(0xab, 30)}});
  EXPECT_EQ(view().phones[0].id, "abababababababab");

  send(ev::Sessions{2});
  EXPECT_EQ(view().connected, 2u);
  EXPECT_EQ(f.shell.queue.run_pending(), 1u);
  EXPECT_TRUE(f.shell.window_host.window("bar").has_value());
  send(ev::Sessions{0});
  EXPECT_EQ(f.shell.queue.run_pending(), 1u);
  EXPECT_FALSE(f.shell.window_host.window("bar").has_value());

  ASSERT_TRUE(f.shell.window_host.create_window(main_window_spec("https://pelko.invalid")));
  send(ev::Task{"open mail", 5});
  EXPECT_EQ(f.shell.queue.run_pending(), 1u);
  ASSERT_EQ(f.shell.window_host.evaluated().size(), 1u);
  EXPECT_EQ(f.shell.window_host.evaluated()[0].script, page_task_script(5, "open mail"));

  const AppView before = view();
  const auto emitted = f.shell.bus.emissions().size();
  send(ev::Look{});
  EXPECT_EQ(view(), before);
  EXPECT_EQ(f.shell.bus.emissions().size(), emitted + 1) << "still one emission";

  f.app().view.with([](AppView& v) { v.signed_in = true; });
  send(ev::SignedOut{});
  EXPECT_FALSE(view().online);
  EXPECT_FALSE(view().signed_in);
  EXPECT_EQ(view().phones, before.phones);
  EXPECT_EQ(view().code, before.code);
  EXPECT_EQ(view().connected, before.connected);
  EXPECT_EQ(f.shell.queue.run_pending(), 0u);
}

TEST(ServiceEvents, AFailingQueueOrEmitStillLeavesTheViewUpdated) {
  ShellFixture f;
  const FixedFigures figures;
  f.shell.queue.fail_call("post", 1, "loop ended");
  f.shell.bus.fail_call("emit", 1, "loop ended");
  on_service_event(f.shell.handle, ev::Sessions{3}, figures);
  EXPECT_EQ(f.app().view.with([](AppView& v) { return v.connected; }), 3u);
  EXPECT_EQ(f.shell.queue.run_pending(), 0u);
}

}  // namespace
}  // namespace pelko::app
