#include "pelko/app/qr.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pelko/base/base64.hpp"
#include "pelko/base/random.hpp"

namespace pelko::app {
namespace {

namespace fs = std::filesystem;

bool tools_required() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

// Runs a command line of fixed programs and file names made here, and gives its standard output.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// What zbarimg reads from the SVG rendered by rsvg-convert.
std::optional<std::string> read_back(const std::string& svg) {
  char folder_template[] = "/tmp/pelko-qr-XXXXXX";
  if (!mkdtemp(folder_template)) return std::nullopt;
  const fs::path folder = folder_template;
  std::ofstream(folder / "code.svg") << svg;
  auto text = run("rsvg-convert -o " + (folder / "code.png").string() + " " +
                  (folder / "code.svg").string() + " 2>/dev/null && zbarimg --quiet --raw " +
                  (folder / "code.png").string() + " 2>/dev/null");
  fs::remove_all(folder);
  // zbarimg ends its output with a line break of its own.
  if (text && text->ends_with('\n')) text->pop_back();
  return text;
}

bool have_tools() { return run("command -v rsvg-convert && command -v zbarimg").has_value(); }

#define PELKO_NEED_TOOLS()                                                         \
  do {                                                                             \
    if (!have_tools()) {                                                           \
      if (tools_required()) GTEST_FAIL() << "rsvg-convert and zbarimg are needed"; \
      GTEST_SKIP() << "rsvg-convert or zbarimg missing";                           \
    }                                                                              \
  } while (0)

std::string pairing_link() {
  std::vector<std::uint8_t> code(48);
  base::system_random().fill(code);
  return "https://pelko.invalid/remote#" + base::base64url_encode(code);
}

TEST(QrSvg, APairingLinkComesBackByteForByte) {
  PELKO_NEED_TOOLS();
  for (int i = 0; i < 5; ++i) {
    const std::string link = pairing_link();
    ASSERT_EQ(link.size(), std::string("https://pelko.invalid/remote#").size() + 64);
    const auto svg = qr_svg(link);
    ASSERT_TRUE(svg.has_value());
    EXPECT_EQ(read_back(*svg), link);
  }
}

// The SVG's fixed form with its size filled in, and whether the path data holds only path
// commands and numbers.
bool has_fixed_form(const std::string& svg) {
  const std::size_t width = svg.find("width=\"");
  if (width == std::string::npos) return false;
  const std::string size = svg.substr(width + 7, svg.find('"', width + 7) - width - 7);
  const std::string head =
      "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
      size + "\" height=\"" + size + "\" viewBox=\"0 0 " + size + " " + size +
      "\" shape-rendering=\"crispEdges\">\n<rect width=\"" + size + "\" height=\"" + size +
      "\" fill=\"#fff\"/>\n<path fill=\"#000\" d=\"";
  const std::string tail = "\"/>\n</svg>\n";
  if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos) return false;
  if (!svg.starts_with(head) || !svg.ends_with(tail)) return false;
  const std::string d = svg.substr(head.size(), svg.size() - head.size() - tail.size());
  return !d.empty() && d.find_first_not_of("0123456789 Mhvz-") == std::string::npos;
}

TEST(QrSvg, HoldsOnlyFixedNamesAndNumbers) {
  const std::string hostile = "\"<&]]></svg><script>alert(1)</script>";
  const auto svg = qr_svg(hostile);
  ASSERT_TRUE(svg.has_value());
  EXPECT_TRUE(has_fixed_form(*svg)) << *svg;
  for (const char* piece : {"script", "alert", "]]>", "&"}) {
    EXPECT_EQ(svg->find(piece), std::string::npos) << piece;
  }
}

TEST(QrSvg, SizesFollowTheModuleCount) {
  struct Case {
    std::size_t letters;  // lower-case letters, encoded as bytes
    const char* size;
  };
  // 14 bytes is the last to fit version 1-M (21 modules), 2331 the last of version 40-M (177).
  const Case cases[] = {{14, "261"}, {2331, "370"}};
  for (const Case& c : cases) {
    const auto svg = qr_svg(std::string(c.letters, 'a'));
    ASSERT_TRUE(svg.has_value()) << c.letters;
    EXPECT_NE(svg->find(std::string("width=\"") + c.size + "\""), std::string::npos) << c.letters;
  }
  EXPECT_FALSE(qr_svg(std::string(2332, 'a')).has_value()) << "beyond the largest code";
  EXPECT_FALSE(qr_svg(std::string("a\0b", 3)).has_value()) << "a NUL byte";
}

TEST(QrSvg, ALongTextStillReadsBack) {
  PELKO_NEED_TOOLS();
  const std::string text(2331, 'a');
  const auto svg = qr_svg(text);
  ASSERT_TRUE(svg.has_value());
  EXPECT_EQ(read_back(*svg), text);
}

}  // namespace
}  // namespace pelko::app
