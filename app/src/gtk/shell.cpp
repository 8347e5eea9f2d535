#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "instance.hpp"
#include "pelko/app/gtk_shell.hpp"
#include "pelko/core/names.hpp"
#include "requests.hpp"

// The platform headers last: Xlib defines macros (True, None, Status) that other headers use as
// names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace pelko::app::gtk {
namespace {

// The page interface: a frozen global with invoke and callback, and the entry the shell's
// event scripts call. Runs first in the top frame of every document. An invoke without an
// argument object sends an empty one.
constexpr std::string_view kPageInterface = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, "pelko")) return;
  const handlers = new Map();
  let next = 1;
  const invoke = (command, args) =>
    fetch("ipc://localhost/" + encodeURIComponent(String(command)), {
      method: "POST",
      body: JSON.stringify(args === undefined ? {} : args),
    }).then(async (response) => {
      const text = await response.text();
      if (!response.ok) throw text;
      return text === "" ? null : JSON.parse(text);
    });
  const callback = (fn) => {
    const id = next++;
    handlers.set(id, fn);
    return id;
  };
  const call = (id, payload) => {
    const fn = handlers.get(id);
    if (fn) fn(payload);
  };
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "pelko", fixed(Object.freeze({ invoke, callback })));
  Object.defineProperty(window, "__pelkoCall", fixed(call));
})();)js";

constexpr std::string_view kLoopEnded = "the window shell has ended";

std::string no_window(std::string_view label) {
  return "no window labelled \"" + std::string(label) + "\"";
}

// The main-thread job queue, shared with responders that may outlive the shell.
struct Core {
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> jobs;
  bool ended = false;
  bool scheduled = false;
  // Finishes a pending command; main thread only, set by the shell.
  std::function<void(std::uint64_t, CommandAnswer)> finish;

  static gboolean drain(gpointer data) {
    Core& core = **static_cast<std::shared_ptr<Core>*>(data);
    std::move_only_function<void()> job;
    {
      std::lock_guard lock(core.mutex);
      if (core.jobs.empty()) {
        core.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(core.jobs.front());
      core.jobs.pop_front();
    }
    job();
    return G_SOURCE_CONTINUE;
  }

  static bool post(const std::shared_ptr<Core>& core, std::move_only_function<void()> job) {
    std::lock_guard lock(core->mutex);
    if (core->ended) return false;
    core->jobs.push_back(std::move(job));
    if (!core->scheduled) {
      core->scheduled = true;
      // An idle source of the default context: runs on the main thread, never inside post.
      g_idle_add_full(G_PRIORITY_DEFAULT, &Core::drain, new std::shared_ptr<Core>(core),
                      [](gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); });
    }
    return true;
  }

  void end() {
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lock(mutex);
      ended = true;
      dropped.swap(jobs);
    }
  }
};

GBytes* bytes_of(std::string_view text) { return g_bytes_new(text.data(), text.size()); }

void finish(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
            std::string_view body,
            std::initializer_list<std::pair<const char*, std::string>> headers) {
  GBytes* bytes = bytes_of(body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(fields, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, fields);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The request body, nothing past `cap` bytes.
std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::size_t cap) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (stream == nullptr) return body;
  char chunk[16384];
  bool fits = true;
  for (;;) {
    const gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (got <= 0) {
      fits = got == 0;
      break;
    }
    body.append(chunk, static_cast<std::size_t>(got));
    if (body.size() > cap) {
      fits = false;
      break;
    }
  }
  g_object_unref(stream);
  if (!fits) return std::nullopt;
  return body;
}

std::string css_colour(Rgba colour) {
  return "rgba(" + std::to_string(colour.red) + "," + std::to_string(colour.green) + "," +
         std::to_string(colour.blue) + "," + std::to_string(colour.alpha / 255.0) + ")";
}

GdkRGBA gdk_colour(Rgba colour) {
  return {colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
}

struct Accelerator {
  unsigned modifiers = 0;
  KeySym key = NoSymbol;
};

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator parsed;
  while (true) {
    const std::size_t plus = text.find('+');
    const std::string part(text.substr(0, plus));
    if (plus == std::string_view::npos) {
      parsed.key = XStringToKeysym(part.c_str());
      if (parsed.key == NoSymbol) return std::nullopt;
      return parsed;
    }
    if (part == "Ctrl" || part == "Control") {
      parsed.modifiers |= ControlMask;
    } else if (part == "Alt") {
      parsed.modifiers |= Mod1Mask;
    } else if (part == "Shift") {
      parsed.modifiers |= ShiftMask;
    } else if (part == "Super") {
      parsed.modifiers |= Mod4Mask;
    } else {
      return std::nullopt;
    }
    text.remove_prefix(plus + 1);
  }
}

