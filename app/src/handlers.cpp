#include "pelko/app/handlers.hpp"

#include "pelko/app/app.hpp"
#include "pelko/app/windows.hpp"

namespace pelko::app {

void bar_window_job(const AppHandle& app, std::uint64_t sessions) {
  (void)show_bar_window(app, sessions != 0);
}

void page_task_job(const AppHandle& app, std::string_view text, std::uint64_t job) {
  (void)run_page_task(app, job, text);
}

EventAnswer on_window_event(const AppHandle& app, std::string_view label, WindowEvent event) {
  if (label == kMainWindow && event == WindowEvent::close_requested) {
    // The main window lives until the program exits.
    (void)app.windows().hide(kMainWindow);
    return EventAnswer::prevent_close;
  }
  if (label == kPhoneWindow && event == WindowEvent::destroyed) {
    const std::shared_ptr<App> record = app.app();
    // The code goes at once, even if the service never answers.
    record->view.with([](AppView& view) { view.code.reset(); });
    tell(*record, core::app_msg::HideCode{});
  }
  return EventAnswer::proceed;
}

void on_tray_menu(const AppHandle& app, base::Sender<core::AppMsg>& sender, std::string_view base,
                  std::string_view item) {
  if (item == "phone") {
    (void)show_phone_window(app);
  } else if (item == "open") {
    (void)show_main_window(app, base);
  } else if (item == "stop") {
    tell(*app.app(), core::app_msg::StopPhones{});
  } else {
    // A service that has already ended cannot hear it; the program ends all the same.
    (void)sender.send(core::app_msg::Quit{});
    app.exit(0);
  }
}

void on_global_shortcut(const AppHandle& app, std::string_view, ShortcutState state) {
  if (state == ShortcutState::pressed) tell(*app.app(), core::app_msg::StopPhones{});
}

}  // namespace pelko::app
