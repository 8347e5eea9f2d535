#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

// The pages and the icon built into the program. The build generates their definitions from
// app/pages/ and app/context/icons/; nothing here is read from disk at run time.
namespace pelko::app {

// One page file: a brotli stream that decompresses to exactly `size` bytes.
struct EmbeddedFile {
  std::span<const std::uint8_t> brotli;
  std::size_t size;
};

// The embedded page table.
struct EmbeddedAssets {
  // By path ("/phone.html"), looked up exactly.
  std::map<std::string, EmbeddedFile, std::less<>> files;
  // Policy source expressions ('sha256-...') of the script files, for every page.
  std::vector<std::string> global_hashes;
  // Per HTML page: the hashes of its inline scripts.
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
};

// The table of this build's pages; the same object on every call.
const EmbeddedAssets& embedded_assets();

// The program's icon: a 32 x 32 PNG.
std::span<const std::uint8_t> embedded_icon();

}  // namespace pelko::app
