#pragma once

// The phone service loop: owns the relay connection, the paired phones and their sessions, the
// screen capturer and the input injector; carries out the phones' requests on the PC and sends
// them the screen. The shell reaches it only through the AppMsg channel and hears from it only
// through its event handler.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelko/base/channel.hpp"
#include "pelko/base/clock.hpp"
#include "pelko/base/random.hpp"
#include "pelko/core/ids.hpp"
#include "pelko/core/look_worker.hpp"
#include "pelko/core/phone.hpp"
#include "pelko/core/relay_port.hpp"
#include "pelko/media/capturer.hpp"
#include "pelko/media/injector.hpp"
#include "pelko/media/platform.hpp"
#include "pelko/os/protect.hpp"

namespace pelko::core {

// The shell's messages to the loop; the variant order is fixed.
namespace app_msg {
// The relay sign-in token changed; none means signed out.
struct SignedIn {
  std::optional<std::string> token;
};
// Make a new pairing code and report its link.
struct ShowCode {};
// The pairing code is no longer shown: withdraw it.
struct HideCode {};
// Forget a paired phone.
struct RemovePhone {
  PhoneId id{};
};
// The assistant's reply to job `n`.
struct QuillReplied {
  std::uint64_t n = 0;
  std::string text;
};
// A progress step of job `n`.
struct QuillStep {
  std::uint64_t n = 0;
  std::string text;
};
// A further job started by task `n`.
struct QuillJob {
  std::uint64_t n = 0;
  std::string text;
};
// End every phone session now.
struct StopPhones {};
// End the loop.
struct Quit {};
}  // namespace app_msg

using AppMsg = std::variant<app_msg::SignedIn, app_msg::ShowCode, app_msg::HideCode,
                            app_msg::RemovePhone, app_msg::QuillReplied, app_msg::QuillStep,
                            app_msg::QuillJob, app_msg::StopPhones, app_msg::Quit>;

// The loop's reports to the shell; the variant order is fixed.
namespace service_event {
// A relay connection opened (true), or the token changed or the connection was lost (false).
struct Online {
  bool connected = false;
  bool operator==(const Online&) const = default;
};
// The pairing link of the new code.
struct Link {
  std::string text;
  bool operator==(const Link&) const = default;
};
// The paired phones, after a save.
struct Phones {
  std::vector<Phone> phones;
  bool operator==(const Phones&) const = default;
};
// The number of phones viewing the screen changed.
struct Sessions {
  std::uint64_t count = 0;
  bool operator==(const Sessions&) const = default;
};
// A phone handed over a task (trimmed, at most kTaskChars characters, never empty).
struct Task {
  std::string text;
  std::uint64_t job = 0;
  bool operator==(const Task&) const = default;
};
// A find ended; its result goes to the phone right after.
struct Look {
  bool operator==(const Look&) const = default;
};
// The relay refused the token or ended the sign-in; the loop has forgotten the token.
struct SignedOut {
  bool operator==(const SignedOut&) const = default;
};
}  // namespace service_event

using ServiceEvent = std::variant<service_event::Online, service_event::Link, service_event::Phones,
                                  service_event::Sessions, service_event::Task, service_event::Look,
                                  service_event::SignedOut>;

// Called on the service thread, one event at a time; the loop waits until it returns.
using ServiceEventHandler = std::function<void(ServiceEvent)>;

struct ServiceConfig {
  // The web application's address with its scheme; the relay address and the pairing link are
  // made from it.
  std::string base;
  // The PC's name that phones see in the welcome.
  std::string pc_name;
  // The saved-phones file ("phones.bin" in the data folder).
  std::filesystem::path phones_path;
  // Handed to the look thread; shared with the shell.
  std::shared_ptr<LookWorker> look;
};

// One phone viewing the screen. Not a link session: it lives from the phone's first request after
// its welcome until its next welcome, its removal or the end of all sessions.
struct LiveSession {
  PhoneId phone{};
  // The frame counter when this phone last got a frame.
  std::uint64_t frame_sent = 0;
  // The frame width asked for, after rounding; 0 until the first Next.
  std::uint32_t width = 0;
  // It asked for a frame and has not had one since.
  bool wanted = false;
};

// What the phone sees when an action on the PC failed.
inline constexpr std::string_view kRefusedNote =
    "Linux didn't allow that. The PC may be locked, or an administrator window is open.";
inline constexpr std::size_t kFindChars = 200;
inline constexpr std::size_t kTaskChars = 4000;
inline constexpr std::uint32_t kFrameWidthMin = 640;
inline constexpr std::uint32_t kFrameWidthMax = 1920;
inline constexpr std::uint32_t kFrameWidthStep = 320;
inline constexpr int kFrameQuality = 62;
inline constexpr std::chrono::milliseconds kFrameWait{10};

// `asked` clamped to kFrameWidthMin..kFrameWidthMax and rounded up to a multiple of
// kFrameWidthStep.
std::uint32_t frame_width(std::uint32_t asked);

// The facilities the loop runs on. References must outlive the loop.
struct ServicePlatform {
  // Monotonic time for back-off, ticks and ages; sleeps; wall time for new phones.
  base::Clock& clock;
  // Ids, keys and nonces.
  base::Random& random;
  RelayPort& relay;
  // The display list that the input actions use.
  const media::MediaPlatform& media;
  // A capturer of the first display at most this wide, or null when none can be made.
  std::function<std::unique_ptr<media::Capturer>(std::uint32_t width)> capturer_new;
  media::Injector& injector;
  // Protects the saved-phones file.
  const os::DataProtector& protector;
  // Starts `body` on a new thread that is never joined; false when no thread can be started.
  std::function<bool(std::move_only_function<void()> body)> start_thread;
  // Time between screen ticks.
  std::chrono::nanoseconds tick = std::chrono::milliseconds(100);
};

// Runs the loop on the calling thread, on the given facilities, until Quit arrives or every
// sender of `commands` is gone. system_service.hpp has the form on the system's facilities.
void service_loop(ServiceConfig config, base::Receiver<AppMsg> commands,
                  ServiceEventHandler on_event, ServicePlatform& platform);

// Starts `body` on a detached std::thread; false when the system cannot start one.
bool start_detached_thread(std::move_only_function<void()> body);

}  // namespace pelko::core
