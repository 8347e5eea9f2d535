/*
 * Holds only compile-time checks, so a changed id size or button number, or an empty name, stops
 * the build.
 */
#include "pelko/core/names.hpp"

#include "pelko/core/button.hpp"
#include "pelko/core/ids.hpp"

namespace pelko::core {

static_assert(sizeof(PhoneId) == 8 && sizeof(PhoneKey) == 32);
static_assert(static_cast<int>(Button::right) == 1);
static_assert(!names::kIdentifier.empty() && !names::kVersion.empty());

}  // namespace pelko::core