// The modifier bit that NumLock sets on this display; 0 when no modifier holds it.
unsigned num_lock_mask(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

class Backend;

struct ShellWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Backend* owner = nullptr;
};

struct PendingCommand {
  WebKitURISchemeRequest* request = nullptr;
  WebKitWebView* view = nullptr;
  std::string origin;
};

class Backend final : public GtkShell,
                      public WindowHost,
                      public MainQueue,
                      public EventBus,
                      public Tray,
                      public GlobalShortcut {
 public:
  explicit Backend(GtkShellOptions options)
      : options_(std::move(options)),
        core_(std::make_shared<Core>()),
        instance_(*this, options_.runtime_dir),
        main_thread_(std::this_thread::get_id()) {
    core_->finish = [this](std::uint64_t id, CommandAnswer answer) {
      answer_command(id, std::move(answer));
    };
    loop_ = g_main_loop_new(nullptr, FALSE);
    context_ = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    const std::string page_scheme(kPageScheme);
    const std::string command_scheme(kCommandScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, command_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, command_scheme.c_str());
    webkit_web_context_register_uri_scheme(
        context_, page_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<Backend*>(self)->serve_page_request(request);
        },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        context_, command_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<Backend*>(self)->take_command(request);
        },
        this, nullptr);
  }

  ~Backend() override {
    core_->end();
    ended_ = true;
    event_handler_ = nullptr;
    for (auto& [id, pending] : pending_) g_object_unref(pending.request);
    pending_.clear();
    while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
    ungrab();
    if (indicator_ != nullptr) g_object_unref(indicator_);
    g_object_unref(context_);
    g_main_loop_unref(loop_);
  }

  // Shell
  WindowHost& windows() override { return *this; }
  MainQueue& main_queue() override { return *this; }
  EventBus& events() override { return *this; }
  Tray& tray() override { return *this; }
  GlobalShortcut& global_shortcut() override { return *this; }
  SingleInstance& single_instance() override { return instance_; }

  void exit(int code) override {
    exit_code_ = code;
    quit_ = true;
    g_main_loop_quit(loop_);
  }

  int run() override {
    if (!quit_) g_main_loop_run(loop_);
    core_->end();
    ended_ = true;
    return exit_code_;
  }

  void set_command_handler(CommandHandler handler) override {
    options_.on_command = std::move(handler);
  }

  ShellResult allow_certificate(std::string_view pem, std::string_view host) override {
    GError* error = nullptr;
    const std::string text(pem);
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(text.c_str(), -1, &error);
    if (certificate == nullptr) {
      std::string why = error->message;
      g_error_free(error);
      return std::unexpected("not a certificate: " + why);
    }
    webkit_web_context_allow_tls_certificate_for_host(context_, certificate,
                                                      std::string(host).c_str());
    g_object_unref(certificate);
    return {};
  }

  // MainQueue
  bool post(std::move_only_function<void()> job) override {
    return Core::post(core_, std::move(job));
  }

  // WindowHost
  bool has_window(std::string_view label) override {
    return on_main(false, [this, label = std::string(label)] { return windows_.contains(label); });
  }

  ShellResult create_window(const WindowSpec& spec) override {
    return on_main(ShellResult(std::unexpected(std::string(kLoopEnded))),
                   [this, spec] { return make_window(spec); });
  }

  ShellResult show(std::string_view label) override {
    return with_window(label, [](ShellWindow& w) { gtk_widget_show(w.window); });
  }
  ShellResult unminimise(std::string_view label) override {
    return with_window(label, [](ShellWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  ShellResult focus(std::string_view label) override {
    return with_window(label, [](ShellWindow& w) {
      gtk_window_present(GTK_WINDOW(w.window));
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }
  ShellResult hide(std::string_view label) override {
    return with_window(label, [](ShellWindow& w) { gtk_widget_hide(w.window); });
  }
  ShellResult close(std::string_view label) override {
    return with_window(label, [this](ShellWindow& w) {
      if (ask_close(w.label) == EventAnswer::proceed) gtk_widget_destroy(w.window);
    });
  }
  ShellResult evaluate_script(std::string_view label, std::string_view script) override {
    return with_window(label, [script = std::string(script)](ShellWindow& w) {
      webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  std::expected<NativeWindow, std::string> native_window(std::string_view label) override {
    using Result = std::expected<NativeWindow, std::string>;
    return on_main(Result(std::unexpected(std::string(kLoopEnded))),
                   [this, label = std::string(label)]() -> Result {
                     const auto found = windows_.find(label);
                     if (found == windows_.end()) return std::unexpected(no_window(label));
                     GdkWindow* gdk = gtk_widget_get_window(found->second->window);
                     if (gdk == nullptr) return std::unexpected("the window is not realised");
                     return NativeWindow{static_cast<std::uintptr_t>(gdk_x11_window_get_xid(gdk))};
                   });
  }

  // X11 has no such frame attributes: the desktop draws the title bar.
  ShellResult set_window_attribute(NativeWindow, std::uint32_t, std::uint32_t) override {
    return {};
  }

  std::expected<std::optional<PrimaryMonitor>, std::string> primary_monitor() override {
    using Result = std::expected<std::optional<PrimaryMonitor>, std::string>;
    return on_main(Result(std::unexpected(std::string(kLoopEnded))), []() -> Result {
      GdkDisplay* display = gdk_display_get_default();
      if (display == nullptr) return std::unexpected("no display");
      GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, 0, 0);
      if (monitor == nullptr) return std::optional<PrimaryMonitor>{};
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      return PrimaryMonitor{static_cast<std::uint32_t>(area.width * scale),
                            static_cast<double>(scale)};
    });
  }

  void set_event_handler(WindowEventHandler handler) override {
    event_handler_ = std::move(handler);
  }

  // EventBus
  ShellResult listen(std::string_view webview, std::string_view event,
                     std::uint64_t handle) override {
    const auto found = windows_.find(webview);
    if (found == windows_.end()) return std::unexpected(no_window(webview));
    listeners_[found->first].emplace_back(std::string(event), handle);
    return {};
  }

  ShellResult emit(std::string_view event, const nlohmann::json& payload) override {
    // ASCII-only JSON: no character of the payload can end the script's line.
    std::string text = payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    const bool queued = post([this, event = std::string(event), text = std::move(text)] {
      for (const auto& [label, entries] : listeners_) {
        const auto window = windows_.find(label);
        if (window == windows_.end()) continue;
        for (const auto& [name, handle] : entries) {
          if (name != event) continue;
          const std::string script =
              "window.__pelkoCall(" + std::to_string(handle) + ", " + text + ")";
          webkit_web_view_evaluate_javascript(window->second->view, script.data(),
                                              static_cast<gssize>(script.size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        }
      }
    });
    if (!queued) return std::unexpected(std::string(kLoopEnded));
    return {};
  }

  // Tray
  ShellResult build(TraySpec spec, TrayMenuHandler on_menu) override {
    if (indicator_ != nullptr) return std::unexpected("the tray icon is already shown");
    const auto folder = instance_folder(options_.runtime_dir);
    if (!folder) return std::unexpected(folder.error());
    const std::string name = std::string(core::names::kIdentifier) + "-tray";
    {
      std::ofstream file(*folder + "/" + name + ".png", std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(spec.icon_png.data()),
                 static_cast<std::streamsize>(spec.icon_png.size()));
      if (!file.flush()) return std::unexpected("cannot write the tray icon to " + *folder);
    }
    tray_handler_ = std::move(on_menu);
    GtkWidget* menu = gtk_menu_new();
    for (const TrayItem& item : spec.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(entry), "pelko-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* clicked, gpointer self) {
                         const char* id = static_cast<const char*>(
                             g_object_get_data(G_OBJECT(clicked), "pelko-id"));
                         auto& backend = *static_cast<Backend*>(self);
                         if (backend.tray_handler_) backend.tray_handler_(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    indicator_ =
        app_indicator_new_with_path(core::names::kIdentifier.data(), name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder->c_str());
    app_indicator_set_title(indicator_, spec.title.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  // GlobalShortcut
  ShellResult register_shortcut(std::string_view accelerator, ShortcutHandler handler) override {
    if (!grabs_.empty()) return std::unexpected("a shortcut is already registered");
    const std::optional<Accelerator> parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected("not a shortcut: " + std::string(accelerator));
    GdkDisplay* gdk = gdk_display_get_default();
    Display* display = GDK_DISPLAY_XDISPLAY(gdk);
    const KeyCode code = XKeysymToKeycode(display, parsed->key);
    if (code == 0)
      return std::unexpected("no key on this keyboard gives " + std::string(accelerator));
    const Window root = DefaultRootWindow(display);
    const unsigned num_lock = num_lock_mask(display);
    // The shortcut must fire with CapsLock and NumLock on, so each of their variants is grabbed.
    std::vector<unsigned> variants{0, LockMask};
    if (num_lock != 0) variants.insert(variants.end(), {num_lock, num_lock | LockMask});
    for (const unsigned extra : variants) {
      gdk_x11_display_error_trap_push(gdk);
      XGrabKey(display, code, parsed->modifiers | extra, root, True, GrabModeAsync, GrabModeAsync);
      if (gdk_x11_display_error_trap_pop(gdk) != 0) {
        ungrab();
        return std::unexpected("taken: another program holds " + std::string(accelerator));
      }
      grabs_.push_back(parsed->modifiers | extra);
    }
    key_code_ = code;
    modifiers_ = parsed->modifiers;
    ignored_ = LockMask | num_lock;
    accelerator_ = std::string(accelerator);
    shortcut_handler_ = std::move(handler);
    gdk_window_add_filter(gdk_get_default_root_window(), &Backend::key_filter, this);
    return {};
  }

 private:
  template <class Result, class Job>
  Result on_main(Result failed, Job job) {
    if (ended_) return failed;
    if (std::this_thread::get_id() == main_thread_) return job();
    std::promise<Result> promise;
    std::future<Result> future = promise.get_future();
    if (!post([job = std::move(job), promise = std::move(promise)]() mutable {
          promise.set_value(job());
        })) {
      return failed;
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return failed;  // the loop ended before the request ran
    }
  }

  template <class Action>
  ShellResult with_window(std::string_view label, Action action) {
    return on_main(ShellResult(std::unexpected(std::string(kLoopEnded))),
                   [this, label = std::string(label), action = std::move(action)]() -> ShellResult {
                     const auto found = windows_.find(label);
                     if (found == windows_.end()) return std::unexpected(no_window(label));
                     action(*found->second);
                     return {};
                   });
  }

  EventAnswer ask_close(const std::string& label) {
    const WindowEventHandler handler = event_handler_;
    return handler ? handler(label, WindowEvent::close_requested) : EventAnswer::proceed;
  }

  ShellResult make_window(const WindowSpec& spec) {
    if (spec.label.empty()) return std::unexpected("a window needs a label");
    if (windows_.contains(spec.label)) {
      return std::unexpected("a window labelled \"" + spec.label + "\" exists");
    }
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    add_script(scripts, kPageInterface);
    if (spec.init_script) add_script(scripts, *spec.init_script);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", scripts, nullptr));
    g_object_unref(scripts);
    if (spec.webview_background) {
      const GdkRGBA colour = gdk_colour(*spec.webview_background);
      webkit_web_view_set_background_color(view, &colour);
    }

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(spec.inner_size.width),
                                static_cast<int>(spec.inner_size.height));
    if (spec.min_inner_size) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(spec.min_inner_size->width);
      hints.min_height = static_cast<int>(spec.min_inner_size->height);
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, spec.resizable);
    if (!spec.resizable) {
      // A window of fixed size takes its content's request, not its default size.
      gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(spec.inner_size.width),
                                  static_cast<int>(spec.inner_size.height));
    }
    gtk_window_set_decorated(window, spec.decorated);
    gtk_window_set_keep_above(window, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, !spec.in_taskbar);
    gtk_window_set_skip_pager_hint(window, !spec.in_taskbar);
    if (!spec.focus_window) {
      gtk_window_set_focus_on_map(window, FALSE);
      gtk_window_set_accept_focus(window, FALSE);
    }
    if (spec.position) {
      gtk_window_move(window, static_cast<int>(spec.position->x),
                      static_cast<int>(spec.position->y));
    }
    if (spec.window_background) {
      GtkCssProvider* css = gtk_css_provider_new();
      const std::string rule =
          "window { background-color: " + css_colour(*spec.window_background) + "; }";
      gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto record = std::make_unique<ShellWindow>(ShellWindow{spec.label, widget, view, this});
    ShellWindow* raw = record.get();
    windows_.emplace(spec.label, std::move(record));
    g_signal_connect(widget, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* w = static_cast<ShellWindow*>(data);
                       return w->owner->ask_close(w->label) == EventAnswer::prevent_close;
                     }),
                     raw);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* w = static_cast<ShellWindow*>(data);
                       w->owner->forget(w->label);
                     }),
                     raw);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       // A new document: the old one's callbacks are gone.
                       auto* w = static_cast<ShellWindow*>(data);
                       if (event == WEBKIT_LOAD_COMMITTED) w->owner->listeners_.erase(w->label);
                     }),
                     raw);

    gtk_widget_realize(widget);
    if (!spec.maximisable) {
      gdk_window_set_functions(gtk_widget_get_window(widget),
                               static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
    }
    const std::string address =
        std::holds_alternative<RemotePage>(spec.content)
            ? std::get<RemotePage>(spec.content).url
            : std::string(kPageOrigin) + "/" + std::get<AppPage>(spec.content).path;
    webkit_web_view_load_uri(view, address.c_str());
    gtk_widget_show_all(widget);
    if (spec.focus_webview && spec.focus_window) gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
  }

  static void add_script(WebKitUserContentManager* scripts, std::string_view source) {
    const std::string text(source);
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
  }

  // The window is gone: its callbacks and unanswered commands go with it.
  void forget(const std::string& label) {
    const auto found = windows_.find(label);
    if (found == windows_.end()) return;
    WebKitWebView* view = found->second->view;
    std::erase_if(pending_, [view](auto& entry) {
      if (entry.second.view != view) return false;
      g_object_unref(entry.second.request);
      return true;
    });
    listeners_.erase(label);
    const std::string name = label;
    windows_.erase(found);
    const WindowEventHandler handler = event_handler_;
    if (handler) handler(name, WindowEvent::destroyed);
  }

  const ShellWindow* window_of(WebKitWebView* view) const {
    for (const auto& [label, window] : windows_) {
      if (window->view == view) return window.get();
    }
    return nullptr;
  }

  void serve_page_request(WebKitURISchemeRequest* request) {
    const std::optional<std::string> path = page_path(webkit_uri_scheme_request_get_uri(request));
    const std::optional<ServedPage> page =
        path && options_.context != nullptr && options_.random != nullptr
            ? serve_page(*options_.context, *path, *options_.random)
            : std::nullopt;
    if (!page) {
      finish(request, 404, "text/plain", "not found", {});
      return;
    }
    finish(request, 200, page_content_type(*path), page->body,
           {{"Content-Security-Policy", page->policy}});
  }

  static void refuse(WebKitURISchemeRequest* request, std::string_view text,
                     const std::string& origin) {
    if (origin.empty() || origin == "null") {
      finish(request, 400, "text/plain", text, {});
    } else {
      finish(request, 400, "text/plain", text, {{"Access-Control-Allow-Origin", origin}});
    }
  }

  void take_command(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_field =
        headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const std::optional<std::string> origin =
        origin_field != nullptr ? std::optional<std::string>(origin_field) : std::nullopt;
    const auto target = check_command_request(method != nullptr ? method : "",
                                              webkit_uri_scheme_request_get_uri(request),
                                              origin ? &*origin : nullptr);
    if (!target) {
      refuse(request, target.error(), origin.value_or(""));
      return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const ShellWindow* window = window_of(view);
    if (window == nullptr) {
      refuse(request, "the calling web view is not the shell's", target->origin);
      return;
    }
    std::optional<std::string> body = read_body(request, kCommandBodyCap);
    if (!body) {
      refuse(request, "the command's arguments are too large", target->origin);
      return;
    }
    if (!options_.on_command) {
      refuse(request, "no command handler", target->origin);
      return;
    }
    const std::uint64_t id = next_command_++;
    pending_.emplace(
        id, PendingCommand{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), view, target->origin});
    CommandCall call{target->command, body->empty() ? "null" : std::move(*body), window->label,
                     window->label, target->origin};
    const CommandHandler handler = options_.on_command;
    handler(std::move(call), CommandResponder(make_target(id)));
  }

  std::shared_ptr<CommandResponder::Target> make_target(std::uint64_t id);

  void answer_command(std::uint64_t id, CommandAnswer answer) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;  // its web view has gone
    PendingCommand pending = std::move(found->second);
    pending_.erase(found);
    if (answer) {
      finish(pending.request, 200, "application/json", *answer,
             {{"Access-Control-Allow-Origin", pending.origin}});
    } else {
      refuse(pending.request, answer.error(), pending.origin);
    }
    g_object_unref(pending.request);
  }

  static GdkFilterReturn key_filter(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto& backend = *static_cast<Backend*>(self);
    const auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (event->xkey.keycode != backend.key_code_) return GDK_FILTER_CONTINUE;
    // The release counts whatever modifiers are still down: people let go of them in any order.
    const bool press = event->type == KeyPress;
    if (press ? (event->xkey.state & ~backend.ignored_) != backend.modifiers_ : !backend.held_) {
      return GDK_FILTER_CONTINUE;
    }
    backend.held_ = press;
    const ShortcutHandler handler = backend.shortcut_handler_;
    if (handler)
      handler(backend.accelerator_, press ? ShortcutState::pressed : ShortcutState::released);
    return GDK_FILTER_REMOVE;
  }

  void ungrab() {
    if (grabs_.empty() && shortcut_handler_ == nullptr) return;
    GdkDisplay* gdk = gdk_display_get_default();
    Display* display = GDK_DISPLAY_XDISPLAY(gdk);
    gdk_x11_display_error_trap_push(gdk);
    for (const unsigned modifiers : grabs_) {
      XUngrabKey(display, key_code_, modifiers, DefaultRootWindow(display));
    }
    gdk_x11_display_error_trap_pop_ignored(gdk);
    if (shortcut_handler_)
      gdk_window_remove_filter(gdk_get_default_root_window(), &Backend::key_filter, this);
    grabs_.clear();
    shortcut_handler_ = nullptr;
  }

  GtkShellOptions options_;
  std::shared_ptr<Core> core_;
  SocketInstance instance_;
  std::thread::id main_thread_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int> exit_code_{0};
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>, std::less<>> listeners_;
  std::map<std::uint64_t, PendingCommand> pending_;
  std::uint64_t next_command_ = 1;
  WindowEventHandler event_handler_;
  AppIndicator* indicator_ = nullptr;
  TrayMenuHandler tray_handler_;
  std::vector<unsigned> grabs_;
  KeyCode key_code_ = 0;
  unsigned modifiers_ = 0;
  unsigned ignored_ = 0;
  bool held_ = false;
  std::string accelerator_;
  ShortcutHandler shortcut_handler_;
};

}  // namespace

struct CommandResponder::Target {
  std::weak_ptr<Core> core;
  std::uint64_t id = 0;
};

namespace {
std::shared_ptr<CommandResponder::Target> Backend::make_target(std::uint64_t id) {
  return std::make_shared<CommandResponder::Target>(CommandResponder::Target{core_, id});
}
}  // namespace

CommandResponder::CommandResponder(std::shared_ptr<Target> target) : target_(std::move(target)) {}
CommandResponder::CommandResponder(CommandResponder&&) noexcept = default;
CommandResponder& CommandResponder::operator=(CommandResponder&& other) noexcept {
  if (this != &other) {
    if (target_) (*this)(std::unexpected("the command gave no answer"));
    target_ = std::move(other.target_);
  }
  return *this;
}

CommandResponder::~CommandResponder() {
  if (target_) (*this)(std::unexpected("the command gave no answer"));
}

void CommandResponder::operator()(CommandAnswer answer) {
  const std::shared_ptr<Target> target = std::move(target_);
  if (!target) return;
  const std::shared_ptr<Core> core = target->core.lock();
  if (!core) return;
  const std::uint64_t id = target->id;
  std::weak_ptr<Core> weak = core;
  Core::post(core, [weak, id, answer = std::move(answer)]() mutable {
    if (const std::shared_ptr<Core> alive = weak.lock(); alive && alive->finish) {
      alive->finish(id, std::move(answer));
    }
  });
}

std::expected<std::unique_ptr<GtkShell>, std::string> make_gtk_shell(GtkShellOptions options) {
  // Placement, keep-above and the key grab need X11.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the X display");
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    return std::unexpected("the display is not an X11 display");
  }
  return std::make_unique<Backend>(std::move(options));
}

}  // namespace pelko::app::gtk
