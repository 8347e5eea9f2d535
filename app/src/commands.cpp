#include "pelko/app/commands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "command_args.hpp"
#include "pelko/app/app.hpp"
#include "pelko/app/phone_state.hpp"
#include "pelko/app/view.hpp"
#include "pelko/app/windows.hpp"
#include "pelko/base/fatal.hpp"
#include "pelko/base/log.hpp"
#include "pelko/core/look.hpp"
#include "pelko/core/names.hpp"
#include "pelko/core/update.hpp"
#include "pelko/core/writer.hpp"
#include "pelko/engine/kernel_level.hpp"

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

CommandAnswer phone_state(const Call& call) {
  return phone_state_json(call.app(), *call.parts.figures);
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

CommandAnswer engine_state(const Call& call) {
  core::WriterState& writer = *call.app().writer;
  const core::WriterConfig& config = *writer.config;
  if (config.engine->level() != engine::kLevelAvx512) return json{{"state", "unsupported"}};
  if (core::models_present(config.model_folder, std::span(&config.model, 1))) {
    return json{{"state", "ready"}};
  }
  struct Answer {
    json operator()(const core::DownloadIdle&) const { return {{"state", "missing"}}; }
    json operator()(const core::DownloadGetting& getting) const {
      return {{"state", "getting"}, {"percent", getting.percent}};
    }
    json operator()(const core::DownloadFailed& failed) const {
      return {{"state", "failed"}, {"why", failed.text}};
    }
  };
  return std::visit(Answer{}, core::download_state(writer.download));
}

CommandAnswer engine_prepare(const Call& call) {
  core::writer_prepare(call.app().writer);
  return answer_null();
}

CommandAnswer engine_stop(const Call& call) {
  core::writer_stop(*call.app().writer);
  return answer_null();
}

// A turn per element: the assistant's only for an object whose "role" is exactly "assistant";
// its content when "content" is a string, else empty.
std::vector<engine::ChatMessage> fold_turns(const json::array_t& messages) {
  std::vector<engine::ChatMessage> turns;
  turns.reserve(messages.size());
  for (const json& message : messages) {
    engine::ChatMessage turn;
    if (message.is_object()) {
      const auto role = message.find("role");
      if (role != message.end() && *role == "assistant") turn.role = engine::ChatRole::kAssistant;
      const auto content = message.find("content");
      if (content != message.end() && content->is_string()) turn.content = *content;
    }
    turns.push_back(std::move(turn));
  }
  return turns;
}

json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// The job's answer, owed until given: a job that ends without one refuses as not finished.
struct WriteAnswer {
  explicit WriteAnswer(Responder to) : responder(std::move(to)) {}
  WriteAnswer(WriteAnswer&&) noexcept = default;
  ~WriteAnswer() {
    if (responder) responder.reject(kJobNotFinished);
  }
  Responder responder;
};

void engine_write(const Call& call, Responder responder) {
  auto system = call.args.text("system");
  if (!system) return responder.reject(system.error());
  const auto messages = call.args.array("messages");
  if (!messages) return responder.reject(messages.error());
  const auto max_tokens = call.args.unsigned64("maxTokens");
  if (!max_tokens) return responder.reject(max_tokens.error());
  auto grammar = call.args.optional_text("grammar");
  if (!grammar) return responder.reject(grammar.error());

  core::WriterRequest request{.system = std::move(*system),
                              .turns = fold_turns(*messages),
                              .token_limit = *max_tokens,
                              .grammar = std::move(*grammar)};
  // The body only hands the runner's work to the blocking pool, so no worker waits for it.
  AsyncRuntime& runtime = call.parts.runtime;
  runtime.spawn([&runtime, writer = call.app().writer, answer_with = call.parts.writer_answer,
                 request = std::move(request),
                 answer = WriteAnswer(std::move(responder))]() mutable {
    runtime.spawn_blocking([writer = std::move(writer), answer_with = std::move(answer_with),
                            request = std::move(request), answer = std::move(answer)]() mutable {
      const core::WriterReply reply = answer_with(*writer, std::move(request));
      if (!reply) return answer.responder.reject(reply.error());
      answer.responder.resolve(json{{"text", reply->text},
                                    {"read", reply->read},
                                    {"wrote", reply->wrote},
                                    {"msRead", finite_or_null(reply->ms_read)},
                                    {"msWrite", finite_or_null(reply->ms_write)}});
    });
  });
}

CommandAnswer update_start(const Call& call) {
  const bool started = call.parts.start_thread(
      [update = call.app().update] { core::update_run(*update, core::names::kVersion); });
  if (!started) base::fatal_error(kSpawnFailed);
  return answer_null();
}

CommandAnswer update_state(const Call& call) {
  struct Answer {
    json operator()(const core::UpdateIdle&) const { return {{"state", "idle"}}; }
    json operator()(const core::UpdateGetting& getting) const {
      return {{"state", "getting"}, {"percent", getting.percent}};
    }
    json operator()(const core::UpdateInstalling&) const { return {{"state", "installing"}}; }
    json operator()(const core::UpdateFailed& failed) const {
      return {{"state", "failed"}, {"why", failed.text}};
    }
  };
  return std::visit(Answer{}, core::update_state_get(*call.app().update));
}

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
    Entry{"phone_state", phone_state},
    Entry{"phone_window", nullptr, phone_window},
    Entry{"remove_phone", remove_phone},
    Entry{"stop_phones", post<msg::StopPhones>},
    Entry{"find_mode", find_mode},
    Entry{"get_model", get_model},
    Entry{"cancel_model", cancel_model},
    Entry{"app_version", app_version},
    Entry{"update_start", update_start},
    Entry{"update_state", update_state},
    Entry{"engine_state", engine_state},
    Entry{"engine_prepare", engine_prepare},
    Entry{"engine_stop", engine_stop},
    Entry{"engine_write", nullptr, engine_write},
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
