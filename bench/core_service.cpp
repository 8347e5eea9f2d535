// The phone service end to end: the loop with the relay client over TLS on the loopback, a relay
// and phone simulators, the screen of a 2560 × 1440 Xvfb of our own read by the X11 backend. The
// relay is the scripted test relay served live, its phones sharing the desktop's connection, or
// the stand-in pelko-relay in process, each phone on a connection of its own.
//
// BM_TapLatency (test relay), BM_TapLatencyRelay (pelko-relay): from the phone's send of a tap to
// the injector's first call, p50 and p99, idle and while a second phone pulls 1280-wide frames as
// fast as it can (target p99 < 5 ms). The injector only takes the time, so the figures are the
// service's and the relay's, not the X server's.
// BM_Frames: a phone asking for 1280-wide frames as fast as it can, the screen changing before
// every ask. The time per iteration is the Next → frame round trip; fps what the phone receives;
// the CPU column this process per frame (service, relay and the phone's decode), xvfb_cpu_ms the
// X server's share. At tick 100 ms the service's own capturer is used (about 10 fps); at tick 0
// an unpaced capturer of the same display, which is the pipeline's capacity (target >= 30 fps).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pelko/base/log.hpp"
#include "pelko/core/pc.hpp"
#include "pelko/core/service.hpp"
#include "pelko/core/testkit/test_certs.hpp"
#include "pelko/core/testkit/test_relay.hpp"
#include "pelko/media/capture.hpp"
#include "pelko/media/platform.hpp"
#include "pelko/media/x11test/painter.hpp"
#include "pelko/media/x11test/xvfb.hpp"
#include "pelko/os/protect.hpp"
#include "pelko/phone/simulator.hpp"
#include "pelko/phone/testkit/relay_phones.hpp"
#include "pelko/relay/phone_link.hpp"
#include "pelko/relay/relay.hpp"
#include "process_cpu.hpp"
#include "raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pelko;
using Steady = std::chrono::steady_clock;

constexpr auto kWait = 10s;

// Takes the time of every pointer move and sends nothing.
class TimingInjector final : public media::Injector {
 public:
  // The time of move number `index` (from 0), waiting at most kWait.
  std::optional<Steady::time_point> move_at(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return moves_.size() > index; });
    if (moves_.size() <= index) return std::nullopt;
    return moves_[index];
  }

  std::expected<void, media::MediaError> inject_mouse_move(const media::Display&, float,
                                                           float) override {
    {
      std::lock_guard lock(mutex_);
      moves_.push_back(Steady::now());
    }
    changed_.notify_all();
    return {};
  }
  std::expected<void, media::MediaError> inject_mouse_button(std::uint8_t, bool) override {
    return {};
  }
  std::expected<void, media::MediaError> inject_scroll(float, float) override { return {}; }
  std::expected<void, media::MediaError> inject_key(std::string_view, bool) override { return {}; }
  std::expected<void, media::MediaError> inject_text(std::string_view) override { return {}; }
  std::expected<void, media::MediaError> inject_release_all() override { return {}; }
  std::expected<void, media::MediaError> inject_ctrl_alt_del() override { return {}; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Steady::time_point> moves_;
};

media::x11test::XvfbServer& xvfb() {
  static media::x11test::XvfbServer server({.screens = {"2560x1440x24"}});
  return server;
}

// The relay the service connects to over TLS, and the phones' way to it.
class RelaySide {
 public:
  virtual ~RelaySide() = default;
  // The web address the service is given.
  virtual std::string base() const = 0;
  // The sign-in token the service connects with.
  virtual std::string token() = 0;
  // Called once the service is online.
  virtual void online() {}
  // A transport for a new phone paired through `link`; null when there is none. It lives as long
  // as this object.
  virtual phone::PhoneTransport* transport(std::string_view link) = 0;
};

// The scripted test relay; the phones share the desktop's connection, a lane each.
class TestRelaySide final : public RelaySide {
 public:
  explicit TestRelaySide(const core::testkit::TestCerts& certs) : relay_(certs) {}

  std::string base() const override { return relay_.base(); }
  std::string token() override { return "bench"; }
  void online() override {
    if (auto live = relay_.link(0, kWait)) phones_.use(std::move(live));
  }
  phone::PhoneTransport* transport(std::string_view) override { return &phones_.lane(); }

 private:
  core::testkit::LiveRelay relay_;
  phone::testkit::RelayPhones phones_;
};

