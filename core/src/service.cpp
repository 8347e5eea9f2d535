#include "pelko/core/service.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "pelko/base/hex.hpp"
#include "pelko/base/json.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/core/jobs.hpp"
#include "pelko/core/kept.hpp"
#include "pelko/core/link.hpp"
#include "pelko/core/pc.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::milliseconds kIdleSleep{100};
constexpr std::chrono::seconds kRetryAfterLoss{1};
constexpr std::uint32_t kMaxRetryExponent = 6;
// The relay's close code for a sign-in that is no longer valid.
constexpr std::uint16_t kCloseSignedOut = 4001;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

class Service {
 public:
  Service(ServiceConfig config, base::Receiver<AppMsg> commands, ServiceEventHandler on_event,
          ServicePlatform& platform)
      : config_(std::move(config)),
        commands_(std::move(commands)),
        on_event_(std::move(on_event)),
        p_(platform),
        link_(platform.random, platform.clock),
        jobs_(platform.clock) {}

  void run() {
    if (!start()) return;
    for (;;) {
      auto message = commands_.try_recv();
      if (message) {
        if (!handle(*message)) break;
        continue;
      }
      if (message.error() == base::RecvError::disconnected) break;
      idle_pass();
    }
    shutdown();
  }

 private:
  std::chrono::nanoseconds now() const { return p_.clock.monotonic_now(); }
  void emit(ServiceEvent event) { on_event_(std::move(event)); }

  bool start() {
    kept_ = kept_load(config_.phones_path, p_.protector, p_.random);
    link_.phones = kept_.phones;
    next_retry_ = now();
    next_frame_ = now();

    auto [request_tx, request_rx] = base::make_channel<LookRequest>();
    auto [result_tx, result_rx] = base::make_channel<LookResult>();
    const bool started = p_.start_thread([look = config_.look, requests = std::move(request_rx),
                                          results = std::move(result_tx)]() mutable {
      look_thread(std::move(look), std::move(requests), std::move(results));
    });
    if (!started) {
      std::fputs("failed to spawn thread\n", stderr);
      return false;
    }
    look_requests_.emplace(std::move(request_tx));
    look_results_.emplace(std::move(result_rx));

    save_and_report_phones();
    return true;
  }

  void save_and_report_phones() {
    save_phones(config_.phones_path, kept_, link_.phones, p_.protector);
    emit(service_event::Phones{link_.phones});
  }

  // False on Quit.
  bool handle(AppMsg& message) {
    return std::visit(
        Overloaded{
            [&](app_msg::SignedIn& m) {
              if (m.token == token_) return true;
              token_ = std::move(m.token);
              line_.reset();
              emit(service_event::Online{false});
              next_retry_ = now();
              return true;
            },
            [&](app_msg::ShowCode&) {
              const std::string code = pairing_code_new(link_, kept_.pc);
              emit(service_event::Link{config_.base + "/remote#" + code});
              return true;
            },
            [&](app_msg::HideCode&) {
              link_.pending.reset();
              return true;
            },
            [&](app_msg::RemovePhone& m) {
              std::erase_if(link_.phones, [&](const Phone& phone) { return phone.id == m.id; });
              sessions_drop_phone(link_, m.id);
              std::erase_if(live_, [&](const LiveSession& live) { return live.phone == m.id; });
              jobs_.forget_phone(m.id);
              save_and_report_phones();
              return true;
            },
            [&](app_msg::QuillReplied& m) {
              send_job_message(jobs_.set_reply(m.n, m.text));
              return true;
            },
            [&](app_msg::QuillStep& m) {
              send_job_message(jobs_.step_message(m.n, m.text));
              return true;
            },
            [&](app_msg::QuillJob& m) {
              send_job_message(jobs_.add_job(m.n, m.text));
              return true;
            },
            [&](app_msg::StopPhones&) {
              for (auto& bye : sessions_end_all(link_)) send(std::move(bye));
              live_.clear();
              return true;
            },
            [&](app_msg::Quit&) { return false; },
        },
        message);
  }

  void send_job_message(std::optional<JobMessage> job) {
    if (job) send_message(job->phone, std::move(job->message));
  }

  void idle_pass() {
    if (!line_) connect_step();
    if (line_) read_step();
    look_step();
    if (now() >= next_frame_) screen_tick();
    if (live_.size() != sessions_reported_) {
      sessions_reported_ = live_.size();
      emit(service_event::Sessions{sessions_reported_});
    }
  }

