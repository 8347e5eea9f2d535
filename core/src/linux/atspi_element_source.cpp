#include "linux/atspi_element_source.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "linux/atspi_calls.hpp"
#include "linux/atspi_messages.hpp"

namespace pelko::core::linux_backend {
namespace {

// The most nodes one walk visits, against trees that loop back on themselves.
constexpr std::size_t kMaxVisited = 64000;
constexpr gint kCallTimeoutMs = 1000;

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, FreeError>;

bool interactive_role(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_COMBO_BOX:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_LINK:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_PAGE_TAB:
    case ATSPI_ROLE_TREE_ITEM:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
      return true;
    default:
      return false;
  }
}

// Containers that group others without being anything to tap: walked through, not listed.
bool walked_through(AtspiRole role) {
  return role == ATSPI_ROLE_FILLER || role == ATSPI_ROLE_REDUNDANT_OBJECT ||
         role == ATSPI_ROLE_INVALID || role == ATSPI_ROLE_UNKNOWN;
}

void start_atspi() {
  static const bool started = [] {
    atspi_init();
    atspi_set_timeout(kCallTimeoutMs, -1);
    return true;
  }();
  (void)started;
}

// The children of `parent` in order; nullopt when any fetch fails.
std::optional<std::vector<Ref<AtspiAccessible>>> children_of(AtspiAccessible* parent) {
  GError* raw_error = nullptr;
  const gint count = atspi_accessible_get_child_count(parent, &raw_error);
  Error error(raw_error);
  if (error || count < 0) return std::nullopt;
  std::vector<Ref<AtspiAccessible>> children;
  children.reserve(static_cast<std::size_t>(count));
  for (gint i = 0; i < count; ++i) {
    raw_error = nullptr;
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(parent, i, &raw_error));
    Error child_error(raw_error);
    if (child_error || !child) return std::nullopt;
    children.push_back(std::move(child));
  }
  return children;
}

std::optional<std::string> name_of(AtspiAccessible* accessible) {
  GError* raw_error = nullptr;
  gchar* name = atspi_accessible_get_name(accessible, &raw_error);
  Error error(raw_error);
  if (error || !name) {
    g_free(name);
    return std::nullopt;
  }
  std::string out(name);
  g_free(name);
  return out;
}

// The connections of the roots' programs (direct ones once a program has offered one), by bus
// name; objects of any other program are called over the accessibility bus. Each is held for the
// walk, so the library replacing a program's connection meanwhile cannot free it under the calls.
class Connections {
 public:
  explicit Connections(const std::vector<Ref<AtspiAccessible>>& roots)
      : bus_(hold(atspi_get_a11y_bus())) {
    for (const auto& root : roots) {
      const AtspiApplication* app = root->parent.app;
      if (app && app->bus_name && app->bus && !by_name_.contains(app->bus_name)) {
        by_name_.emplace(app->bus_name, hold(app->bus));
      }
    }
  }
  ~Connections() {
    for (const auto& [name, connection] : by_name_) dbus_connection_unref(connection);
    if (bus_) dbus_connection_unref(bus_);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  DBusConnection* for_name(const std::string& bus_name) const {
    const auto found = by_name_.find(bus_name);
    return found != by_name_.end() ? found->second : bus_;
  }
  ObjectRef of(AtspiAccessible* accessible) const {
    const AtspiApplication* app = accessible->parent.app;
    std::string bus_name = app && app->bus_name ? app->bus_name : "";
    DBusConnection* connection = for_name(bus_name);
    return {connection, std::move(bus_name),
            accessible->parent.path ? accessible->parent.path : ""};
  }

 private:
  static DBusConnection* hold(DBusConnection* connection) {
    return connection ? dbus_connection_ref(connection) : nullptr;
  }

  DBusConnection* bus_;
  std::map<std::string, DBusConnection*> by_name_;
};

// The answers a read needs of every node it visits, asked for before it gets there.
struct NodeCalls {
  PipelinedCalls::Ticket role = 0;
  PipelinedCalls::Ticket states = 0;
  PipelinedCalls::Ticket children = 0;
};

NodeCalls ask_about(PipelinedCalls& calls, const ObjectRef& object) {
  return {
      .role = calls.add(object.connection, method_call(object, kAccessibleInterface, "GetRole")),
      .states = calls.add(object.connection, method_call(object, kAccessibleInterface, "GetState")),
      .children =
          calls.add(object.connection, method_call(object, kAccessibleInterface, "GetChildren"))};
}

// A node waiting on the walk's stack; its calls are queued once it comes near the top.
struct Pending {
  ObjectRef object;
  std::optional<NodeCalls> calls;
};

// The elements below the roots, depth first in child order, without recursion. The calls for
// the next nodes on the stack, and the name and rectangle of each element a read can keep
// (visible, showing and enabled), go out before their answers are needed.
class Walk {
 public:
  Walk(const Connections& connections, std::size_t limit)
      : connections_(connections), limit_(limit) {}

