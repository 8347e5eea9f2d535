/*
 * Keeps the Find mode in memory and in a small text file. Loading reads the file once and makes
 * the shared state, which then answers the getters without touching the file. Saving changes the
 * state first and the file second. Both directions use the words of find_mode_text, so what is
 * saved can be read back.
 */
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "pelko/base/utf8.hpp"
#include "pelko/core/look.hpp"
#include "pelko/os/files.hpp"

// The Find mode and its file "find.txt", apart from the finds themselves.
namespace pelko::core {
namespace {

// "find.txt" holds one word; anything longer is not a mode file and counts as unreadable.
constexpr std::size_t kModeFileMaxBytes = 4096;

}  // namespace

std::string_view find_mode_text(FindMode mode) {
  switch (mode) {
    case FindMode::light:
      return "light";
    case FindMode::accurate:
      return "accurate";
    case FindMode::automatic:
      break;
  }
  // Automatic shares this return with a value outside the enum.
  return "auto";
}

std::optional<FindMode> find_mode_parse(std::string_view text) {
  const std::string_view word = base::utf8_trim(text);
  // A new mode must be added to this list as well, or its saved word would load as automatic. The
  // match is exact: "Light" gives nullopt.
  for (const FindMode mode : {FindMode::automatic, FindMode::light, FindMode::accurate}) {
    if (word == find_mode_text(mode)) return mode;
  }
  return std::nullopt;
}

std::shared_ptr<LookState> find_mode_load(std::filesystem::path server_folder,
                                          std::filesystem::path weights_path,
                                          std::filesystem::path projector_path,
                                          std::filesystem::path mode_file) {
  // Stays automatic when the file can't be read, isn't valid UTF-8 or holds an unknown word.
  FindMode mode = FindMode::automatic;
  if (const auto bytes = os::read_file(mode_file, kModeFileMaxBytes)) {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (base::utf8_valid(text)) mode = find_mode_parse(text).value_or(FindMode::automatic);
  }
  return std::make_shared<LookState>(std::move(server_folder), std::move(weights_path),
                                     std::move(projector_path), std::move(mode_file), mode);
}

FindMode find_mode_get(const LookState& state) { return state.mode.get(); }

FindWay find_last_way(const LookState& state) { return state.last_way.get(); }

void find_mode_save(LookState& state, FindMode mode) {
  // The new mode counts from here on, even if the save below fails, which is only reported on
  // stderr.
  state.mode.set(mode);
  const std::string_view text = find_mode_text(mode);
  const auto bytes = std::as_bytes(std::span(text));
  const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size());
  // The word goes to "find.part" first and then replaces "find.txt", so a failed write leaves the
  // old setting in place.
  std::filesystem::path part = state.mode_file;
  part.replace_extension("part");
  auto saved = os::write_private_file(part, content);
  if (saved) saved = os::replace_file(part, state.mode_file);
  if (!saved) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    std::fputs(fmt::format("could not save the Find setting: {}\n", saved.error()).c_str(), stderr);
  }
}

}  // namespace pelko::core
