#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::core::linux_backend {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The user's languages as recogniser codes ("deu", "eng"), in the order the locale gives them
// (LANGUAGE, else LC_ALL, LC_MESSAGES, LANG; C and POSIX count as English), without repeats and
// without languages the recogniser has no code for.
std::vector<std::string> recognition_languages(const EnvLookup& env);

// The codes of `wanted` whose data file "<code>.traineddata" is in `data_dir`, in order.
std::vector<std::string> installed_languages(const std::vector<std::string>& wanted,
                                             const std::string& data_dir);

}  // namespace pelko::core::linux_backend
