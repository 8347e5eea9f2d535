#include "linux/atspi_element_source.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <memory>
#include <utility>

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

std::optional<ElementRect> rect_of(AtspiAccessible* accessible) {
  Ref<AtspiComponent> component(atspi_accessible_get_component_iface(accessible));
  if (!component) return std::nullopt;
  GError* raw_error = nullptr;
  AtspiRect* extents =
      atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &raw_error);
  Error error(raw_error);
  if (error || !extents) {
    if (extents) g_free(extents);
    return std::nullopt;
  }
  const ElementRect rect{extents->x, extents->y,
                         static_cast<std::int64_t>(extents->x) + extents->width,
                         static_cast<std::int64_t>(extents->y) + extents->height};
  g_free(extents);
  return rect;
}

// Each property is a call into the window's program, so only the elements a read can keep
// (visible, showing and enabled) have their name and rectangle fetched.
RawElement element_of(AtspiAccessible* accessible, AtspiRole role) {
  RawElement element;
  element.interactive = interactive_role(role);
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
  // A failed fetch gives an empty state set, which excludes the element; one without VISIBLE is
  // not on the screen either way.
  if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_VISIBLE)) {
    element.off_screen = !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING);
    element.enabled = atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED);
  }
  if (element.off_screen != false || element.enabled != true) return element;
  element.name = name_of(accessible);
  element.rect = rect_of(accessible);
  return element;
}

// The elements below the roots, depth first in child order, without recursion.
std::optional<std::vector<RawElement>> walk(std::vector<Ref<AtspiAccessible>> roots,
                                            std::size_t limit) {
  std::vector<RawElement> listed;
  std::vector<Ref<AtspiAccessible>> stack;
  for (auto root = roots.rbegin(); root != roots.rend(); ++root) {
    auto children = children_of(root->get());
    if (!children) return std::nullopt;
    for (auto c = children->rbegin(); c != children->rend(); ++c) stack.push_back(std::move(*c));
  }
  std::size_t visited = 0;
  while (!stack.empty() && listed.size() < limit && visited < kMaxVisited) {
    Ref<AtspiAccessible> node = std::move(stack.back());
    stack.pop_back();
    ++visited;
    GError* raw_error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(node.get(), &raw_error);
    Error error(raw_error);
    if (error) {
      listed.emplace_back();  // its role is unknown, so the read skips it
    } else if (!walked_through(role)) {
      listed.push_back(element_of(node.get(), role));
    }
    auto children = children_of(node.get());
    if (!children) return std::nullopt;
    for (auto c = children->rbegin(); c != children->rend(); ++c) stack.push_back(std::move(*c));
  }
  return listed;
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
        return walk(std::move(roots), limit);
      }
    }
  }
  if (roots.empty()) return std::nullopt;
  return walk(std::move(roots), limit);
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
