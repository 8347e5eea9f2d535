/*
 * The tests seal small texts with KeyFileProtector and open them again, checking both the bytes of
 * the blob and the key file left on disk. The first protect call makes that key file, and later
 * calls and other protectors on the same path share it. Several tests pass in their own source of
 * random bytes, which fixes the key and nonce, runs dry, or puts a rival key in place halfway
 * through a call. open_by_hand decrypts without the protector, so an error that protect and
 * unprotect have in common still shows. The last tests cover the factory that keeps its key in a
 * data folder, and the fake that binds blobs to an account name.
 */
#include "pelko/os/protect.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linux/key_file_protector.hpp"
#include "pelko/base/random.hpp"
#include "pelko/os/fakes/fake_data_protector.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::os {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The values rise by one from first and wrap after 255, so counting(3, 254) gives 254, 255, 0.
Bytes counting(std::size_t size, std::uint8_t first) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// A directory iterator gives entries in no set order, so the names are sorted before tests compare
// them with a fixed list. Every entry is listed, which is how a leftover temporary file would show
// up.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Opens a blob with OpenSSL directly: the format is the tag, the nonce, the ciphertext and the
// GCM tag, with the format tag as additional data.
std::optional<Bytes> open_by_hand(const Bytes& key, const Bytes& blob) {
  constexpr std::size_t kHeader = 4 + 12;
  // This has to come before the subtraction below, which is unsigned and would wrap to a huge size
  // on a short blob. A blob of exactly 32 bytes passes and holds an empty text.
  if (blob.size() < kHeader + 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // What remains after the header and the GCM tag is the text: a 35-byte blob gives 35 - 16 - 16 =
  // 3 bytes.
  Bytes plain(blob.size() - kHeader - 16);
  Bytes tag(blob.end() - 16, blob.end());
  int length = 0;
  // The order matters to GCM: key and nonce first, then the additional data (the null output
  // pointer marks it as such), then the ciphertext, and the expected tag before the final call.
  // Only that final call tells whether the tag matches.
  const bool opened =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + 4) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, blob.data(), 4) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, blob.data() + kHeader,
                        static_cast<int>(plain.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &length) == 1;
  // The buffer may already hold decrypted bytes when the tag turns out wrong, so they are dropped
  // rather than returned.
  if (!opened) return std::nullopt;
  return plain;
}

class KeyFileProtectorTest : public ::testing::Test {
 protected:
  // This must stay declared before key_path_, which is built from it, because members are
  // initialised in the order of declaration. GoogleTest makes a new fixture object for each test.
  TempFolder temp_;
  fs::path key_path_ = temp_ / "protect.key";
};

TEST_F(KeyFileProtectorTest, SealsUnderTheKeyItMakesInTheDocumentedForm) {
  const Bytes key = counting(32, 1);
  const Bytes nonce = counting(12, 100);
  // The script is used up in order: 32 bytes for the key, then 12 for the nonce. A protector that
  // drew the nonce first would fail the key and nonce checks below.
  base::ScriptedRandom random(key);
  random.add(nonce);
  const KeyFileProtector protector(key_path_, random);
  const Bytes plain = bytes_of(R"({"pc":[1,2,3,4,5,6,7,8],"phones":[]})");

  const auto blob = protector.protect(plain);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(file_bytes(key_path_), key);
  // The text is 36 bytes long, so the blob is 4 + 12 + 36 + 16 = 68.
  ASSERT_EQ(blob->size(), 4 + 12 + plain.size() + 16);
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "PKF1");
  EXPECT_EQ(Bytes(blob->begin() + 4, blob->begin() + 16), nonce);
  EXPECT_EQ(open_by_hand(key, *blob), plain);
  // Getting the end iterator back means that the first five bytes of the text appear nowhere in
  // the blob.
  EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.begin() + 5), blob->end());
  EXPECT_EQ(protector.unprotect(*blob), plain);
  // Exactly 44 bytes were drawn, so neither a second key nor a spare nonce was made, and unprotect
  // drew nothing.
  EXPECT_EQ(random.remaining(), 0u);
}

