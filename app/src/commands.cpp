#include "pelko/app/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "command_args.hpp"
#include "pelko/app/app.hpp"
#include "pelko/app/view.hpp"
#include "pelko/app/windows.hpp"
#include "pelko/base/fatal.hpp"
#include "pelko/base/log.hpp"
#include "pelko/core/look.hpp"
#include "pelko/core/names.hpp"

namespace pelko::app {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder::Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Responder::~Responder() {
  try {
    reject(kCommandFailed);
  } catch (...) {
  }
}

void Responder::answer(CommandAnswer answer) {
  if (!sink_) return;
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(answer));
}

bool start_detached_thread(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

namespace {

using json = nlohmann::json;
namespace msg = core::app_msg;

// The longest sign-in token handed on, in bytes.
constexpr std::size_t kMaxTokenBytes = 4095;

// One call being answered by a command.
struct Call {
  Call(const CommandParts& parts, std::string_view name, const CommandCaller& caller, Args args)
      : parts(parts), name(name), caller(caller), args(std::move(args)) {}

  const CommandParts& parts;
  std::string_view name;
  const CommandCaller& caller;
  Args args;

  // The record; its absence after start-up leaves nothing sound to do.
  App& app() const {
    if (app_ == nullptr) {
      app_ = parts.handle.app();
      if (app_ == nullptr) base::fatal_error("the App record is not in the shell's managed state");
    }
    return *app_;
  }

 private:
  mutable std::shared_ptr<App> app_;
};

// Commands of the window thread answer before they return.
using SyncCommand = CommandAnswer (*)(const Call& call);
// Commands of the async run time take the responder with them.
using AsyncCommand = void (*)(const Call& call, Responder responder);

CommandAnswer answer_null() { return json(nullptr); }

template <class T>
CommandAnswer refuse(const ArgResult<T>& failed) {
  return std::unexpected(failed.error());
}

CommandAnswer signed_in(const Call& call) {
  auto token = call.args.optional_text("token");
  if (!token) return refuse(token);
  std::optional<std::string> usable = std::move(*token);
  if (usable && (usable->empty() || usable->size() > kMaxTokenBytes)) usable.reset();
  call.app().view.with([&](AppView& view) { view.signed_in = usable.has_value(); });
  tell(call.app(), msg::SignedIn{std::move(usable)});
  return answer_null();
}

// quill_replied, quill_step and quill_job: a job id, then a text.
template <class Message>
CommandAnswer quill(const Call& call) {
  const auto n = call.args.unsigned64("n");
  if (!n) return refuse(n);
  auto text = call.args.text("text");
  if (!text) return refuse(text);
  tell(call.app(), Message{*n, std::move(*text)});
  return answer_null();
}

// Commands that only pass a message on.
template <class Message>
CommandAnswer post(const Call& call) {
  tell(call.app(), Message{});
  return answer_null();
}

CommandAnswer hide_code(const Call& call) {
  call.app().view.with([](AppView& view) { view.code.reset(); });
  tell(call.app(), msg::HideCode{});
  return answer_null();
}

void phone_window(const Call& call, Responder responder) {
  call.parts.runtime.spawn(
      [handle = call.parts.handle, responder = std::move(responder)]() mutable {
        const ShellResult shown = show_phone_window(handle);
        if (shown) {
          responder.resolve(nullptr);
        } else {
          responder.reject(shown.error());
        }
      });
}

CommandAnswer remove_phone(const Call& call) {
  const auto id = call.args.text("id");
  if (!id) return refuse(id);
  if (const auto phone = phone_id_parse(*id)) tell(call.app(), msg::RemovePhone{*phone});
  return answer_null();
}

CommandAnswer find_mode(const Call& call) {
  const auto mode = call.args.text("mode");
  if (!mode) return refuse(mode);
  if (const auto parsed = core::find_mode_parse(*mode)) find_mode_save(*call.app().look, *parsed);
  return answer_null();
}

CommandAnswer get_model(const Call& call) {
  std::shared_ptr<core::LookState> look = call.app().look;
  const bool started = call.parts.start_thread([look = std::move(look), curl = call.parts.curl] {
    const std::filesystem::path folder = look->weights_path.parent_path();
    if (folder.empty()) return;
    core::fetch_download(look->download, folder, core::kScreenModelBase, core::download_url,
                         core::screen_model_files(), curl);
  });
  if (!started) base::fatal_error(kSpawnFailed);
  return answer_null();
}

CommandAnswer cancel_model(const Call& call) {
  call.app().look->download.cancel.store(true);
  return answer_null();
}

CommandAnswer app_version(const Call&) { return json(core::names::kVersion); }

// An event name a page may listen for.
bool event_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '/';
  });
}

CommandAnswer listen(const Call& call) {
  const auto event = call.args.text("event");
  if (!event) return refuse(event);
  if (!event_name(*event)) {
    return std::unexpected(call.args.mismatch(
        "event", "a name of letters, digits, \"-\", \"_\", \":\" and \"/\"", json(*event)));
  }
  const auto target = call.args.text("target");
  if (!target) return refuse(target);
  if (*target != "any") return std::unexpected(call.args.mismatch("target", "\"any\"", *target));
  const auto handler = call.args.unsigned64("handler");
  if (!handler) return refuse(handler);
  const ShellResult listening =
      call.parts.handle.events().listen(call.caller.webview, *event, *handler);
  if (!listening) return std::unexpected(listening.error());
  return answer_null();
}

struct Entry {
  std::string_view name;
  SyncCommand sync = nullptr;
  AsyncCommand async = nullptr;
};

constexpr std::array kTable = {
    Entry{"signed_in", signed_in},
    Entry{"quill_replied", quill<msg::QuillReplied>},
    Entry{"quill_step", quill<msg::QuillStep>},
    Entry{"quill_job", quill<msg::QuillJob>},
    Entry{"show_code", post<msg::ShowCode>},
    Entry{"hide_code", hide_code},
    Entry{"phone_window", nullptr, phone_window},
    Entry{"remove_phone", remove_phone},
    Entry{"stop_phones", post<msg::StopPhones>},
    Entry{"find_mode", find_mode},
    Entry{"get_model", get_model},
    Entry{"cancel_model", cancel_model},
    Entry{"app_version", app_version},
    Entry{kListenCommand, listen},
};

void dispatch(const CommandParts& parts, std::string_view name, std::string_view body,
              const CommandCaller& caller, Responder& responder) {
  if (auto granted =
          check_access(parts.context, name, caller.window, caller.webview, caller.origin);
      !granted) {
    responder.reject(granted.error());
    return;
  }
  const auto entry = std::ranges::find(kTable, name, &Entry::name);
  if (entry == kTable.end()) {
    responder.reject("Command " + std::string(name) + " not found");
    return;
  }
  auto object = args_object(name, body);
  if (!object) {
    responder.reject(object.error());
    return;
  }
  const Call call(parts, name, caller, Args(name, *std::move(object)));
  if (entry->async != nullptr) {
    entry->async(call, std::move(responder));
  } else {
    responder.answer(entry->sync(call));
  }
}

}  // namespace

void invoke_handler(const CommandParts& parts, std::string_view name, std::string_view args,
                    const CommandCaller& caller, Responder responder) {
  try {
    dispatch(parts, name, args, caller, responder);
  } catch (const std::exception& error) {
    base::logger("app::commands")->warn("command {} failed: {}", name, error.what());
  } catch (...) {
    base::logger("app::commands")->warn("command {} failed", name);
  }
  // A call that threw before it answered is refused by the responder's end.
}

}  // namespace pelko::app
