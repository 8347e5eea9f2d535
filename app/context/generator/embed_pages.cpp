// Build step: turns the page sources and the icon into a C++ source that defines
// embedded_assets() and embedded_icon(). Each page gets the web application's authority in place
// of @PELKO_HOST@ and is stored as a brotli stream; each script's SHA-256 becomes a policy hash.
//
//   pelko-embed-pages OUTPUT.cpp BASE ICON.png PAGE...
//
// A page is embedded under "/" + its file name; the scripts' hashes keep the order of the
// arguments.
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelko/base/base64.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHostPlaceholder = "@PELKO_HOST@";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again without end. `from` must not be empty: it would be found at every position and the loop
// would not stop.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::uint8_t> brotli(std::string_view bytes) {
  // BrotliEncoderMaxCompressedSize gives 0 when the bound overflows, and the empty test below
  // turns that into the same exception as a failed compression. `size` goes in as the room in
  // `out` and comes back as the bytes written, so the final resize cuts off the rest.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  std::size_t size = out.size();
  if (out.empty() || !BrotliEncoderCompress(
                         BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                         reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Gives the quoted form that a content security policy expects for a hash source. The hash holds
// only for the exact bytes served, so the caller passes the script after the host replacement.
std::string script_hash(std::string_view bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + pelko::base::base64_encode(digest) + "'";
}

void write_bytes(std::ostream& out, std::string_view name, std::span<const std::uint8_t> bytes) {
  out << "constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The cast makes a number of the byte; a bare uint8_t would be printed as a character. Bytes
    // 0, 16, 32 and so on start a new line.
    out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ",";
  }
  out << "\n};\n";
}

// The name goes unescaped into C++ string literals and becomes the page's path, so quotes,
// backslashes and spaces must not get through. The unsigned char cast is needed because isalnum is
// undefined for negative values other than EOF.
bool plain_name(const std::string& name) {
  return !name.empty() && name.front() != '.' && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

void generate(const fs::path& output, std::string_view base, const fs::path& icon,
              std::span<char*> pages) {
  constexpr std::string_view kHttps = "https://";
  if (!base.starts_with(kHttps) || base.size() == kHttps.size() ||
      base.find('/', kHttps.size()) != std::string_view::npos) {
    throw std::runtime_error("the base is not https://host[:port]");
  }
  const std::string_view authority = base.substr(kHttps.size());

  std::ostringstream out;
  out << "// Generated from the page sources by pelko-embed-pages; edit the sources instead.\n"
         "#include <cstdint>\n\n#include \"pelko/app/embedded.hpp\"\n\n"
         "namespace pelko::app {\nnamespace {\n\n";
  // One page can add to several tables, so their rows gather in separate streams while the byte
  // arrays go straight to `out`, ahead of the tables that refer to them.
  std::ostringstream files, global_hashes, page_hashes;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const fs::path source = pages[i];
    const std::string name = source.filename().string();
    if (!plain_name(name)) throw std::runtime_error("unusable page name " + name);
    const std::string bytes = replace_all(read_file(source), kHostPlaceholder, authority);
    // Numbered, because a file name such as a-b.js is not a C++ identifier.
    const std::string array = "kPage" + std::to_string(i);
    write_bytes(out, array, brotli(bytes));
    // Records the size after the host replacement but before compression; page_lookup allocates
    // that many bytes and rejects a stream that yields another count.
    files << "        {\"/" << name << "\", {" << array << ", " << bytes.size() << "}},\n";
    if (name.ends_with(".js")) global_hashes << "        \"" << script_hash(bytes) << "\",\n";
    // An HTML page is entered with no hashes of its own, so page_hashes later returns just the
    // global ones for it.
    if (name.ends_with(".html")) page_hashes << "        {\"/" << name << "\", {}},\n";
  }
  const std::string icon_bytes = read_file(icon);
  write_bytes(out, "kIcon",
              {reinterpret_cast<const std::uint8_t*>(icon_bytes.data()), icon_bytes.size()});
  // The members must be written in the order in which EmbeddedAssets declares them, as designated
  // initializers require.
  out << "\n}  // namespace\n\n"
         "const EmbeddedAssets& embedded_assets() {\n"
         "  static const EmbeddedAssets assets{\n"
         "    .files = {\n"
      << files.str()
      << "    },\n"
         "    .global_hashes = {\n"
      << global_hashes.str()
      << "    },\n"
         "    .page_hashes = {\n"
      << page_hashes.str()
      << "    },\n"
         "  };\n  return assets;\n}\n\n"
         "std::span<const std::uint8_t> embedded_icon() { return kIcon; }\n\n"
         "}  // namespace pelko::app\n";

  // Written beside and renamed, so a failed step never leaves a half source for the next build.
  const fs::path part = output.string() + ".part";
  {
    // The inner block closes the stream before the rename, and the flush check reports a write
    // error while `output` is still untouched.
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) throw std::runtime_error("cannot write " + part.string());
  }
  fs::rename(part, output);
}

}  // namespace

int main(int argc, char** argv) {
  // Four arguments after the program name mean at least one page. Exit code 2 stands for wrong
  // usage, 1 for a failed generation.
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp BASE ICON.png PAGE...\n", argv[0]);
    return 2;
  }
  try {
    generate(argv[1], argv[2], argv[3], std::span<char*>(argv + 4, argv + argc));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pelko-embed-pages: %s\n", error.what());
    return 1;
  }
  return 0;
}
