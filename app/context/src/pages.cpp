/*
 * Turns an embedded page into what is sent to the window: its decompressed body and a matching
 * content security policy. serve_page takes the body from page_lookup, puts one new nonce into
 * both body and policy, and appends the hashes from page_hashes. The context is only read, so the
 * random source is the only state that a call changes.
 */
#include <brotli/decode.h>

#include "pelko/app/context.hpp"
#include "pelko/base/base64.hpp"
#include "pelko/base/log.hpp"

namespace pelko::app {
namespace {

constexpr std::size_t kNonceBytes = 16;

// The policy with `source` added at the end of its style-src directive.
std::string add_style_source(std::string policy, std::string_view source) {
  // The trailing space keeps a name such as style-src-elem from matching. In kPolicy the source
  // lands just before the semicolon that follows 'unsafe-inline'.
  const std::size_t directive = policy.find("style-src ");
  if (directive == std::string::npos) return policy + "; style-src " + std::string(source);
  const std::size_t end = policy.find(';', directive);
  policy.insert(end == std::string::npos ? policy.size() : end, " " + std::string(source));
  return policy;
}

}  // namespace

std::optional<std::string> page_lookup(const AppContext& context, std::string_view path) {
  const auto found = context.assets.files.find(path);
  if (found == context.assets.files.end()) return std::nullopt;
  const EmbeddedFile& file = found->second;
  std::string bytes(file.size, '\0');
  // Goes in as the room available and comes back as the bytes written. A stream that is too long
  // fails to decode; one that is too short succeeds and is caught by the size comparison.
  std::size_t decoded = bytes.size();
  const auto result = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    base::logger("app::context")->error("the embedded page {} does not decompress", path);
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::vector<std::string>> page_hashes(const AppContext& context,
                                                    std::string_view path) {
  if (!context.assets.files.contains(path)) return std::nullopt;
  std::vector<std::string> hashes = context.assets.global_hashes;
  if (const auto own = context.assets.page_hashes.find(path);
      own != context.assets.page_hashes.end()) {
    hashes.insert(hashes.end(), own->second.begin(), own->second.end());
  }
  return hashes;
}

std::optional<ServedPage> serve_page(const AppContext& context, std::string_view path,
                                     base::Random& random) {
  auto body = page_lookup(context, path);
  if (!body) return std::nullopt;
  std::array<std::uint8_t, kNonceBytes> nonce_bytes;
  random.fill(nonce_bytes);
  const std::string nonce = base::base64_encode(nonce_bytes);

  // Replaces the placeholder anywhere in the body, not just in style elements. A script file must
  // not contain it, because its hash was taken at build time, before this replacement.
  for (std::size_t at = body->find(kStyleNoncePlaceholder); at != std::string::npos;
       at = body->find(kStyleNoncePlaceholder, at + nonce.size())) {
    body->replace(at, kStyleNoncePlaceholder.size(), nonce);
  }
  std::string policy = add_style_source(context.policy, "'nonce-" + nonce + "'");
  // The context's policy must not have a script-src of its own: browsers keep the first of two
  // directives with the same name and would ignore this one.
  policy += "; script-src 'self'";
  const auto hashes = page_hashes(context, path);
  // `hashes` has a value here, since page_lookup already found the same path in the same table.
  for (const std::string& hash : *hashes) policy += " " + hash;
  return ServedPage{.body = std::move(*body), .policy = std::move(policy)};
}

}  // namespace pelko::app
