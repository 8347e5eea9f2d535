/*
 * Runs the GTK shell on its own Xvfb display and session bus and checks it from outside: window
 * properties and pixels over Xlib, the tray over D-Bus, key grabs with real key presses, and pages
 * through the commands they send. The fixture records commands as they arrive, and tests turn the
 * GLib main context until the expected record, window state or flag appears. Pages answer
 * questions by invoking a command, so a script's result comes back along the same path as ordinary
 * page traffic. Work that blocks while the shell must respond runs on a helper thread. Small
 * loopback servers supply the remote pages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "pelko/app/context.hpp"
#include "pelko/app/gtk_shell.hpp"
#include "pelko/app/windows.hpp"
#include "pelko/base/json.hpp"
#include "pelko/media/x11test/xvfb.hpp"
#include "requests.hpp"

// Platform headers last: Xlib's macros would rename names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelko::app::gtk {
namespace {

using media::x11test::XvfbOptions;
using media::x11test::XvfbServer;

// Runs the main context until `done`, looking every 20 ms. The look runs below GTK's drawing and
// every event, so a slow look (a screenshot on a loaded machine) cannot starve the painting it
// waits for. A guard of two minutes keeps a broken test from hanging the run; it measures nothing.
bool spin_until(const std::function<bool()>& done) {
  // Starts true, so a condition that already holds returns at once without turning the context or
  // waiting for the first tick.
  bool due = true;
  const guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 20,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        // The timer repeats until it is removed by its id below. Ending it here would leave one
        // look only, after which a quiet context could block for good.
        return G_SOURCE_CONTINUE;
      },
      &due, nullptr);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool met = false;
  while (std::chrono::steady_clock::now() < guard) {
    // The timer callback only raises this flag and done() runs here, outside any source callback,
    // so a condition may take its time or have side effects without holding up a dispatch.
    if (due) {
      due = false;
      if ((met = done())) break;
    }
    // Blocks until some source is ready. The 20 ms tick is what wakes it when nothing else
    // happens, so the guard time is still checked in a silent test.
    g_main_context_iteration(nullptr, TRUE);
  }
  // The timer holds a pointer to `due` on this stack frame, so it must be gone before the function
  // returns.
  g_source_remove(tick);
  // After the guard runs out this takes one last look, since the condition may have come true
  // after the previous one. When it was met, done() is not called again, so whatever it captured,
  // such as a screenshot, stays the one that passed.
  return met || done();
}

// A recorded command with its arguments parsed next to the raw text, so tests compare values and
// not JSON spelling. An empty `body` compares unequal to any expected value, so arguments that
// were not parsed fail a comparison without throwing.
struct Call {
  CommandCall call;
  std::optional<nlohmann::json> body;
};

// Gives each test a fresh display, bus, folder and shell. The records carry no lock, so commands
// have to be handled on the thread that spins the context and reads them.
class GtkShellTest : public ::testing::Test {
 protected:
  // The steps depend on one another: the shell needs DISPLAY, the bus and the folder in place
  // before it is made. FAIL and GTEST_SKIP return from here, which leaves the later members null
  // or empty. TearDown still runs then and has to cope with that.
  void SetUp() override {
    xvfb_ = std::make_unique<XvfbServer>(XvfbOptions{{"2560x1440x24"}});
    if (xvfb_->name().empty()) {
      // Where an X server is required its absence fails the test; elsewhere the test is skipped.
      if (media::x11test::x_server_required()) FAIL() << "no Xvfb: " << xvfb_->failure();
      GTEST_SKIP() << "no Xvfb: " << xvfb_->failure();
    }
    // A session bus of the test's own, as dbus-run-session gives.
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    if (g_test_dbus_get_bus_address(bus_) == nullptr) {
      if (media::x11test::x_server_required()) FAIL() << "no session bus";
      GTEST_SKIP() << "no session bus";
    }
    // Set after the bus: bringing it up clears DISPLAY.
    setenv("DISPLAY", xvfb_->name().c_str(), 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "pelko-shell-XXXXXX").string();
    // mkdtemp replaces the six X letters inside `pattern` itself, so the folder's real name can be
    // copied only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    runtime_dir_ = pattern;
    auto made = make_gtk_shell({&context_, &random_, {}, runtime_dir_});
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(*made);
    shell_->set_command_handler([this](CommandCall call, CommandResponder respond) {
      handle(std::move(call), std::move(respond));
    });
  }

  // The shell goes first, while its bus, display and folder still exist. Xvfb is a member and so
  // outlives this method. The null and empty checks cover a SetUp that stopped early.
  void TearDown() override {
    shell_.reset();
    if (bus_ != nullptr) {
      g_test_dbus_down(bus_);
      g_object_unref(bus_);
    }
    if (!runtime_dir_.empty()) std::filesystem::remove_all(runtime_dir_);
  }

  // Commands: "listen" subscribes, "echo" answers its arguments from a worker thread, "deny"
  // refuses, "hold" keeps its responder; everything is recorded.
  void handle(CommandCall call, CommandResponder respond) {
    // Recorded before it is answered, so by the time a page acts on the answer, count() already
    // includes the command.
    calls_.push_back({call, base::json_parse(call.body)});
    const std::optional<nlohmann::json>& body = calls_.back().body;
    if (call.command == kListenCommand && body && body->is_object()) {
      // Subscribes the calling webview before answering, so the page's promise resolves only once
      // events can reach it. A missing event name becomes "" and a missing handler becomes 0.
      const auto listened = shell_->events().listen(call.webview, body->value("event", ""),
                                                    body->value("handler", std::uint64_t{0}));
      respond(listened ? CommandAnswer("null") : std::unexpected(listened.error()));
    } else if (call.command == "echo") {
      // The responder is moved into the thread, and the lambda is mutable so that it can be called
      // there. The answer is the raw argument text, so the page gets back exactly the JSON it
      // sent.
      workers_.emplace_back(
          [respond = std::move(respond), text = call.body]() mutable { respond(text); });
    } else if (call.command == "deny") {
      respond(std::unexpected("Command deny not allowed by ACL"));
    } else if (call.command == "phone_state" && !phone_state_.is_null()) {
      // Applies only once a test has set a record. Until then "phone_state" falls through to the
      // plain null answer at the end.
      respond(base::json_write(phone_state_));
    } else if (call.command == "hold") {
      // The page's promise stays pending until the test calls this responder itself. A second
      // "hold" would replace the first.
      held_.emplace(std::move(respond));
    } else {
      respond("null");
    }
  }

  // Tests usually take this count before an action and wait for it to grow, because an earlier
  // command of the same name would satisfy a test for mere presence.
  std::size_t count(std::string_view command) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(calls_, [&](const Call& c) { return c.call.command == command; }));
  }
  // Searches from the newest record back and throws if there is none, so callers wait on count()
  // first. The reference points into `calls_` and may dangle once another command is recorded: use
  // it before spinning again, or copy it.
  const Call& last(std::string_view command) const {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->call.command == command) return *it;
    }
    throw std::runtime_error("no such call");
  }
  // Evaluates `script` in `label` and waits for the report it makes
  // (window.pelko.invoke("report")).
  nlohmann::json report(std::string_view label, const std::string& script) {
    // Counted before the script runs, so a report left from an earlier step cannot end the wait.
    // If none arrives the result is a JSON null, which makes the caller's comparison fail without
    // reading a missing record.
    const std::size_t before = count("report");
    EXPECT_TRUE(shell_->windows().evaluate_script(label, script));
    EXPECT_TRUE(spin_until([&] { return count("report") > before; })) << script;
    return count("report") > before ? last("report").body.value_or(nullptr) : nlohmann::json();
  }

  // Destroying a thread that is still joinable ends the process, so a test that sends "echo" calls
  // this before it finishes.
  void join_workers() {
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  std::unique_ptr<XvfbServer> xvfb_;
  GTestDBus* bus_ = nullptr;
  std::string runtime_dir_;
  // The context and the random source are handed to the shell by pointer. They are declared before
  // `shell_`, so they are destroyed after it. The random source is a fixed script of 16 * 64 =
  // 1024 equal bytes, the same on each run.
  AppContext context_ = context_build(embedded_assets());
  base::ScriptedRandom random_{std::vector<std::uint8_t>(16 * 64, 0x5a)};
  std::unique_ptr<GtkShell> shell_;
  std::vector<Call> calls_;
  std::vector<std::thread> workers_;
  std::optional<CommandResponder> held_;
  nlohmann::json phone_state_ = nullptr;
};

// The phone-state record with `changes` over a signed-in, online state with no phones.
nlohmann::json record(const nlohmann::json& changes) {
  // The base state matches none of the special cases: signed in, online, no code, no connection,
  // no phones. A test names only the fields it wants to differ.
  nlohmann::json state = {{"code", nullptr},
                          {"online", true},
                          {"signedIn", true},
                          {"connected", 0},
                          {"phones", nlohmann::json::array()}};
  // Replaces whole top-level fields: {"connected": 2} turns 0 into 2 and leaves the rest.
  // record({}) passes a JSON null, not an object, and the check lets it mean no changes.
  if (changes.is_object()) state.update(changes);
  // Set after the update, so `changes` cannot alter this field.
  state["find"] = {{"mode", "auto"}, {"getting", nullptr}, {"failed", nullptr}, {"possible", true},
                   {"ready", true},  {"freeMb", 8000},     {"needMb", 3000},    {"last", nullptr}};
  return state;
}

// Jobs posted before the loop starts wait for it and then run in posting order. "a" posts "d"
// while "b" and "c" are already queued, so "d" comes last, and its exit(7) becomes the result of
// run(). Once the loop has ended the queue, windows and events refuse work by returning false.
TEST_F(GtkShellTest, MainQueueRunsJobsInOrderOnTheMainThreadAndEndsWithTheLoop) {
  std::vector<std::string> order;
  const auto main_thread = std::this_thread::get_id();
  MainQueue& queue = shell_->main_queue();
  ASSERT_TRUE(queue.post([&] {
    order.push_back("a");
    queue.post([&] {
      order.push_back("d");
      shell_->exit(7);
    });
  }));
  EXPECT_TRUE(order.empty());  // never inside post
  ASSERT_TRUE(queue.post([&] { order.push_back("b"); }));
  std::thread other([&] {
    queue.post([&] {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      order.push_back("c");
    });
  });
  // Joining before run() fixes the order: "c" is queued after "b" and before "a" gets the chance
  // to post "d".
  other.join();
  EXPECT_EQ(shell_->run(), 7);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(queue.post([] {}));
  EXPECT_FALSE(shell_->windows().has_window("main"));
  EXPECT_FALSE(shell_->events().emit("phone", nullptr));
}

// Each window call returns its result to the calling thread although the window belongs to the
// main thread, so run() must be turning the loop meanwhile. Joining before run() would leave both
// threads waiting for each other.
TEST_F(GtkShellTest, WindowRequestsFromAnotherThreadRunOnTheMainThread) {
  WindowHost& windows = shell_->windows();
  std::vector<std::string> events;
  windows.set_event_handler([&](std::string_view label, WindowEvent event) {
    events.push_back(std::string(label) +
                     (event == WindowEvent::destroyed ? " destroyed" : " close"));
    return EventAnswer::proceed;
  });
  ShellResult created, again, closed, missing;
  bool had = false, has_after = true;
  // The steps depend on order: the second create fails because the label is in use, and show fails
  // because close has already removed the window. exit comes last, so run() returns only after the
  // sequence is through. The plain variables are read after the join.
  std::thread other([&] {
    created = windows.create_window(phone_window_spec());
    again = windows.create_window(phone_window_spec());
    had = windows.has_window(kPhoneWindow);
    closed = windows.close(kPhoneWindow);
    has_after = windows.has_window(kPhoneWindow);
    missing = windows.show(kPhoneWindow);
    shell_->exit(0);
  });
  EXPECT_EQ(shell_->run(), 0);
  other.join();
  EXPECT_TRUE(created);
  EXPECT_FALSE(again);
  EXPECT_TRUE(had);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(has_after);
  EXPECT_FALSE(missing);
  // One close gives two events in this order: the request, which the handler lets proceed, and
  // then the destruction.
  EXPECT_EQ(events, (std::vector<std::string>{"phone close", "phone destroyed"}));
}

TEST_F(GtkShellTest, AWindowWhoseCloseIsPreventedStays) {
  WindowHost& windows = shell_->windows();
  windows.set_event_handler([&](std::string_view label, WindowEvent event) {
    return label == kMainWindow && event == WindowEvent::close_requested
               ? EventAnswer::prevent_close
               : EventAnswer::proceed;
  });
  ASSERT_TRUE(windows.create_window(main_window_spec("https://pelko.invalid")));
  // close() succeeds even though the handler keeps the window: the result says that the request
  // was made, not that the window went. The calls below then show that the window still works.
  EXPECT_TRUE(windows.close(kMainWindow));
  EXPECT_TRUE(windows.has_window(kMainWindow));
  EXPECT_TRUE(windows.hide(kMainWindow));
  EXPECT_TRUE(windows.show(kMainWindow));
  EXPECT_TRUE(windows.unminimise(kMainWindow));
  EXPECT_TRUE(windows.focus(kMainWindow));
}

// An X property of a window as 32-bit items.
std::vector<unsigned long> property(Display* display, ::Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False,
                         AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands out 32-bit items as an array of C longs, 8 bytes each on 64-bit Linux, whatever
    // the name "format 32" suggests. Reading them as 32-bit integers would mix in the padding. A
    // property that is absent has format 0 and gives an empty list.
    const auto* longs = reinterpret_cast<unsigned long*>(data);
    values.assign(longs, longs + items);
  }
  // Freed outside the branch above because Xlib may return data in a format that was not wanted.
  if (data != nullptr) XFree(data);
  return values;
}

// Reads up to 1024 units of four bytes, so 4096 bytes of text. With format 8 the item count is the
// byte count. Other formats give an empty string.
std::string text_property(Display* display, ::Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
      data != nullptr && format == 8) {
    text.assign(reinterpret_cast<char*>(data), items);
  }
  if (data != nullptr) XFree(data);
  return text;
}

// The window's pixels as 0x00RRGGBB, row by row.
std::vector<std::uint32_t> pixels(Display* display, ::Window window, int width, int height) {
  std::vector<std::uint32_t> out;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  // An empty result means that no picture could be taken; callers that index into the pixels check
  // for it first.
  if (image == nullptr) return out;
  for (int y = 0; y < height; ++y) {
    // The mask keeps the 24 colour bits and drops whatever the server leaves in the spare top
    // byte, so equal colours compare equal.
    for (int x = 0; x < width; ++x) out.push_back(XGetPixel(image, x, y) & 0xffffffu);
  }
  XDestroyImage(image);
  return out;
}

// Splits each pixel into three bytes, the casts keeping the low eight bits: 0xF6F1EA becomes F6,
// F1, EA. `rgb` must hold width * height pixels, since the image is read by those sizes.
void save_png(const std::vector<std::uint32_t>& rgb, int width, int height,
              const std::string& name) {
  std::vector<guchar> bytes;
  for (const std::uint32_t p : rgb) {
    bytes.insert(bytes.end(), {static_cast<guchar>(p >> 16), static_cast<guchar>(p >> 8),
                               static_cast<guchar>(p)});
  }
  std::filesystem::create_directories(PELKO_GTK_SHOTS);
  // The pixbuf uses `bytes` in place without copying, with rows of width * 3 bytes and no padding.
  // `bytes` must therefore live until the image has been saved and released.
  GdkPixbuf* image = gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                              height, width * 3, nullptr, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(image, (std::string(PELKO_GTK_SHOTS) + "/" + name + ".png").c_str(),
                              "png", nullptr, nullptr));
  g_object_unref(image);
}

// A loopback port that takes connections and never answers: a remote page that stays loading.
struct SilentServer {
  SilentServer() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The kernel completes connections into this backlog without an accept, so a browser connects,
    // sends its request and goes on waiting.
    listen(fd, 8);
    socklen_t size = sizeof address;
    // The address was bound with port 0, which lets the kernel choose a free port. It has to be
    // read back before anyone can be told where to connect.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd); }
  int fd = -1;
  int port = 0;
};

// A loopback HTTP server of fixed pages by path, one request per connection.
class PageServer {
 public:
  explicit PageServer(std::function<std::string(const std::string& path)> page)
      : page_(std::move(page)) {
    // Started in the constructor's body, when the listener and the page function are already set
    // up. The thread serves one client at a time, so a page that loads a frame gets it on a later
    // connection.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept(listener_.fd, nullptr, nullptr);
        // accept fails once the destructor shuts the listener down, and that is how the thread
        // ends.
        if (client < 0) return;
        std::string request;
        char chunk[2048];
        // A request may arrive in several pieces, so this reads on to the blank line that ends the
        // headers. A client that closes early or fails ends the loop with what came so far.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = recv(client, chunk, sizeof chunk, 0);
          if (got <= 0) break;
          request.append(chunk, static_cast<std::size_t>(got));
        }
        // Takes the text between the first two spaces: in "GET /frame HTTP/1.1" the path starts at
        // 4 and the next space is at 10, giving "/frame". With no space at all npos + 1 wraps to
        // 0, so an empty request gives an empty path.
        const std::size_t start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        // Runs on the server's thread, so a page function must not touch the fixture's records.
        const std::string body = page_(path);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(client);
      }
    });
  }
  ~PageServer() {
    // Closing a socket does not reliably wake a thread blocked in accept; shutting it down does on
    // Linux. The descriptor itself is closed later by the listener's destructor, after the join,
    // so its number cannot be reused while the thread still needs it.
    shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }
  int port() const { return listener_.port; }

 private:
  SilentServer listener_;
  std::function<std::string(const std::string&)> page_;
  std::thread thread_;
};

// One page holds three callers: the top page, a frame whose host name makes it another origin, and
// a sandboxed frame whose origin is opaque because the sandbox does not allow the same origin. The
// frames fetch the command address directly.
TEST_F(GtkShellTest, CommandsCarryTheCallingFramesOwnOriginAndAnOpaqueOneRunsNothing) {
  WindowHost& windows = shell_->windows();
  // The opaque frame cannot report for itself, so it posts the outcome of its fetch to the top
  // page, which reports it. The inner closing tag is written with a backslash so that the HTML
  // parser does not end the outer script there.
  PageServer server([](const std::string& path) -> std::string {
    const std::string call =
        "fetch('ipc://localhost/' + NAME, {method: 'POST', body: 'null'})"
        ".then(r => r.text(), e => String(e))";
    if (path == "/frame") {
      return "<script>const NAME = 'frame_call'; " + call + ";</script>";
    }
    // The top page, a cross-origin frame (another host name) and an opaque-origin frame.
    return "<script>addEventListener('message', e => window.pelko.invoke('report', {opaque: "
           "e.data})); window.pelko.invoke('top_call');</script>"
           "<iframe></iframe>"
           "<script>document.querySelector('iframe').src = 'http://localhost:' + location.port + "
           "'/frame';</script>"
           "<iframe sandbox='allow-scripts' id='opaque'></iframe>"
           "<script>document.getElementById('opaque').srcdoc = \"<script>const NAME = "
           "'opaque_call'; " +
           call + ".then(t => parent.postMessage(t, '*'));<\\/script>\";</script>";
  });
  WindowSpec spec = phone_window_spec();
  // Takes the pairing window's settings but swaps the label and the page, so the calls should
  // carry the name "main" and the origin of the served page.
  spec.label = "main";
  spec.content = RemotePage{"http://127.0.0.1:" + std::to_string(server.port()) + "/"};
  ASSERT_TRUE(windows.create_window(spec));
  ASSERT_TRUE(spin_until(
      [&] { return count("top_call") > 0 && count("frame_call") > 0 && count("report") > 0; }));
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(last("top_call").call.origin, "http://127.0.0.1:" + port);
  EXPECT_EQ(last("frame_call").call.origin, "http://localhost:" + port);
  EXPECT_EQ(last("frame_call").call.window, "main");
  // The wait above ended on a report that is sent only after the opaque frame's fetch has settled,
  // so a count of zero means the command was refused and not merely late.
  EXPECT_EQ(count("opaque_call"), 0u);
  // Refused at once, without the header that would let the frame read the refusal.
  EXPECT_NE(last("report").body.value_or(nullptr).value("opaque", "").find("TypeError"),
            std::string::npos);
}

TEST_F(GtkShellTest, TheMainPageSignsInAtLoadAndItsTaskReachesPelkoTask) {
  PageServer server([](const std::string&) -> std::string {
    return "<script>window.PelkoTask = (t, n) => window.pelko.invoke('report', {t, n});</script>";
  });
  const AppHandle app(*shell_);
  ASSERT_TRUE(show_main_window(app, "http://127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(spin_until([&] { return count("signed_in") > 0; }));
  EXPECT_EQ(last("signed_in").body, (nlohmann::json{{"token", nullptr}}));
  // Quotes, a line break and U+2028 are characters that break a script when text is pasted into it
  // unescaped. The report below must give the same text back.
  const std::string task = "open \"mail\"\nand \u2028 reply";
  const std::size_t before = count("report");
  ASSERT_TRUE(run_page_task(app, 42, task));
  ASSERT_TRUE(spin_until([&] { return count("report") > before; }));
  EXPECT_EQ(last("report").body, (nlohmann::json{{"t", task}, {"n", 42}}));
}

TEST_F(GtkShellTest, TheThreeWindowsCarryTheirSettingsOnX) {
  WindowHost& windows = shell_->windows();
  // The main page is loaded from a port that never answers, so the window keeps its own background
  // colour for as long as the test needs to see it.
  SilentServer silent;
  const auto monitor = windows.primary_monitor();
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ((*monitor)->physical_width, 2560u);
  const double x = bar_x(*monitor);
  // The bar is 340 wide on a screen of 2560, so its centred left edge is (2560 - 340) / 2 = 1110.
  EXPECT_EQ(x, 1110);
  ASSERT_TRUE(
      windows.create_window(main_window_spec("https://127.0.0.1:" + std::to_string(silent.port))));
  ASSERT_TRUE(windows.create_window(phone_window_spec()));
  ASSERT_TRUE(windows.create_window(bar_window_spec(x)));

  Display* display = XOpenDisplay(xvfb_->name().c_str());
  ASSERT_NE(display, nullptr);
  const auto xid = [&](std::string_view label) {
    const auto native = windows.native_window(label);
    EXPECT_TRUE(native);
    return static_cast<::Window>(native ? native->value : 0);
  };
  const auto has_state = [&](::Window window, const char* state) {
    const auto states = property(display, window, "_NET_WM_STATE");
    return std::ranges::find(states, XInternAtom(display, state, False)) != states.end();
  };
  const auto geometry = [&](::Window window) {
    // A window may exist before the server shows it, so its position and size are read only once
    // it is viewable.
    spin_until([&] {
      XWindowAttributes attributes{};
      XGetWindowAttributes(display, window, &attributes);
      return attributes.map_state == IsViewable;
    });
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    int left = 0, top = 0;
    ::Window child = 0;
    // The attributes give a position relative to the parent, which need not be the root.
    // Translating the window's own corner (0, 0) gives its place on the screen.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &left, &top, &child);
    return std::array<int, 4>{left, top, attributes.width, attributes.height};
  };

  const ::Window main = xid(kMainWindow), phone = xid(kPhoneWindow), bar = xid(kBarWindow);
  EXPECT_EQ(text_property(display, main, "_NET_WM_NAME"), "Pelko 0.3.7");
  EXPECT_EQ(text_property(display, phone, "_NET_WM_NAME"), "Use my phone");
  EXPECT_EQ(text_property(display, bar, "_NET_WM_NAME"), "Phone control");
  const auto main_box = geometry(main);
  EXPECT_EQ(main_box[2], 1280);
  EXPECT_EQ(main_box[3], 820);
  const auto phone_box = geometry(phone);
  EXPECT_EQ(phone_box[2], 420);
  EXPECT_EQ(phone_box[3], 720);
  EXPECT_EQ(geometry(bar), (std::array<int, 4>{1110, 8, 340, 44}));

  EXPECT_TRUE(has_state(bar, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has_state(bar, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_FALSE(has_state(main, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_FALSE(has_state(main, "_NET_WM_STATE_ABOVE"));
  // _MOTIF_WM_HINTS: flags, functions, decorations.
  const auto bar_hints = property(display, bar, "_MOTIF_WM_HINTS");
  // Stops the test here if the property is missing or short, since the next line indexes into it.
  ASSERT_GE(bar_hints.size(), 3u);
  EXPECT_EQ(bar_hints[2], 0u);
  const auto phone_hints = property(display, phone, "_MOTIF_WM_HINTS");
  ASSERT_GE(phone_hints.size(), 2u);
  EXPECT_NE(phone_hints[0] & 1u, 0u);          // functions given
  EXPECT_NE(phone_hints[1] & (1u | 16u), 0u);  // without maximise (as "all but")
  // The items of this property are flags, x, y, width, height, then the minimum width and height
  // at 5 and 6 and the maximum width and height at 7 and 8.
  const auto phone_size = property(display, phone, "WM_NORMAL_HINTS");
  ASSERT_GE(phone_size.size(), 9u);
  EXPECT_EQ(phone_size[5], phone_size[7]);  // not resizable: minimum width = maximum width
  const auto main_size = property(display, main, "WM_NORMAL_HINTS");
  ASSERT_GE(main_size.size(), 7u);
  EXPECT_EQ(main_size[5], 420u);
  EXPECT_EQ(main_size[6], 560u);

  // The main window shows its colour while its page loads; the pages paint; snapshots of all.
  const auto distinct = [](const std::vector<std::uint32_t>& rgb) {
    return std::set<std::uint32_t>(rgb.begin(), rgb.end()).size();
  };
  // Its centre lies clear of the other two windows.
  std::vector<std::uint32_t> main_pixels;
  std::uint32_t centre = 0;
  EXPECT_TRUE(spin_until([&] {
    main_pixels = pixels(display, main, 1280, 820);
    // The pixel at row 410, column 640 of the 1280-wide picture: 410 * 1280 + 640 = 525440. An
    // empty picture counts as colour 0, so the wait goes on.
    centre = main_pixels.empty() ? 0 : main_pixels[820 / 2 * 1280 + 640];
    return centre == 0xF6F1EAu;
  })) << "centre "
      << std::hex << centre << std::dec << ", " << distinct(main_pixels) << " colours";
  save_png(main_pixels, 1280, 820, "main");
  // A page sends "listen" from its script, so by now at least one of the two local pages is
  // running, not just its window showing.
  ASSERT_TRUE(spin_until([&] { return count("listen") > 0; }));
  for (const auto& [label, xwindow, width, height] :
       {std::tuple{"phone", phone, 420, 720}, std::tuple{"bar", bar, 340, 44}}) {
    std::vector<std::uint32_t> shot;
    EXPECT_TRUE(spin_until([&] {
      shot = pixels(display, xwindow, width, height);
      // A bare background has one colour, while smoothed text adds many shades. The saved picture
      // is the one that passed, because `shot` is not taken again after success.
      return distinct(shot) > 8;  // text drawn, not a plain background
    })) << label;
    save_png(shot, width, height, label);
  }
  XCloseDisplay(display);
}

TEST_F(GtkShellTest, ThePairingPageCallsCommandsWithItsOriginAndWindow) {
  WindowHost& windows = shell_->windows();
  ASSERT_TRUE(windows.create_window(phone_window_spec()));
  ASSERT_TRUE(spin_until([&] { return count("phone_state") > 0 && count("listen") > 0; }));
  // The reference is used up before the next report spins the context, which may add records and
  // move the list.
  const Call& state = last("phone_state");
  EXPECT_EQ(state.call.window, "phone");
  EXPECT_EQ(state.call.webview, "phone");
  EXPECT_EQ(state.call.origin, "pelko://app");
  EXPECT_EQ(state.call.body, "{}");  // invoked without arguments

  // A worker thread's answer resolves the page's promise; the text is unchanged.
  const nlohmann::json sent = {{"text", "quote \" line\nsep \u2028 \xc3\xa9"}, {"n", 5}};
  // The value makes a full round trip: from script text to command arguments, through the worker's
  // answer, into the promise and back as a report. The quote, line break, U+2028 and accented
  // letter each test the escaping on the way.
  EXPECT_EQ(report(kPhoneWindow, "window.pelko.invoke('echo', " + base::json_write(sent) +
                                     ").then(v => window.pelko.invoke('report', v))"),
            sent);
  join_workers();
  // A refusal rejects it with the refusal text.
  EXPECT_EQ(report(kPhoneWindow,
                   "window.pelko.invoke('deny').catch(e => window.pelko.invoke('report', {e}))"),
            (nlohmann::json{{"e", "Command deny not allowed by ACL"}}));
  // The interface cannot be replaced.
  EXPECT_EQ(report(kPhoneWindow,
                   "try { window.pelko = null; } catch (e) {} window.pelko.invoke('report', "
                   "{frozen: Object.isFrozen(window.pelko), kept: typeof window.pelko.invoke})"),
            (nlohmann::json{{"frozen", true}, {"kept", "function"}}));
  // The policy header holds: a style attribute is blocked, the nonce'd style elements apply.
  EXPECT_EQ(report(kPhoneWindow,
                   "const d = document.createElement('div'); d.setAttribute('style', "
                   "'color: rgb(1, 2, 3)'); document.body.append(d); window.pelko.invoke('report', "
                   "{attribute: getComputedStyle(d).color === 'rgb(1, 2, 3)', sheets: "
                   "[...document.querySelectorAll('style')].every(s => s.sheet !== null)})"),
            (nlohmann::json{{"attribute", false}, {"sheets", true}}));
}

TEST_F(GtkShellTest, ThePairingPageDrawsTheFirstStatusThatAppliesFromEmittedRecords) {
  WindowHost& windows = shell_->windows();
  phone_state_ = record({});
  ASSERT_TRUE(windows.create_window(phone_window_spec()));
  ASSERT_TRUE(spin_until([&] { return count("listen") > 0 && count("phone_state") > 0; }));
  const nlohmann::json phone = {{"id", "0001020304050607"}, {"added", 1741132800}};
  // The rows go down in priority. Each clears the condition that won in the row before and leaves
  // the lower ones set: signed out wins over offline, then a code, then a connection, then a known
  // phone, and last the empty state. A page that tested them in another order would draw the wrong
  // text for some row.
  const std::vector<std::pair<nlohmann::json, std::string>> rows = {
      {{{"signedIn", false},
        {"online", false},
        {"code", "<svg></svg>"},
        {"connected", 1},
        {"phones", {phone}}},
       "Sign in to Pelko in the main window first."},
      {{{"online", false}, {"code", "<svg></svg>"}, {"connected", 1}, {"phones", {phone}}},
       "Connecting…"},
      {{{"code", "<svg></svg>"}, {"connected", 1}, {"phones", {phone}}},
       "Scan this with your phone’s camera, then sign in as the same person. It works once, for "
       "five minutes."},
      {{{"connected", 2}, {"phones", {phone}}}, "Your phone is connected."},
      {{{"phones", {phone}}}, "Open pelko.invalid/remote on your phone to connect."},
      {nlohmann::json::object(), "You’ll see this screen on your phone, and can tap and type."},
  };
  for (const auto& [changes, want] : rows) {
    phone_state_ = record(changes);  // what the page's own polls get meanwhile
    ASSERT_TRUE(shell_->events().emit("phone", phone_state_));
    const std::size_t before = count("report");
    // Queued after the event, so the page reads its text once the event is drawn.
    shell_->main_queue().post([&] {
      EXPECT_TRUE(windows.evaluate_script(
          kPhoneWindow,
          "window.pelko.invoke('report', {text: document.getElementById('text').textContent})"));
    });
    ASSERT_TRUE(spin_until([&] { return count("report") > before; }));
    EXPECT_EQ(last("report").body.value_or(nullptr).value("text", ""), want) << changes.dump();
  }
}

TEST_F(GtkShellTest, CommandBodiesAreTakenUpToTheirCap) {
  WindowHost& windows = shell_->windows();
  ASSERT_TRUE(windows.create_window(phone_window_spec()));
  ASSERT_TRUE(spin_until([&] { return count("listen") > 0; }));
  // A JSON string of n letters is n + 2 bytes.
  const auto sized = [&](std::size_t bytes) {
    // Success turns into 'taken' and a refusal into its own text, so both outcomes come back
    // through the same report and can be compared.
    return report(kPhoneWindow, "window.pelko.invoke('size', 'x'.repeat(" +
                                    std::to_string(bytes - 2) +
                                    ")).then(() => 'taken', e => e).then(r => "
                                    "window.pelko.invoke('report', {r}))")
        .value("r", "");
  };
  // The cap itself is still accepted and one byte more is refused, which pins the limit to the
  // exact byte.
  EXPECT_EQ(sized(kCommandBodyCap), "taken");
  EXPECT_EQ(sized(kCommandBodyCap + 1), "the command's arguments are too large");
}

TEST_F(GtkShellTest, EventsReachListenersUntilTheirDocumentGoes) {
  WindowHost& windows = shell_->windows();
  ASSERT_TRUE(windows.create_window(phone_window_spec()));
  ASSERT_TRUE(spin_until([&] { return count("listen") > 0; }));
  // The page has listeners of its own, so the test's subscription is recognised by the count
  // growing beyond this number.
  const std::size_t listens = count("listen");
  ASSERT_TRUE(windows.evaluate_script(
      kPhoneWindow,
      "window.pelko.invoke('listen', {event: 'tick', target: 'any', handler: "
      "window.pelko.callback(p => window.pelko.invoke('report', p))})"));
  ASSERT_TRUE(spin_until([&] { return count("listen") > listens; }));
  const nlohmann::json payload = {{"s", "\u2028</script>\xf0\x9f\x98\x80"}, {"n", 1}};
  const std::size_t reports = count("report");
  // The main thread is blocked in join here, so emit has to return without waiting for the main
  // loop. Delivery to the page happens afterwards, while the next line spins.
  std::thread([&] { EXPECT_TRUE(shell_->events().emit("tick", payload)); }).join();
  ASSERT_TRUE(spin_until([&] { return count("report") > reports; }));
  EXPECT_EQ(last("report").body, payload);

  // A new document: the old callbacks are forgotten.
  const std::size_t states = count("phone_state");
  ASSERT_TRUE(windows.evaluate_script(kPhoneWindow, "location.reload()"));
  // One "listen" beyond the starting count was the test's own, so only a count above listens + 1
  // shows that the reloaded page has subscribed again.
  ASSERT_TRUE(
      spin_until([&] { return count("phone_state") > states && count("listen") > listens + 1; }));
  ASSERT_TRUE(shell_->events().emit("tick", payload));
  // The marker script is sent after the event. Once its command arrives, a callback that was still
  // subscribed would have reported already, so the unchanged count below means that nothing was
  // delivered.
  ASSERT_TRUE(windows.evaluate_script(kPhoneWindow, "window.pelko.invoke('marker')"));
  ASSERT_TRUE(spin_until([&] { return count("marker") > 0; }));
  EXPECT_EQ(count("report"), reports + 1);
}

TEST_F(GtkShellTest, ClosingAWindowWithACommandPendingDropsTheAnswer) {
  WindowHost& windows = shell_->windows();
  ASSERT_TRUE(windows.create_window(phone_window_spec()));
  ASSERT_TRUE(spin_until([&] { return count("listen") > 0; }));
  ASSERT_TRUE(windows.evaluate_script(kPhoneWindow, "window.pelko.invoke('hold')"));
  ASSERT_TRUE(spin_until([&] { return held_.has_value(); }));
  ASSERT_TRUE(windows.close(kPhoneWindow));
  // Answers from another thread after the page that asked has gone. The call has to return without
  // the main loop turning, because the main thread is waiting in join.
  std::thread([&] { (*held_)("null"); }).join();
  bool ran = false;
  // Queued behind whatever the answer put on the main queue, so when this job has run, late work
  // from the answer has run too and the shell has survived it.
  shell_->main_queue().post([&] { ran = true; });
  EXPECT_TRUE(spin_until([&] { return ran; }));
  EXPECT_FALSE(windows.has_window(kPhoneWindow));
}

TEST_F(GtkShellTest, CtrlAltEscapeArrivesWithAndWithoutLocksAndATakenGrabIsReported) {
  std::vector<std::string> seen;
  ASSERT_TRUE(shell_->global_shortcut().register_shortcut(
      "Ctrl+Alt+Escape", [&](std::string_view accelerator, ShortcutState state) {
        seen.push_back(std::string(accelerator) +
                       (state == ShortcutState::pressed ? " down" : " up"));
      }));
  const auto press = [&](const std::string& keys) {
    const std::string command = "xdotool key " + keys;
    std::atomic<bool> done = false;
    // std::system blocks until xdotool ends, so it runs on a helper and the main context stays
    // free to receive the key events. `done` is set as the last step, so the join after the wait
    // is short.
    std::thread runner([&] {
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      done = true;
    });
    spin_until([&] { return done.load(); });
    runner.join();
  };
  // X matches a key grab against the exact modifier state, and Num Lock and Caps Lock count as
  // modifiers. The second name in each string switches the lock off again, so one round does not
  // affect the next.
  for (const std::string keys : {"ctrl+alt+Escape", "Num_Lock ctrl+alt+Escape Num_Lock",
                                 "Caps_Lock ctrl+alt+Escape Caps_Lock"}) {
    seen.clear();
    press(keys);
    // Waits for at least two events and then compares the whole list, so a press that had been
    // reported twice by then would fail as well.
    EXPECT_TRUE(spin_until([&] { return seen.size() >= 2; })) << keys;
    EXPECT_EQ(seen, (std::vector<std::string>{"Ctrl+Alt+Escape down", "Ctrl+Alt+Escape up"}))
        << keys;
  }
}

TEST_F(GtkShellTest, AShortcutHeldByAnotherProgramIsTakenAndTheProgramRunsOn) {
  Display* other = XOpenDisplay(xvfb_->name().c_str());
  ASSERT_NE(other, nullptr);
  // A second connection counts as another client to the X server, so its grab blocks the shell's
  // although both live in one process.
  XGrabKey(other, XKeysymToKeycode(other, XStringToKeysym("Escape")), ControlMask | Mod1Mask,
           DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  // XGrabKey only queues the request. Without this sync the shell might ask first and get the key.
  XSync(other, False);
  const auto taken =
      shell_->global_shortcut().register_shortcut("Ctrl+Alt+Escape", [](auto, auto) {});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("taken"), std::string::npos);
  // Xlib's default handler ends the process on a refused request, so a job that still runs on the
  // main loop shows that the refusal was dealt with.
  bool ran = false;
  shell_->main_queue().post([&] { ran = true; });
  EXPECT_TRUE(spin_until([&] { return ran; }));
  XCloseDisplay(other);
}

// A status-notifier watcher on the session bus, enough for an indicator to register with it.
class FakeWatcher {
 public:
  FakeWatcher() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) return;
    static constexpr const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          auto& watcher = *static_cast<FakeWatcher*>(self);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const char* item = nullptr;
            g_variant_get(parameters, "(&s)", &item);
            watcher.sender = sender;
            // An indicator may register with an object path or with a bus name. Text starting with
            // '/' is taken as the path; otherwise the item is expected at the usual path. In both
            // cases the sender's bus name is the address to call.
            watcher.path = item[0] == '/' ? item : "/StatusNotifierItem";
          }
          // These methods have no output arguments, so null stands for an empty reply. Without it
          // the caller would wait until its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
           gpointer) -> GVariant* {
          const std::string_view property(name);
          if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (property == "ProtocolVersion") return g_variant_new_int32(0);
          // The remaining property is the list of registered items, given as an empty string
          // array.
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    // The name is claimed after the object is registered, so a client that sees the name appear
    // can call the object at once.
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
  }
  ~FakeWatcher() {
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // A call to the registered item, synchronously; null on failure.
  GVariant* call(const char* object, const char* interface, const char* method, GVariant* args,
                 const char* reply) {
    // Takes over a floating `args` and waits up to five seconds. A reply of another type than
    // `reply` also gives null. The caller owns the result and must release it.
    return g_dbus_connection_call_sync(bus_, sender.c_str(), object, interface, method, args,
                                       G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                       nullptr);
  }

  std::string sender;
  std::string path;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
};

TEST_F(GtkShellTest, TheTrayRegistersItsTitleAndMenuAndAClickReachesTheHandler) {
  // Made before the tray, so that the indicator has a watcher to register with.
  FakeWatcher watcher;
  std::vector<std::uint8_t> icon(embedded_icon().begin(), embedded_icon().end());
  std::vector<std::string> clicked;
  const std::vector<TrayItem> items{{"open", "Open Pelko"},
                                    {"phone", "Use my phone"},
                                    {"stop", "Stop phone control"},
                                    {"quit", "Quit"}};
  ASSERT_TRUE(shell_->tray().build({icon, "Pelko 0.3.7", items},
                                   [&](std::string_view id) { clicked.emplace_back(id); }));
  ASSERT_TRUE(spin_until([&] { return !watcher.sender.empty(); }));
  EXPECT_TRUE(std::filesystem::exists(runtime_dir_ + "/cc.pelko.desktop-tray.png"));

  // Properties and menu calls block this thread, so they run on a helper while the loop turns.
  std::string title, menu_path;
  std::vector<std::pair<int, std::string>> labels;
  // Tells the spinning thread when to stop. The strings and labels are plain variables and are
  // read only after the join.
  std::atomic<bool> done = false;
  std::thread reader([&] {
    // A text (or object path) property of the item; empty when it cannot be read.
    const auto get = [&](const char* name) {
      GVariant* reply =
          watcher.call(watcher.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
      if (reply == nullptr) return std::string();
      GVariant* value = nullptr;
      // Unpacking "(v)" hands over a new reference, so the inner value and the reply are both
      // released. The text is copied out before that.
      g_variant_get(reply, "(v)", &value);
      std::string text = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(reply);
      return text;
    };
    title = get("Title");
    menu_path = get("Menu");
    if (!menu_path.empty()) {
      // An empty name list asks the menu for all properties. Below, parent 0 is the menu's root
      // and depth -1 means no limit.
      const char* no_names[] = {nullptr};
      GVariant* layout = watcher.call(menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                      g_variant_new("(ii^as)", 0, -1, no_names), "(u(ia{sv}av))");
      if (layout != nullptr) {
        // The reply holds a revision number and then the root item. The root is made up of its id,
        // its properties and its children, hence index 1 here and index 2 on the next line.
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
          GVariant* boxed = g_variant_get_child_value(children, i);
          // The children are an array of variants, so each must be unwrapped before its id and
          // properties can be read.
          GVariant* child = g_variant_get_variant(boxed);
          gint32 id = 0;
          GVariant* properties = nullptr;
          GVariant* grand = nullptr;
          g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grand);
          const char* label = nullptr;
          // Entries without a label, such as separators, are left out. The label points into
          // `properties`, so it is copied into the list before that is released.
          if (g_variant_lookup(properties, "label", "&s", &label)) labels.emplace_back(id, label);
          g_variant_unref(properties);
          g_variant_unref(grand);
          g_variant_unref(child);
          g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
      }
      for (const auto& [id, label] : labels) {
        // The numeric ids are given out by the menu and not by the test, so the entry to click is
        // found by its text.
        if (label != "Stop phone control") continue;
        GVariant* reply =
            watcher.call(menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
        if (reply != nullptr) g_variant_unref(reply);
      }
    }
    done = true;
  });
  spin_until([&] { return done.load(); });
  reader.join();
  EXPECT_EQ(title, "Pelko 0.3.7");
  std::vector<std::string> texts;
  for (const auto& entry : labels) texts.push_back(entry.second);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Open Pelko", "Use my phone", "Stop phone control", "Quit"}));
  EXPECT_TRUE(spin_until([&] { return !clicked.empty(); }));
  // The handler gets the item's own id from the list passed to build, not the menu's number or the
  // label that was clicked.
  EXPECT_EQ(clicked, (std::vector<std::string>{"stop"}));
}

}  // namespace
}  // namespace pelko::app::gtk
