#pragma once

#include <string>
#include <string_view>

namespace pelko::relay {

inline constexpr std::string_view kPagePolicy = "default-src 'self'";
inline constexpr std::string_view kScriptPath = "/sign-in.js";
inline constexpr std::string_view kNoPhonePage =
    "This stand-in has no phone page; the phone simulator plays the phone.";

// The sign-in page; with `auto_pair` it signs in at load and opens the pairing window once.
std::string sign_in_page(bool auto_pair);
// The page's one script.
std::string_view sign_in_script();

}  // namespace pelko::relay
