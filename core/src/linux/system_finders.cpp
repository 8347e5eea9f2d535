/*
 * Makes the Linux element source and text recogniser, each owned by the caller through the
 * returned unique_ptr.
 */
#include "pelko/core/system_finders.hpp"

#include <cstdlib>

#include "linux/atspi_element_source.hpp"
#include "linux/recognition_languages.hpp"
#include "linux/tesseract_recogniser.hpp"

namespace pelko::core {

std::unique_ptr<ElementSource> system_element_source() {
  return std::make_unique<linux_backend::AtspiElementSource>(
      linux_backend::default_panel_programs());
}

std::unique_ptr<TextRecogniser> system_text_recogniser() {
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  // The language filter and the engine get the same folder, so a language the filter keeps has its
  // data file where the engine looks for it.
  const std::string data_dir = linux_backend::recognition_data_dir();
  return std::make_unique<linux_backend::TesseractRecogniser>(
      linux_backend::installed_languages(linux_backend::recognition_languages(env), data_dir),
      data_dir);
}

}  // namespace pelko::core
