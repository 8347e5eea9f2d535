// Damaged copies of a small valid file: every truncation, every bit flip and random bytes. The
// reader must either read the copy or refuse it with EngineFault; anything else (a crash, a
// sanitizer report, another exception) fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/testkit/gguf_writer.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::engine {
namespace {

using testkit::GgufWriter;
using testkit::MetaType;
using testkit::MetaValue;

// A compact file with every value kind and a tensor of each type the engine reads.
GgufWriter small_file() {
  GgufWriter w;
  w.add_metadata("general.architecture", MetaValue::text("testarch"));
  w.add_metadata("testarch.block_count", MetaValue::u32(1));
  w.add_metadata("i8", MetaValue::i8(-3));
  w.add_metadata("u16", MetaValue::u16(300));
  w.add_metadata("i64", MetaValue::i64(-5));
  w.add_metadata("f32", MetaValue::f32(0.5f));
  w.add_metadata("f64", MetaValue::f64(2.25));
  w.add_metadata("flag", MetaValue::boolean(true));
  w.add_metadata("tokens", MetaValue::texts({"a", "b\xc4\xa0", "<|im_end|>"}));
  w.add_metadata("types", MetaValue::i32s({1, 1, 3}));
  w.add_metadata("grid", MetaValue::array(MetaType::kArray,
                                          {MetaValue::array(MetaType::kUint8, {MetaValue::u8(1)}),
                                           MetaValue::texts({"x", "y"})}));
  std::uint64_t seed = 1;
  for (const auto& [name, type, cols] :
       std::initializer_list<std::tuple<const char*, std::uint32_t, std::uint64_t>>{
           {"norm.weight", kGgmlF32, 8},
           {"q8.weight", kGgmlQ8_0, 32},
           {"q5.weight", kGgmlQ5_0, 32},
           {"q4k.weight", kGgmlQ4_K, 256},
           {"q6k.weight", kGgmlQ6_K, 256}}) {
    w.add_tensor(name, {cols, 1}, type, testkit::random_tensor_fill(type, seed++));
  }
  return w;
}

// Opens the file and reads every tensor the table lists. Returns false when refused.
bool read_everything(const std::filesystem::path& path) {
  try {
    GgufFile file = gguf_open(path);
    std::vector<std::string> names;
    for (const auto& [name, info] : file.tensors) names.push_back(name);
    for (const std::string& name : names) {
      if (file.tensors.at(name).ggml_type == kGgmlF32) {
        gguf_tensor_f32(file, name);
      } else {
        gguf_read_tensor(file, name);
      }
    }
    return true;
  } catch (const EngineFault&) {
    return false;
  }
}

TEST(GgufFuzz, EveryTruncationIsRefused) {
  testkit::TempDir dir;
  const std::string bytes = small_file().to_bytes();
  const auto path = dir.file("cut.gguf");
  testkit::write_bytes(path, bytes);
  ASSERT_TRUE(read_everything(path));
  // The last tensor ends the file, so every shorter copy lacks something that is read.
  for (std::size_t size = bytes.size(); size-- > 0;) {
    std::filesystem::resize_file(path, size);
    EXPECT_FALSE(read_everything(path)) << "cut at " << size;
  }
}

TEST(GgufFuzz, CorruptedCopiesAreReadOrRefused) {
  testkit::TempDir dir;
  const std::string bytes = small_file().to_bytes();
  const auto path = dir.file("corrupt.gguf");
  testkit::write_bytes(path, bytes);
  // Changes are made in place and undone after each read, so the file is written only once.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const auto put = [&](std::size_t at, char byte) {
    file.seekp(static_cast<std::streamoff>(at));
    file.put(byte);
    file.flush();
  };
  int refused = 0;
  // Every single bit flipped.
  for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    const char original = bytes[bit / 8];
    put(bit / 8, static_cast<char>(original ^ (1 << (bit % 8))));
    refused += read_everything(path) ? 0 : 1;
    put(bit / 8, original);
  }
  // Several bytes at once replaced by random values.
  std::mt19937_64 rng(7);
  for (int copy = 0; copy < 1000; ++copy) {
    std::vector<std::size_t> places;
    for (int k = 0; k < 4; ++k) places.push_back(rng() % bytes.size());
    for (std::size_t at : places) put(at, static_cast<char>(rng()));
    refused += read_everything(path) ? 0 : 1;
    for (std::size_t at : places) put(at, bytes[at]);
  }
  ASSERT_TRUE(file.good());
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace pelko::engine