// The stand-in pelko-relay in this process; each phone connects on its own, with a token of the
// same user.
class PelkoRelaySide final : public RelaySide {
 public:
  explicit PelkoRelaySide(const core::testkit::TestCerts& certs) : ca_(certs.ca_file()) {
    // Its line per connect and close would bury the figures.
    base::logger("relay")->set_level(spdlog::level::warn);
    relay::RelayConfig config;
    config.tls_cert = certs.cert_file(core::testkit::TestLeaf::localhost);
    config.tls_key = certs.key_file(core::testkit::TestLeaf::localhost);
    auto started = relay::Relay::start(std::move(config));
    if (!started) throw std::runtime_error("pelko-relay did not start: " + started.error());
    relay_ = std::move(*started);
  }

  std::string base() const override { return relay_->base(); }
  std::string token() override {
    if (token_.empty()) token_ = relay::test_client::sign_in(relay_->port(), &ca_);
    return token_;
  }
  phone::PhoneTransport* transport(std::string_view link) override {
    const auto pc = relay::pairing_link_pc(link);
    if (!pc) return nullptr;
    return links_
        .emplace_back(std::make_unique<relay::RelayPhoneLink>(
            relay_->base(), token(), *pc,
            core::RelayOptions{.extra_ca_file = ca_, .message_cap = relay::kMessageCap}))
        .get();
  }

 private:
  std::filesystem::path ca_;
  std::unique_ptr<relay::Relay> relay_;
  std::string token_;
  std::deque<std::unique_ptr<relay::RelayPhoneLink>> links_;
};

enum class RelayKind { test_relay, pelko_relay };

std::unique_ptr<RelaySide> relay_side_new(RelayKind kind, const core::testkit::TestCerts& certs) {
  if (kind == RelayKind::pelko_relay) return std::make_unique<PelkoRelaySide>(certs);
  return std::make_unique<TestRelaySide>(certs);
}

// The service, the relay and the screen, with phones paired through the pairing code.
class World {
 public:
  World(RelayKind kind, std::chrono::nanoseconds tick, bool paced)
      : folder_(make_folder()),
        relay_(relay_side_new(kind, certs_)),
        port_(core::system_relay_port({.extra_ca_file = certs_.ca_file()})),
        protector_(os::user_data_protector(folder_)),
        painter_(xvfb().name()) {
    const auto screen = painter_.window(0, 0, 2560, 1440);
    painter_.draw_pattern(screen);
    spot_ = painter_.window(1200, 700, 64, 64, 0x00FF00);
    const auto& media = media::system_platform();
    const auto& capture = media::system_capture_platform();
    platform_.emplace(core::ServicePlatform{
        .clock = base::system_clock(),
        .random = base::system_random(),
        .relay = *port_,
        .media = media,
        .capturer_new = [&media, &capture,
                         paced](std::uint32_t width) -> std::unique_ptr<media::Capturer> {
          if (paced) return core::capturer_new(media, capture, width);
          auto made = media::dxgi_capture_new(media, capture, {0, width, 0, true});
          if (!made) return nullptr;
          return std::move(*made);
        },
        .injector = injector_,
        .protector = *protector_,
        .start_thread = core::start_detached_thread,
        .tick = tick,
    });
    auto [tx, rx] = base::make_channel<core::AppMsg>();
    tell_.emplace(std::move(tx));
    core::ServiceConfig config{relay_->base(), "Bench", folder_ / "phones.bin", nullptr};
    loop_ = std::thread([this, config = std::move(config), rx = std::move(rx)]() mutable {
      core::service_loop(
          std::move(config), std::move(rx),
          [this](core::ServiceEvent event) {
            std::lock_guard lock(mutex_);
            if (auto* link = std::get_if<core::service_event::Link>(&event)) {
              link_ = link->text;
            } else if (auto* online = std::get_if<core::service_event::Online>(&event)) {
              online_ = online->connected;
            }
            changed_.notify_all();
          },
          *platform_);
    });
    (void)tell_->send(core::app_msg::SignedIn{relay_->token()});
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kWait, [&] { return online_; })) {
      lock.unlock();
      relay_->online();
    }
  }

  ~World() {
    (void)tell_->send(core::app_msg::Quit{});
    loop_.join();
    std::filesystem::remove_all(folder_);
  }

  std::optional<phone::PhoneSimulator> pair() {
    {
      std::lock_guard lock(mutex_);
      link_.clear();
    }
    (void)tell_->send(core::app_msg::ShowCode{});
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return !link_.empty(); });
    const std::string link = link_;
    lock.unlock();
    auto* transport = relay_->transport(link);
    if (!transport) return std::nullopt;
    auto phone = phone::PhoneSimulator::from_link(link, *transport);
    if (!phone || !phone->hello(kWait) || !phone->hello(kWait)) return std::nullopt;
    return phone;
  }

  void change_screen() { painter_.fill(spot_, colour_ ^= 0xFF00FF); }
  TimingInjector& injector() { return injector_; }

 private:
  static std::filesystem::path make_folder() {
    std::string path = (std::filesystem::temp_directory_path() / "pelko-bench-XXXXXX").string();
    if (!mkdtemp(path.data())) throw std::runtime_error("mkdtemp failed");
    return path;
  }

  std::filesystem::path folder_;
  core::testkit::TestCerts certs_;
  std::unique_ptr<RelaySide> relay_;
  std::unique_ptr<core::RelayPort> port_;
  std::unique_ptr<os::DataProtector> protector_;
  media::x11test::Painter painter_;
  std::uint32_t spot_ = 0;
  std::uint32_t colour_ = 0;
  TimingInjector injector_;
  std::optional<core::ServicePlatform> platform_;
  std::optional<base::Sender<core::AppMsg>> tell_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string link_;
  bool online_ = false;
};

