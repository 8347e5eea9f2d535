/*
 * Checks the embedded pages from their compressed bytes to what is served. page_lookup is compared
 * with the page sources and the brotli tool's output and is fed damaged streams; page_hashes is
 * held against digests from openssl, and serve_page against the nonces a scripted random source
 * must lead to. expected_pages rebuilds the wanted text from the sources on disk. Tests that need
 * an outside tool are skipped without it, or fail under CI.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pelko/app/context.hpp"
#include "pelko/base/base64.hpp"
#include "pelko/base/log.hpp"
#include "pelko/base/random.hpp"
#include "test_support.hpp"

namespace pelko::app {
namespace {

namespace fs = std::filesystem;
using testing_support::run_command;
using testing_support::shell_word;

// Each page source by its embedded path, with the web application's authority put in.
std::map<std::string, std::string> expected_pages() {
  const std::string authority(kBase.substr(std::string_view("https://").size()));
  std::map<std::string, std::string> pages;
  for (const fs::path& source : testing_support::page_sources()) {
    std::string text = testing_support::read_file(source);
    // The search goes on from where the replacement starts, which ends because the authority
    // itself holds no placeholder. 12 is the length of @PELKO_HOST@.
    for (std::size_t at = text.find("@PELKO_HOST@"); at != std::string::npos;
         at = text.find("@PELKO_HOST@", at)) {
      text.replace(at, 12, authority);
    }
    pages["/" + source.filename().string()] = text;
  }
  return pages;
}

TEST(EmbeddedPages, HoldExactlyTheFourPagesAsTheirSourcesWithTheHostPutIn) {
  const AppContext context = context_build(embedded_assets());
  std::set<std::string> paths;
  for (const auto& [path, file] : context.assets.files) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{"/bar.html", "/bar.js", "/phone.html", "/phone.js"}));
  const auto pages = expected_pages();
  ASSERT_EQ(pages.size(), 4u);
  for (const auto& [path, text] : pages) {
    SCOPED_TRACE(path);
    EXPECT_EQ(page_lookup(context, path), text);
    EXPECT_EQ(text.find("@PELKO_HOST@"), std::string::npos);
  }
  // At least one page must really carry the host; otherwise the comparisons above could pass with
  // nothing replaced.
  EXPECT_NE(page_lookup(context, "/phone.js")->find(kBase.substr(8)), std::string::npos);
}

TEST(EmbeddedPages, AreBrotliStreamsTheBrotliToolReads) {
  PELKO_REQUIRE_TOOL("brotli --version");
  testing_support::TempDir dir;
  const AppContext context = context_build(embedded_assets());
  for (const auto& [path, file] : context.assets.files) {
    SCOPED_TRACE(path);
    const fs::path stream = dir.path() / (path.substr(1) + ".br");
    testing_support::write_file(
        stream, {reinterpret_cast<const char*>(file.brotli.data()), file.brotli.size()});
    EXPECT_EQ(run_command("brotli -d -c " + shell_word(stream.string())),
              page_lookup(context, path));
  }
}

TEST(EmbeddedPages, OnlyTheExactPathsFindAPage) {
  const AppContext context = context_build(embedded_assets());
  base::ScriptedRandom random(std::vector<std::uint8_t>(64, 1));
  for (const char* path : {"/index.html", "phone.html", "/PHONE.HTML", "/phone.html?x", "/", "",
                           "//phone.html", "/phone.html/", "/./phone.html", "/phone.htm"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(page_lookup(context, path));
    EXPECT_FALSE(page_hashes(context, path));
    EXPECT_FALSE(serve_page(context, path, random));
  }
  // Not one byte was drawn, so serve_page must find the page before it makes a nonce.
  EXPECT_EQ(random.remaining(), 64u);
}

TEST(EmbeddedPages, ScriptHashesAreTheOpensslDigestsOfTheEmbeddedScripts) {
  PELKO_REQUIRE_TOOL("openssl version");
  testing_support::TempDir dir;
  const AppContext context = context_build(embedded_assets());
  const std::vector<std::string>& hashes = context.assets.global_hashes;
  ASSERT_EQ(hashes.size(), 2u);
  const char* scripts[] = {"/phone.js", "/bar.js"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(scripts[i]);
    const fs::path file = dir.path() / fs::path(scripts[i]).filename();
    testing_support::write_file(file, *page_lookup(context, scripts[i]));
    // -binary hands on the raw 32 digest bytes, and -A keeps the base64 on one line with no
    // newline at its end to spoil the comparison.
    const auto digest = run_command("openssl dgst -sha256 -binary " + shell_word(file.string()) +
                                    " | openssl base64 -A");
    ASSERT_TRUE(digest);
    EXPECT_EQ(hashes[i], "'sha256-" + *digest + "'");
    // The opening quote and sha256- take 8 characters, the base64 of 32 bytes takes 44 and the
    // closing quote 1, which makes 53.
    EXPECT_EQ(hashes[i].size(), 53u);
  }
  for (const char* page : {"/phone.html", "/bar.html"}) {
    ASSERT_TRUE(context.assets.page_hashes.contains(page));
    // The page has an entry of its own, but an empty one, so page_hashes gives just the global
    // hashes.
    EXPECT_TRUE(context.assets.page_hashes.at(page).empty());
    EXPECT_EQ(page_hashes(context, page), hashes);
  }
}

TEST(ServePage, PutsOneFreshNonceInEveryPlaceholderAndInThePolicy) {
  const AppContext context = context_build(embedded_assets());
  // resize fills only the new bytes, giving three blocks of 16: A5 for the first nonce, 3C for the
  // second and zeros left over for the script request.
  std::vector<std::uint8_t> bytes(16, 0xA5);
  bytes.resize(32, 0x3C);
  bytes.resize(48, 0x00);
  base::ScriptedRandom random(bytes);
  const std::string first_nonce = base::base64_encode(std::span(bytes).first(16));
  const std::string second_nonce = base::base64_encode(std::span(bytes).subspan(16, 16));
  const std::string source = *page_lookup(context, "/phone.html");
  const auto placeholders = [](const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  };
  // Without this, a source with no placeholder would satisfy the count comparison below with 0 and
  // 0.
  ASSERT_GT(placeholders(source, "__PELKO_STYLE_NONCE__"), 0u);

  const auto first = serve_page(context, "/phone.html", random);
  const auto second = serve_page(context, "/phone.html", random);
  ASSERT_TRUE(first && second);
  for (const auto& [served, nonce] : {std::pair{*first, first_nonce}, {*second, second_nonce}}) {
    EXPECT_EQ(served.body.find("__PELKO_STYLE_NONCE__"), std::string::npos);
    EXPECT_EQ(placeholders(served.body, "nonce=\"" + nonce + "\""),
              placeholders(source, "nonce=\"__PELKO_STYLE_NONCE__\""));
    // The nonce joins style-src, and script-src comes last with the hashes in their global order.
    EXPECT_EQ(served.policy,
              fmt::format("default-src 'self'; img-src 'self' data:; style-src 'self' "
                          "'unsafe-inline' 'nonce-{}'; connect-src ipc: http://ipc.localhost; "
                          "script-src 'self' {} {}",
                          nonce, context.assets.global_hashes[0], context.assets.global_hashes[1]));
  }
  EXPECT_NE(first->body, second->body);

  const auto script = serve_page(context, "/bar.js", random);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, page_lookup(context, "/bar.js"));
  EXPECT_TRUE(script->policy.ends_with("; script-src 'self' " + context.assets.global_hashes[0] +
                                       " " + context.assets.global_hashes[1]));
}

// Cut-short and damaged streams, and streams of another length, give no page.
TEST(EmbeddedPages, ADamagedStreamGivesNoPage) {
  base::LogCapture log;
  AppContext context = context_build(embedded_assets());
  // Copied, since the map entry it comes from is overwritten below while its size is still needed.
  const EmbeddedFile real = context.assets.files.at("/phone.html");
  const std::vector<std::uint8_t> stream(real.brotli.begin(), real.brotli.end());
  // Every proper prefix, from no bytes to one short of the whole stream, with the true size still
  // claimed.
  for (std::size_t length = 0; length < stream.size(); ++length) {
    context.assets.files["/phone.html"] = {std::span(stream).first(length), real.size};
    EXPECT_FALSE(page_lookup(context, "/phone.html")) << length;
  }
  // The stream is whole here and only the claimed size is off by one, first too small, then too
  // large.
  context.assets.files["/phone.html"] = {stream, real.size - 1};
  EXPECT_FALSE(page_lookup(context, "/phone.html"));
  context.assets.files["/phone.html"] = {stream, real.size + 1};
  EXPECT_FALSE(page_lookup(context, "/phone.html"));
  // The fixed seed makes a failure repeat.
  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    std::vector<std::uint8_t> noise(rng() % 64);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(rng());
    context.assets.files["/phone.html"] = {noise, rng() % 4096};
    const auto page = page_lookup(context, "/phone.html");
    // Noise of 0 to 63 bytes may by chance be a valid stream, so a page is allowed, but only with
    // the claimed size.
    if (page) {
      EXPECT_EQ(page->size(), context.assets.files["/phone.html"].size);
    }
  }
}

// Random paths and every cut-short embedded path find nothing.
TEST(EmbeddedPages, RandomAndTruncatedPathsFindNothing) {
  const AppContext context = context_build(embedded_assets());
  std::vector<std::string> paths;
  for (const auto& [path, file] : context.assets.files) {
    for (std::size_t length = 0; length < path.size(); ++length)
      paths.push_back(path.substr(0, length));
    // An added NUL makes the string one longer; a lookup that stopped at the NUL would wrongly
    // find the page.
    paths.push_back(path + '\0');
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    // Every third path starts with a slash. Even rounds add any bytes; odd ones draw from 15
    // characters that can spell /phone.js, to come near real paths.
    std::string path = i % 3 == 0 ? "/" : "";
    const std::size_t length = rng() % 16;
    for (std::size_t j = 0; j < length; ++j) {
      path += static_cast<char>(i % 2 == 0 ? rng() % 256 : "/.abehjlnopst?%"[rng() % 15]);
    }
    // Chance may hit a real path, which is rightly found, so it is left out.
    if (!context.assets.files.contains(path)) paths.push_back(std::move(path));
  }
  for (const std::string& path : paths) {
    ASSERT_FALSE(page_lookup(context, path)) << path;
    ASSERT_FALSE(page_hashes(context, path)) << path;
  }
}

}  // namespace
}  // namespace pelko::app
