// The Find mode file "find.txt" as it may be found on disk, read by the loader.
// Beyond not crashing: a mode other than auto comes only from a file of at most 4096 bytes of
// UTF-8 whose text, trimmed, is that mode's own text; the same text with more white space around
// it names the same; a file over the cap reads as auto; the loader keeps the paths and writes
// nothing. Once per run, over the file the input left: the mode saved is the mode loaded next.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "check.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/core/look.hpp"

namespace {

using namespace pelko;

constexpr std::size_t kCap = 4096;

core::FindMode load(const std::filesystem::path& file) {
  const auto state = core::find_mode_load("server", "weights", "projector", file);
  PELKO_FUZZ_CHECK(state->server_folder == "server" && state->weights_path == "weights" &&
                   state->projector_path == "projector" && state->mode_file == file);
  PELKO_FUZZ_CHECK(core::find_last_way(*state) == core::FindWay::none);
  return core::find_mode_get(*state);
}

std::string content_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void check_saves(const std::filesystem::path& file) {
  for (const core::FindMode saved :
       {core::FindMode::light, core::FindMode::accurate, core::FindMode::automatic}) {
    const auto state = core::find_mode_load("s", "w", "p", file);
    core::find_mode_save(*state, saved);
    PELKO_FUZZ_CHECK(core::find_mode_get(*state) == saved);
    PELKO_FUZZ_CHECK(content_of(file) == core::find_mode_text(saved));
    PELKO_FUZZ_CHECK(load(file) == saved);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = fuzz::scratch_file("find.txt", {data, size});
  const core::FindMode mode = load(file);
  PELKO_FUZZ_CHECK(content_of(file) == text);
  if (mode != core::FindMode::automatic) {
    PELKO_FUZZ_CHECK(size <= kCap && base::utf8_valid(text));
    PELKO_FUZZ_CHECK(base::utf8_trim(text) == core::find_mode_text(mode));
  }
  if (size <= kCap && base::utf8_valid(text)) {
    PELKO_FUZZ_CHECK(core::find_mode_parse(text).value_or(core::FindMode::automatic) == mode);
    const std::string spaced = "\t \u00A0" + std::string(text) + "\r\n\u3000";
    PELKO_FUZZ_CHECK(core::find_mode_parse(spaced) == core::find_mode_parse(text));
  }

  std::string over(text);
  over.resize(kCap + 1, ' ');
  PELKO_FUZZ_CHECK(load(fuzz::scratch_file("find.txt", bytes_of(over))) ==
                   core::FindMode::automatic);

  static const bool saves_checked = (check_saves(file), true);
  (void)saves_checked;
  return 0;
}