bool x_server(benchmark::State& state) {
  if (xvfb().name().empty()) {
    state.SkipWithError(("no X server: " + xvfb().failure()).c_str());
    return false;
  }
  setenv("DISPLAY", xvfb().name().c_str(), 1);
  return true;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

void tap_latency(benchmark::State& state, RelayKind kind) {
  if (!x_server(state)) return;
  const bool streaming = state.range(0) != 0;
  World world(kind, 100ms, true);
  auto tapper = world.pair();
  auto viewer = streaming ? world.pair() : std::nullopt;
  if (!tapper || (streaming && !viewer)) {
    state.SkipWithError("a phone could not pair");
    return;
  }
  std::atomic<bool> stop = false;
  std::thread stream;
  if (streaming) {
    stream = std::thread([&] {
      while (!stop) {
        world.change_screen();
        viewer->next(1280);
        if (!viewer->frame(1280, kWait)) return;
      }
    });
  }
  std::vector<double> latencies;
  std::size_t taps = 0;
  for (auto _ : state) {
    const auto sent = Steady::now();
    tapper->tap(0.5, 0.5);
    const auto moved = world.injector().move_at(taps++);
    if (!moved) {
      state.SkipWithError("a tap did not arrive");
      break;
    }
    const std::chrono::duration<double> took = *moved - sent;
    state.SetIterationTime(took.count());
    latencies.push_back(took.count() * 1000);
  }
  stop = true;
  if (stream.joinable()) stream.join();
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.SetLabel(streaming ? "while frames stream" : "idle");
}

// Idle (0) and streaming (1), 300 taps each.
void tap_latency_runs(benchmark::internal::Benchmark* bench) {
  bench->Arg(0)->Arg(1)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
}

void BM_TapLatency(benchmark::State& state) { tap_latency(state, RelayKind::test_relay); }
BENCHMARK(BM_TapLatency)->Apply(tap_latency_runs);

void BM_TapLatencyRelay(benchmark::State& state) { tap_latency(state, RelayKind::pelko_relay); }
BENCHMARK(BM_TapLatencyRelay)->Apply(tap_latency_runs);

void BM_Frames(benchmark::State& state) {
  if (!x_server(state)) return;
  const auto tick = std::chrono::milliseconds(state.range(0));
  World world(RelayKind::test_relay, tick, tick.count() != 0);
  auto phone = world.pair();
  if (!phone) {
    state.SkipWithError("the phone could not pair");
    return;
  }
  const double xvfb_before = pelko::bench::process_cpu_ms(xvfb().pid());
  for (auto _ : state) {
    world.change_screen();
    phone->next(1280);
    const auto frame = phone->frame(1280, kWait);
    if (!frame) {
      state.SkipWithError(frame.error().c_str());
      break;
    }
  }
  const double xvfb_ms = pelko::bench::process_cpu_ms(xvfb().pid()) - xvfb_before;
  const auto frames = static_cast<double>(state.iterations());
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["xvfb_cpu_ms"] = xvfb_ms / frames;
  state.SetLabel(tick.count() == 0 ? "tick 0, unpaced capturer" : "tick 100 ms");
}
BENCHMARK(BM_Frames)->Arg(0)->Arg(100)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3)->Unit(
    benchmark::kMillisecond);

}  // namespace