TEST_F(KeyFileProtectorTest, RoundTripsAnySizeWithAFreshNonceEachTime) {
  const KeyFileProtector protector(key_path_);
  // The sizes cover the empty text, both sides of the 16-byte AES block, and a long text.
  for (std::size_t size : {0, 1, 15, 16, 17, 100000}) {
    const Bytes plain = counting(size, 7);
    const auto first = protector.protect(plain);
    const auto second = protector.protect(plain);
    ASSERT_TRUE(first && second) << size;
    // Sealing the same text twice must differ even at size 0, since the nonce is itself part of
    // the blob.
    EXPECT_NE(*first, *second) << size;
    EXPECT_EQ(protector.unprotect(*first), plain) << size;
    EXPECT_EQ(protector.unprotect(*second), plain) << size;
  }
}

TEST_F(KeyFileProtectorTest, MakesTheKeyOwnerOnlyInOwnerOnlyFoldersAndKeepsIt) {
  // Neither folder exists yet, so protect has to make both levels, and the mode of each is
  // checked.
  const fs::path key_path = temp_ / "made/here/protect.key";
  const KeyFileProtector protector(key_path);
  const auto first = protector.protect(bytes_of("one"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(file_mode(key_path), 0600u);
  EXPECT_EQ(file_mode(temp_ / "made"), 0700u);
  EXPECT_EQ(file_mode(temp_ / "made/here"), 0700u);
  EXPECT_EQ(names_in(temp_ / "made/here"), std::vector<std::string>{"protect.key"});

  // Later calls must reuse the stored key, because a new one would leave earlier blobs impossible
  // to open.
  const Bytes key = file_bytes(key_path);
  ASSERT_TRUE(protector.protect(bytes_of("two")));
  EXPECT_EQ(file_bytes(key_path), key);
  // A second protector on the same key opens what the first sealed.
  EXPECT_EQ(KeyFileProtector(key_path).unprotect(*first), bytes_of("one"));
}

TEST_F(KeyFileProtectorTest, UnprotectCreatesNothing) {
  const KeyFileProtector maker(temp_ / "other/protect.key");
  // The blob is a good one from another key, so the refusal below comes with a well-formed input
  // and a key file that doesn't exist.
  const auto blob = maker.protect(bytes_of("secret"));
  ASSERT_TRUE(blob);
  const KeyFileProtector reader(temp_ / "absent/protect.key");
  EXPECT_EQ(reader.unprotect(*blob), std::nullopt);
  EXPECT_FALSE(fs::exists(temp_ / "absent"));
}

TEST_F(KeyFileProtectorTest, ABlobOpensOnlyUnderItsOwnKey) {
  const KeyFileProtector mine(temp_ / "mine/protect.key");
  const KeyFileProtector theirs(temp_ / "theirs/protect.key");
  const auto blob = theirs.protect(bytes_of("secret"));
  // Sealing with mine first gives it a key file. Without that, the refusal below would only show a
  // missing key, not a wrong one.
  ASSERT_TRUE(blob && mine.protect(bytes_of("x")));
  EXPECT_EQ(mine.unprotect(*blob), std::nullopt);
  EXPECT_EQ(theirs.unprotect(*blob), bytes_of("secret"));
}

TEST_F(KeyFileProtectorTest, AKeyOfTheWrongSizeCountsAsNoneAndIsReplaced) {
  // An empty file, and one byte either side of the valid 32.
  for (std::size_t size : {0, 31, 33}) {
    // The round before left a good key, so it is removed to make each round seal under a new one.
    // In the first round there is nothing to remove, which fs::remove doesn't treat as an error.
    fs::remove(key_path_);
    const KeyFileProtector protector(key_path_);
    const auto old_blob = protector.protect(bytes_of("old"));
    ASSERT_TRUE(old_blob);
    put_file(key_path_, counting(size, 0));
    // The looser mode makes the later 0600 check meaningful: the replacement must bring its own
    // mode, not inherit this one.
    fs::permissions(key_path_, fs::perms(0644));

    EXPECT_EQ(protector.unprotect(*old_blob), std::nullopt) << size;
    EXPECT_EQ(file_bytes(key_path_).size(), size) << "unprotect left the key alone";

    const auto new_blob = protector.protect(bytes_of("new"));
    ASSERT_TRUE(new_blob) << size << ": " << new_blob.error();
    EXPECT_EQ(file_bytes(key_path_).size(), 32u) << size;
    EXPECT_EQ(file_mode(key_path_), 0600u) << size;
    EXPECT_EQ(protector.unprotect(*new_blob), bytes_of("new")) << size;
    // Replacing the key is final for old blobs: the key that sealed them is gone.
    EXPECT_EQ(protector.unprotect(*old_blob), std::nullopt) << size;
    EXPECT_EQ(names_in(temp_.path()), std::vector<std::string>{"protect.key"}) << size;
  }
}

// Random bytes that, when the key is drawn, first let another process put its key in place.
class RacedRandom final : public base::Random {
 public:
  RacedRandom(fs::path key_path, Bytes winner)
      : key_path_(std::move(key_path)), winner_(std::move(winner)) {}
  void fill(std::span<std::uint8_t> out) override {
    // Only the first call plants the rival key, so that call has to be the one that draws the key.
    // By then the protector has found no key file but can't have stored its own. Later draws, such
    // as the nonce, leave the file alone.
    if (!raced_) {
      raced_ = true;
      put_file(key_path_, winner_);
    }
    base::system_random().fill(out);
  }

 private:
  fs::path key_path_;
  Bytes winner_;
  bool raced_ = false;
};

TEST_F(KeyFileProtectorTest, AMakerThatLosesTheRaceUsesTheWinnersKey) {
  const Bytes winner = counting(32, 50);
  RacedRandom random(key_path_, winner);
  const KeyFileProtector protector(key_path_, random);
  const auto blob = protector.protect(bytes_of("raced"));
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(file_bytes(key_path_), winner);
  // Opening with the winner's key proves that the loser dropped the key it had drawn and sealed
  // under the one on disk.
  EXPECT_EQ(open_by_hand(winner, *blob), bytes_of("raced"));
  EXPECT_EQ(names_in(temp_.path()), std::vector<std::string>{"protect.key"});
}

TEST_F(KeyFileProtectorTest, TwoThreadsMakingTheKeyAtOnceEndWithOneKeyBothUse) {
  // How far the threads overlap is up to the scheduler, so the race is run 20 times, each in a
  // folder with no key yet.
  for (int round = 0; round < 20; ++round) {
    const fs::path folder = temp_ / ("round" + std::to_string(round));
    const KeyFileProtector protector(folder / "protect.key");
    // Neither thread goes on until both have arrived, which brings the two protect calls close
    // together.
    std::latch start(2);
    // Both slots exist before the threads start, so each thread writes its own element and no lock
    // is needed.
    std::vector<std::expected<Bytes, std::string>> blobs(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference and outlives the threads, which are joined within the round.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        blobs[i] = protector.protect(bytes_of("thread " + std::to_string(i)));
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"protect.key"}) << round;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(blobs[i]) << round << ": " << blobs[i].error();
      EXPECT_EQ(protector.unprotect(*blobs[i]), bytes_of("thread " + std::to_string(i))) << round;
    }
  }
}

