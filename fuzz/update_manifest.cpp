// The update manifest as the downloads address serves it, and the version order.
// The input's first line is signed with a key of this target's own, so that the fields are
// reached: such a manifest passes exactly when the line is its own trimmed self and its four
// fields keep their rules (checked here by a reader of this target's own), passes again with
// white space around its parts and when written back from what was read, and fails under any
// other key. The input as it is never passes: nobody here holds the key it would need.
// Versions: the order is reflexive, antisymmetric, and a version with ".0" appended is greater.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "pelko/base/base64.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/core/update.hpp"
#include "update_signer.hpp"

namespace {

using namespace pelko;

// Optional "+", then one or more digits whose value is at most `max`.
bool number_at_most(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == separator) {
      out.push_back(text.substr(from, at - from));
      from = at + 1;
    }
  }
  return out;
}

// "pelko-update VERSION SIZE SHA256": three numbers of 32 bits, a size of at most 200 MiB and
// 64 bytes, separated by single spaces.
bool fields_keep_their_rules(std::string_view line) {
  const auto fields = pieces(line, ' ');
  if (fields.size() != 4 || fields[0] != "pelko-update") return false;
  const auto parts = pieces(fields[1], '.');
  if (parts.size() != 3) return false;
  for (const std::string_view part : parts) {
    if (!number_at_most(part, 0xFFFF'FFFF)) return false;
  }
  return number_at_most(fields[2], 200ull << 20) && fields[3].size() == 64;
}

const core::testing::UpdateSigner& signer() {
  static const core::testing::UpdateSigner one;
  return one;
}

const core::testing::UpdateSigner& stranger() {
  static const core::testing::UpdateSigner one;
  return one;
}

std::string signature_of(std::string_view line) {
  return base::base64_encode(signer().sign_rs(core::testing::sha256_of(line)));
}

void check_versions(std::string_view text) {
  const std::string_view a = text.substr(0, text.size() / 2);
  const std::string_view b = text.substr(text.size() / 2);
  PELKO_FUZZ_CHECK(core::update_version_compare(a, a) == std::strong_ordering::equal);
  const std::strong_ordering ab = core::update_version_compare(a, b);
  const std::strong_ordering ba = core::update_version_compare(b, a);
  PELKO_FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  PELKO_FUZZ_CHECK(core::update_version_compare(a, std::string(a) + ".0") ==
                   std::strong_ordering::less);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_versions(text);
  // The reader is handed UTF-8 only.
  if (!base::utf8_valid(text)) return 0;
  const core::UpdateKey key = signer().public_key();
  PELKO_FUZZ_CHECK(!core::update_manifest_check(text, key).has_value());

  const std::string_view line = text.substr(0, text.find('\n'));
  const std::string signature = signature_of(line);
  const std::string signed_text = std::string(line) + "\n" + signature + "\n";
  const auto manifest = core::update_manifest_check(signed_text, key);
  const bool trimmed = base::utf8_trim(line) == line;
  PELKO_FUZZ_CHECK(manifest.has_value() == (trimmed && fields_keep_their_rules(line)));
  if (!manifest) return 0;

  const auto fields = pieces(line, ' ');
  PELKO_FUZZ_CHECK(manifest->version == fields[1] && manifest->sha256 == fields[3]);
  PELKO_FUZZ_CHECK(manifest->size <= 200ull << 20);
  const std::string spaced = " \r\n" + std::string(line) + " \r\n\t" + signature + "\n\n";
  PELKO_FUZZ_CHECK(core::update_manifest_check(spaced, key) == manifest);
  PELKO_FUZZ_CHECK(!core::update_manifest_check(signed_text, stranger().public_key()));

  const std::string written = "pelko-update " + manifest->version + " " +
                              std::to_string(manifest->size) + " " + manifest->sha256;
  PELKO_FUZZ_CHECK(core::update_manifest_check(signer().manifest(written), key) == manifest);
  return 0;
}
