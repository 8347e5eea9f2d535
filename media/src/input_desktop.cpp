#include "pelko/media/input_desktop.hpp"

#include "text_units.hpp"

namespace pelko::media {

namespace {

constexpr std::size_t kDesktopNameWidth = 128;

std::optional<std::string> name_of(InputDesktops& desktops, DesktopHandle desktop) {
  auto units = desktops.desktop_name(desktop);
  if (!units) return std::nullopt;
  return utf16_to_utf8(fixed_text(*units, kDesktopNameWidth));
}

}  // namespace

bool attach_input_desktop(InputDesktops& desktops) {
  const auto input = desktops.open_input_desktop();
  if (!input) return false;
  // When the thread's desktop cannot be read, switching is still worth a try.
  if (const auto current = desktops.thread_desktop()) {
    const auto input_name = name_of(desktops, *input);
    const auto current_name = name_of(desktops, *current);
    // Equal names, or neither known: the thread is taken to be there already.
    if (input_name == current_name) {
      desktops.close_desktop(*input);
      return false;
    }
  }
  if (!desktops.set_thread_desktop(*input)) {
    desktops.close_desktop(*input);
    return false;
  }
  return true;
}

}  // namespace pelko::media