  std::optional<std::vector<RawElement>> run(const std::vector<Ref<AtspiAccessible>>& roots) {
    for (auto root = roots.rbegin(); root != roots.rend(); ++root) {
      const ObjectRef object = connections_.of(root->get());
      const auto ticket =
          calls_.add(object.connection, method_call(object, kAccessibleInterface, "GetChildren"));
      if (!push_children(calls_.take(ticket))) return std::nullopt;
    }
    while (!stack_.empty() && listed_.size() < limit_ && visited_ < kMaxVisited) {
      ask_ahead();
      Pending node = std::move(stack_.back());
      stack_.pop_back();
      ++visited_;
      list(node);
      if (!push_children(calls_.take(node.calls->children))) return std::nullopt;
    }
    for (const Asked& asked : asked_) {
      listed_[asked.element].name = name_in(calls_.take(asked.name));
      listed_[asked.element].rect = rect_in(calls_.take(asked.rect));
    }
    return std::move(listed_);
  }

 private:
  // Nodes whose calls are queued ahead of the walk: enough to keep the calls in flight.
  static constexpr std::size_t kLookahead = 16;

  struct Asked {
    std::size_t element;
    PipelinedCalls::Ticket name;
    PipelinedCalls::Ticket rect;
  };

  void ask_ahead() {
    const std::size_t from = stack_.size() > kLookahead ? stack_.size() - kLookahead : 0;
    for (std::size_t i = stack_.size(); i-- > from;) {
      if (!stack_[i].calls) stack_[i].calls = ask_about(calls_, stack_[i].object);
    }
  }

  void list(const Pending& node) {
    const auto role = role_in(calls_.take(node.calls->role));
    const std::uint64_t states = states_in(calls_.take(node.calls->states));
    if (!role) {
      listed_.emplace_back();  // its role is unknown, so the read skips it
      return;
    }
    const auto atspi_role = static_cast<AtspiRole>(*role);
    if (walked_through(atspi_role)) return;
    RawElement element;
    element.interactive = interactive_role(atspi_role);
    // One without VISIBLE is not on the screen either way.
    if (has_state(states, ATSPI_STATE_VISIBLE)) {
      element.off_screen = !has_state(states, ATSPI_STATE_SHOWING);
      element.enabled = has_state(states, ATSPI_STATE_ENABLED);
    }
    if (element.off_screen == false && element.enabled == true) {
      asked_.push_back({listed_.size(), calls_.add(node.object.connection, name_call(node.object)),
                        calls_.add(node.object.connection, extents_call(node.object))});
    }
    listed_.push_back(std::move(element));
  }

  // Children go on the stack first child on top. The stack never holds more nodes than the walk
  // may still visit: those at its bottom would be visited last, so they are the ones let go.
  bool push_children(const Message& answer) {
    const std::size_t budget = kMaxVisited - visited_;
    auto children = children_in(answer, budget);
    if (!children) return false;
    for (auto child = children->rbegin(); child != children->rend(); ++child) {
      DBusConnection* connection = connections_.for_name(child->bus_name);
      stack_.push_back({{connection, std::move(child->bus_name), std::move(child->path)}, {}});
    }
    while (stack_.size() > budget) stack_.pop_front();
    return true;
  }

  const Connections& connections_;
  std::size_t limit_;
  PipelinedCalls calls_{kCallTimeoutMs};
  std::deque<Pending> stack_;
  std::vector<RawElement> listed_;
  std::vector<Asked> asked_;
  std::size_t visited_ = 0;
};

std::optional<std::vector<RawElement>> walk(const std::vector<Ref<AtspiAccessible>>& roots,
                                            std::size_t limit) {
  const Connections connections(roots);
  return Walk(connections, limit).run(roots);
}

bool active(AtspiAccessible* window) {
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(window));
  return states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE);
}

}  // namespace

AtspiElementSource::AtspiElementSource(std::vector<std::string> panel_programs)
    : panel_programs_(std::move(panel_programs)) {}

std::optional<std::vector<RawElement>> AtspiElementSource::read(ElementRoot root,
                                                                std::size_t limit) {
  start_atspi();
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
  auto applications = children_of(desktop.get());
  if (!applications) return std::nullopt;
  std::vector<Ref<AtspiAccessible>> roots;
  for (auto& application : *applications) {
    if (root == ElementRoot::taskbar) {
      const auto name = name_of(application.get());
      if (!name || std::find(panel_programs_.begin(), panel_programs_.end(), *name) ==
                       panel_programs_.end()) {
        continue;
      }
    }
    auto windows = children_of(application.get());
    if (!windows) continue;  // an application that left while we looked
    for (auto& window : *windows) {
      if (root == ElementRoot::taskbar) {
        roots.push_back(std::move(window));
      } else if (active(window.get())) {
        roots.push_back(std::move(window));
        return walk(roots, limit);
      }
    }
  }
  if (roots.empty()) return std::nullopt;
  return walk(roots, limit);
}

std::vector<std::string> default_panel_programs() {
  std::vector<std::string> programs;
  std::string_view list = PELKO_PANEL_PROGRAMS;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (!list.substr(0, comma).empty()) programs.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return programs;
}

}  // namespace pelko::core::linux_backend
