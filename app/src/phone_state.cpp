#include "pelko/app/phone_state.hpp"

#include <filesystem>
#include <system_error>

#include "pelko/app/app.hpp"
#include "pelko/app/handlers.hpp"
#include "pelko/app/qr.hpp"
#include "pelko/app/windows.hpp"
#include "pelko/core/fetch.hpp"
#include "pelko/core/look.hpp"
#include "pelko/core/names.hpp"

namespace pelko::app {
namespace {

using nlohmann::json;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

json phones_json(const std::vector<PhoneRow>& rows) {
  json phones = json::array();
  for (const PhoneRow& row : rows) phones.push_back({{"id", row.id}, {"added", row.added}});
  return phones;
}

// Any entry the file system can describe counts; a failed check counts as absent.
bool server_present(const std::filesystem::path& folder) {
  std::error_code error;
  const auto status =
      std::filesystem::symlink_status(folder / std::string(core::names::kServerProgram), error);
  return !error && std::filesystem::exists(status);
}

bool screen_model_ready(const std::filesystem::path& weights) {
  if (!weights.has_parent_path()) return false;
  return core::models_present(weights.parent_path(), core::screen_model_files());
}

json find_json(core::LookState& look, const os::SystemFigures& figures) {
  const auto memory = figures.memory_status();
  const core::DownloadState download = core::download_state(look.download);
  json getting = nullptr;
  json failed = nullptr;
  std::visit(Overload{[](const core::DownloadIdle&) {},
                      [&](const core::DownloadGetting& g) { getting = g.percent; },
                      [&](const core::DownloadFailed& f) { failed = f.text; }},
             download);
  const core::FindWay way = core::find_last_way(look);
  json last = nullptr;
  if (way == core::FindWay::name) last = "name";
  if (way == core::FindWay::reading) last = "reading";
  if (way == core::FindWay::model) last = "model";
  const bool memory_enough = memory && memory->total_bytes >= kScreenModelMinTotalBytes;
  return {{"mode", std::string(core::find_mode_text(core::find_mode_get(look)))},
          {"last", last},
          {"freeMb", memory ? memory->available_bytes >> 20 : 0},
          {"needMb", kScreenModelNeedMb},
          {"ready", screen_model_ready(look.weights_path)},
          {"getting", getting},
          {"failed", failed},
          {"possible", memory_enough && server_present(look.server_folder)}};
}

// Changes the view by one event; gives the main-thread job it asks for, if any.
std::move_only_function<void()> apply(AppView& view, const AppHandle& handle,
                                      core::ServiceEvent event) {
  namespace ev = core::service_event;
  return std::visit(Overload{[&](ev::Online& e) -> std::move_only_function<void()> {
                               view.online = e.connected;
                               return {};
                             },
                             [&](ev::Link& e) -> std::move_only_function<void()> {
                               view.code = qr_svg(e.text);
                               return {};
                             },
                             [&](ev::Phones& e) -> std::move_only_function<void()> {
                               // A longer list means a phone has just paired: the code has done its
                               // work.
                               if (e.phones.size() > view.phones.size()) view.code.reset();
                               view.phones.clear();
                               for (const core::Phone& phone : e.phones)
                                 view.phones.push_back(phone_row(phone));
                               return {};
                             },
                             [&](ev::Sessions& e) -> std::move_only_function<void()> {
                               view.connected = e.count;
                               return [handle, count = e.count] { bar_window_job(handle, count); };
                             },
                             [&](ev::Task& e) -> std::move_only_function<void()> {
                               return [handle, text = std::move(e.text), job = e.job] {
                                 page_task_job(handle, text, job);
                               };
                             },
                             [&](ev::Look&) -> std::move_only_function<void()> { return {}; },
                             [&](ev::SignedOut&) -> std::move_only_function<void()> {
                               view.online = false;
                               view.signed_in = false;
                               return {};
                             }},
                    event);
}

}  // namespace

json phone_state_json(App& app, const os::SystemFigures& figures) {
  return app.view.with([&](AppView& view) {
    return json{{"online", view.online},
                {"signedIn", view.signed_in},
                {"connected", view.connected},
                {"code", view.code ? json(*view.code) : json(nullptr)},
                {"phones", phones_json(view.phones)},
                {"find", find_json(*app.look, figures)}};
  });
}

void on_service_event(const AppHandle& handle, core::ServiceEvent event,
                      const os::SystemFigures& figures) {
  const std::shared_ptr<App> app = handle.app();
  auto job = app->view.with([&](AppView& view) { return apply(view, handle, std::move(event)); });
  if (job) (void)handle.main_queue().post(std::move(job));
  (void)handle.events().emit("phone", phone_state_json(*app, figures));
}

}  // namespace pelko::app
