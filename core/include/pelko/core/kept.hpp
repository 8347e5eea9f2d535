#pragma once

// What the PC keeps across runs: its own id and the phones paired with it, in one file
// protected for the current user.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/base/random.hpp"
#include "pelko/core/ids.hpp"
#include "pelko/core/phone.hpp"
#include "pelko/os/protect.hpp"

namespace pelko::core {

struct Kept {
  PcId pc{};
  // In the order they were paired.
  std::vector<Phone> phones;
  bool operator==(const Kept&) const = default;
};

// A saved-phones file larger than this is not read (it holds thousands of phones' worth).
inline constexpr std::size_t kKeptMaxFileBytes = std::size_t{16} << 20;

// {"pc":[...8...],"phones":[phone,...]} with no white space.
std::string kept_write(const Kept& kept);

// One JSON value, then only space, tab, line feed or carriage return; nesting at most 128 deep.
// Either an object with "pc" and "phones" each exactly once in any order (other members read
// and dropped) or the array [pc, phones]; "pc" is 8 integers 0..255 and every element of
// "phones" must read as a Phone. Nothing on any other text.
std::optional<Kept> kept_read(std::string_view text);

// The record saved at `path`, or, when it is missing, unreadable, foreign or damaged, a new one
// with a random `pc` and no phones. Reports nothing and leaves the file as it is.
Kept kept_load(const std::filesystem::path& path, const os::DataProtector& protector,
               base::Random& random);

// Protects the record and puts it at `path`: written whole, owner-only, to the sibling with the
// extension "part", then renamed over `path`; folders it makes are owner-only. The error is the
// text of the step that failed; the file at `path` is then as it was.
std::expected<void, std::string> kept_save(const std::filesystem::path& path, const Kept& kept,
                                           const os::DataProtector& protector);

// Makes `phones` the record's phone list and saves it. A failure is written to standard error
// as one line, "could not save paired phones: " and the error; the caller carries on.
void save_phones(const std::filesystem::path& path, Kept& kept, std::span<const Phone> phones,
                 const os::DataProtector& protector);

}  // namespace pelko::core