  void connect_step() {
    sessions_end_all(link_);
    live_.clear();
    if (token_ && now() >= next_retry_) {
      auto opened = p_.relay.connect(config_.base, *token_, base::hex_encode(kept_.pc));
      if (opened) {
        line_ = std::move(*opened);
        emit(service_event::Online{true});
        retry_attempts_ = 0;
      } else {
        if (opened.error().unauthorised) {
          token_.reset();
          emit(service_event::SignedOut{});
        }
        retry_attempts_ = std::min(retry_attempts_ + 1, kMaxRetryExponent);
        next_retry_ = now() + std::chrono::seconds(std::uint64_t{1} << retry_attempts_);
      }
    }
    if (!line_) p_.clock.sleep_for(kIdleSleep);
  }

  void read_step() {
    reading_ = true;
    RelayMessage message = line_->read();
    std::visit(Overloaded{
                   [&](RelayText& m) { relay_notice(m.text); },
                   [&](RelayBinary& m) { phone_message_in(m.bytes); },
                   [&](RelayClose& m) {
                     if (m.code == kCloseSignedOut) {
                       token_.reset();
                       emit(service_event::SignedOut{});
                     }
                     line_.reset();
                   },
                   [&](RelayFailed&) { line_.reset(); },
                   [](auto&) {},
               },
               message);
    reading_ = false;
    if (!line_) {
      next_retry_ = now() + kRetryAfterLoss;
      emit(service_event::Online{false});
    }
  }

  void relay_notice(std::string_view text) {
    const auto value = base::json_parse(text);
    if (!value || !value->is_object()) return;
    const auto type = value->find("type");
    const auto count = value->find("count");
    if (type == value->end() || count == value->end()) return;
    if (!type->is_string() || type->get_ref<const std::string&>() != "phones") return;
    // Only an integer literal 0 counts: 0.0 is a float to the reader.
    if (!count->is_number_integer() || count->get<std::int64_t>() != 0) return;
    sessions_end_all(link_);
    live_.clear();
  }

  void phone_message_in(std::span<const std::uint8_t> bytes) {
    const std::size_t paired_before = link_.phones.size();
    ReceiveOutcome outcome = link_receive(link_, bytes, config_.pc_name);
    // A completed pairing is kept at once, so a PC that stops before the phone's first request
    // still knows the phone.
    if (link_.phones.size() > paired_before) save_and_report_phones();

    std::visit(Overloaded{
                   [](receive::Ignore&) {},
                   [&](receive::Reply& reply) {
                     drop_live(reply.phone_id);
                     send(std::move(reply.frame));
                   },
                   [&](receive::Request& request) { phone_request(request.phone_id, request.ask); },
               },
               outcome);
  }

  void phone_request(const PhoneId& id, Ask& ask) {
    const bool saved =
        std::ranges::any_of(kept_.phones, [&](const Phone& phone) { return phone.id == id; });
    if (!saved) save_and_report_phones();

    auto live = std::ranges::find(live_, id, &LiveSession::phone);
    if (live == live_.end()) {
      live_.push_back(LiveSession{id});
      live = std::prev(live_.end());
      for (auto& message : jobs_.messages_for(id)) send_message(id, std::move(message));
    }
    // The sends above never touch the live sessions, so `live` still points at this phone's.
    std::visit(
        Overloaded{
            [&](ask::Next& next) {
              live->width = frame_width(next.w);
              live->wanted = true;
            },
            [&](ask::Tap& tap) {
              note_unless(pc_tap(p_.media, p_.injector, tap.x, tap.y, tap.b), id);
            },
            [&](ask::Scroll& scroll) {
              note_unless(pc_scroll(p_.media, p_.injector, scroll.x, scroll.y, scroll.d), id);
            },
            [&](ask::Text& text) { note_unless(pc_type_text(p_.media, p_.injector, text.v), id); },
            [&](ask::Key& key) { note_unless(pc_key_press(p_.media, p_.injector, key.k), id); },
            [&](ask::Find& find) {
              LookRequest request{id, std::string(base::utf8_cut(find.q, kFindChars))};
              note_unless(look_requests_->send(std::move(request)).has_value(), id);
            },
            [&](ask::Task& task) {
              const std::string text(base::utf8_cut(base::utf8_trim(task.v), kTaskChars));
              if (text.empty()) return;
              const std::uint64_t job = jobs_.new_task(id);
              emit(service_event::Task{text, job});
              send_message(id, nlohmann::json{{"t", "taken"}, {"n", job}});
            },
            [&](ask::Heard& heard) { jobs_.heard(id, heard.n); },
        },
        ask);
  }

