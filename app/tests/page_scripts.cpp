// Prints the shell's generated page scripts for the browser tests:
//   page-scripts init BASE         the main window's initialisation script
//   page-scripts task JOB HEXTEXT  the task script, its text given as hex (so any bytes pass)
//   page-scripts qr TEXT           the QR code's SVG markup for TEXT

#include <cstdio>
#include <string>
#include <string_view>

#include "pelko/app/qr.hpp"
#include "pelko/app/windows.hpp"
#include "pelko/base/hex.hpp"

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  std::string script;
  if (what == "init" && argc == 3) {
    script = pelko::app::main_init_script(argv[2]);
  } else if (what == "task" && argc == 4) {
    const auto text = pelko::base::hex_decode(argv[3]);
    if (!text) return 2;
    script =
        pelko::app::page_task_script(std::stoull(argv[2]), std::string(text->begin(), text->end()));
  } else if (what == "qr" && argc == 3) {
    const auto svg = pelko::app::qr_svg(argv[2]);
    if (!svg) return 1;
    script = *svg;
  } else {
    std::fputs("usage: page-scripts init BASE | task JOB HEXTEXT | qr TEXT\n", stderr);
    return 2;
  }
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}