TEST_F(KeyFileProtectorTest, ProtectGivesTheSystemsTextWhenItCannotHaveAKey) {
  put_file(temp_ / "file", bytes_of("x"));
  fs::create_directory(temp_ / "folder");
  base::ScriptedRandom empty;
  struct Case {
    fs::path key_path;
    base::Random& random;
    std::string error;
  };
  // In turn: the key's folder is a file, a folder further up is a file, the key path is itself a
  // folder, and the random source has no bytes for a key.
  for (const Case& c : std::vector<Case>{
           {temp_ / "file/protect.key", base::system_random(), "Not a directory"},
           {temp_ / "file/below/protect.key", base::system_random(), "Not a directory"},
           {temp_ / "folder", base::system_random(), "Is a directory"},
           {temp_ / "protect.key", empty, "the scripted random bytes ran out"}}) {
    const auto blob = KeyFileProtector(c.key_path, c.random).protect(bytes_of("x"));
    ASSERT_FALSE(blob) << c.key_path;
    EXPECT_EQ(blob.error(), c.error) << c.key_path;
  }
  // None of the failures left a key, a partial file or a new folder behind.
  EXPECT_EQ(names_in(temp_.path()), (std::vector<std::string>{"file", "folder"}));
}

TEST_F(KeyFileProtectorTest, UnprotectRefusesRandomTruncatedAndFlippedBlobs) {
  const KeyFileProtector protector(key_path_);
  const auto blob = protector.protect(bytes_of(R"({"pc":[1,2,3,4,5,6,7,8],"phones":[]})"));
  ASSERT_TRUE(blob);
  // Every proper prefix is tried, from empty to one byte short.
  for (std::size_t size = 0; size < blob->size(); ++size) {
    EXPECT_EQ(protector.unprotect(std::span(*blob).first(size)), std::nullopt) << size;
  }
  // Each single bit is flipped in turn, through format tag, nonce, ciphertext and GCM tag. Bit 13,
  // for example, is byte 1 with mask 1 << 5 = 32.
  for (std::size_t bit = 0; bit < blob->size() * 8; ++bit) {
    Bytes flipped = *blob;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(protector.unprotect(flipped), std::nullopt) << "bit " << bit;
  }
  std::mt19937 generator(20);
  for (int i = 0; i < 2000; ++i) {
    // Lengths from 0 to 96 fall on both sides of the 32-byte minimum for a blob.
    Bytes noise(std::uniform_int_distribution<std::size_t>(0, 96)(generator));
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(generator());
    // Half of them carry the right tag, so they reach the cipher.
    if (i % 2 == 0 && noise.size() >= 4) std::copy_n("PKF1", 4, noise.begin());
    EXPECT_EQ(protector.unprotect(noise), std::nullopt) << i;
  }
}

