#pragma once

#include <map>
#include <string>

#include "pelko/os/folders.hpp"

namespace pelko::os {

// An environment of exactly these variables.
inline EnvironmentLookup environment_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace pelko::os
