#pragma once

#include <string>
#include <string_view>

namespace pelko::relay {

// Its own files only, and the desktop shell's command address, through which the page's
// window.pelko.invoke reaches Pelko.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost";
inline constexpr std::string_view kScriptPath = "/sign-in.js";
inline constexpr std::string_view kNoPhonePage =
    "This stand-in has no phone page; the phone simulator plays the phone.";

// The sign-in page; with `auto_pair` it signs in at load and opens the pairing window once.
std::string sign_in_page(bool auto_pair);
// The page's one script.
std::string_view sign_in_script();

}  // namespace pelko::relay