TEST(UserDataProtector, KeepsItsKeyInTheDataFolder) {
  TempFolder temp;
  const auto protector = user_data_protector(temp / "data");
  const auto blob = protector->protect(bytes_of("secret"));
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(file_bytes(temp / "data/protect.key").size(), 32u);
  // A plain KeyFileProtector on that path opens the blob, so the factory's blobs have the same
  // form and use that key file.
  EXPECT_EQ(KeyFileProtector(temp / "data/protect.key").unprotect(*blob), bytes_of("secret"));
  EXPECT_EQ(user_data_protector(temp / "data")->unprotect(*blob), bytes_of("secret"));
}

TEST(FakeDataProtector, OpensOnlyUnderTheSameAccount) {
  const FakeDataProtector alice("alice");
  const auto blob = alice.protect(bytes_of("secret"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(alice.unprotect(*blob), bytes_of("secret"));
  EXPECT_EQ(FakeDataProtector("alice").unprotect(*blob), bytes_of("secret"));
  // "alic" and "alicea" would get through a check that compared only the start of the account
  // name.
  for (const char* other : {"bob", "alic", "alicea", ""}) {
    EXPECT_EQ(FakeDataProtector(other).unprotect(*blob), std::nullopt) << other;
  }
  EXPECT_EQ(alice.unprotect(bytes_of("secret")), std::nullopt);
}

TEST(FakeDataProtector, FailsProtectWhenTold) {
  FakeDataProtector fake("alice");
  fake.fail_protect("Access is denied.");
  const auto failed = fake.protect(bytes_of("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Access is denied.");
  // Passing nullopt clears the failure, and protect works again.
  fake.fail_protect(std::nullopt);
  EXPECT_TRUE(fake.protect(bytes_of("x")));
}

}  // namespace
}  // namespace pelko::os
