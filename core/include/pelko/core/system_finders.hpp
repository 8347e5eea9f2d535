#pragma once

// The platform's element tree and text recognition, for the look thread.

#include <memory>

#include "pelko/core/finder.hpp"
#include "pelko/core/reader.hpp"

namespace pelko::core {

// The desktop's accessibility tree. Create and use it on one thread.
std::unique_ptr<ElementSource> system_element_source();

// Text recognition in the user's languages. Create and use it on one thread.
std::unique_ptr<TextRecogniser> system_text_recogniser();

}  // namespace pelko::core