  void note_unless(bool done, const PhoneId& id) {
    if (!done) send_message(id, nlohmann::json{{"t", "note"}, {"text", kRefusedNote}});
  }

  void drop_live(const PhoneId& id) {
    std::erase_if(live_, [&](const LiveSession& live) { return live.phone == id; });
  }

  void look_step() {
    while (look_results_) {
      auto result = look_results_->try_recv();
      if (!result) return;
      emit(service_event::Look{});
      send_message(result->phone, std::move(result->message));
    }
  }

  void screen_tick() {
    next_frame_ = now() + p_.tick;
    std::uint32_t target = 0;
    for (const auto& live : live_) target = std::max(target, live.width);
    if (capturer_ && capturer_width_ != target) capturer_.reset();

    const bool wanted = std::ranges::any_of(live_, &LiveSession::wanted);
    if (wanted) {
      if (!capturer_) {
        capturer_ = p_.capturer_new(target);
        capturer_width_ = target;
        if (!capturer_) return;
      }
      auto shot = screenshot_jpeg(*capturer_, kFrameWait, kFrameQuality);
      if (!shot) {
        capturer_.reset();
      } else if (*shot) {
        last_frame_ = std::move(**shot);
        ++frame_counter_;
      }
    }
    if (!capturer_) return;
    // Sealed per phone; the sends never touch the live sessions.
    for (auto& live : live_) {
      if (!live.wanted || live.frame_sent >= frame_counter_) continue;
      if (auto frame = phone_frame(link_, live.phone, last_frame_)) send(std::move(*frame));
      live.wanted = false;
      live.frame_sent = frame_counter_;
    }
  }

  void send_message(const PhoneId& id, nlohmann::json message) {
    if (auto frame = phone_message(link_, id, std::move(message))) send(std::move(*frame));
  }

  // A send that breaks the connection drops it. The reading step reports that loss itself;
  // elsewhere it is reported at once, and the next idle pass reconnects.
  void send(Bytes frame) {
    if (!line_ || line_->send(std::move(frame))) return;
    line_.reset();
    if (!reading_) emit(service_event::Online{false});
  }

  void shutdown() {
    look_results_.reset();
    look_requests_.reset();
    last_frame_.clear();
    capturer_.reset();
    line_.reset();
  }

  ServiceConfig config_;
  base::Receiver<AppMsg> commands_;
  ServiceEventHandler on_event_;
  ServicePlatform& p_;

  Kept kept_;
  LinkState link_;
  RecentJobs jobs_;
  std::optional<std::string> token_;
  std::unique_ptr<RelayLine> line_;
  bool reading_ = false;
  std::uint32_t retry_attempts_ = 0;
  std::chrono::nanoseconds next_retry_{};
  std::vector<LiveSession> live_;
  std::unique_ptr<media::Capturer> capturer_;
  std::uint32_t capturer_width_ = 0;
  Bytes last_frame_;
  std::uint64_t frame_counter_ = 0;
  std::chrono::nanoseconds next_frame_{};
  std::uint64_t sessions_reported_ = 0;
  std::optional<base::Sender<LookRequest>> look_requests_;
  std::optional<base::Receiver<LookResult>> look_results_;
};

}  // namespace

std::uint32_t frame_width(std::uint32_t asked) {
  const std::uint32_t clamped = std::clamp(asked, kFrameWidthMin, kFrameWidthMax);
  return (clamped + kFrameWidthStep - 1) / kFrameWidthStep * kFrameWidthStep;
}

void look_thread(std::shared_ptr<LookWorker> look, base::Receiver<LookRequest> requests,
                 base::Sender<LookResult> results) {
  try {
    if (look) look->look_worker(std::move(requests), std::move(results));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "look worker failed: %s\n", error.what());
  } catch (...) {
    std::fputs("look worker failed\n", stderr);
  }
  look.reset();
}

bool start_detached_thread(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void service_loop(ServiceConfig config, base::Receiver<AppMsg> commands,
                  ServiceEventHandler on_event, ServicePlatform& platform) {
  Service(std::move(config), std::move(commands), std::move(on_event), platform).run();
}

}  // namespace pelko::core
