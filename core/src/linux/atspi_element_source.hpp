#pragma once

#include <string>
#include <vector>

#include "pelko/core/finder.hpp"

namespace pelko::core::linux_backend {

// The desktop's accessibility tree over AT-SPI. The foreground is the first active top-level
// window; the taskbar is the top-level windows of the running panel programs named in
// `panel_programs`. Every call is limited to one second, so a hung program cannot hold a read.
class AtspiElementSource final : public ElementSource {
 public:
  explicit AtspiElementSource(std::vector<std::string> panel_programs);

  std::optional<std::vector<RawElement>> read(ElementRoot root, std::size_t limit) override;

 private:
  std::vector<std::string> panel_programs_;
};

// The panel programs this build names (a comma-separated build setting).
std::vector<std::string> default_panel_programs();

}  // namespace pelko::core::linux_backend
