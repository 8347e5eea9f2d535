/*
 * Checks the GGUF reader on files built in memory and written to a temporary directory. GgufWriter
 * produces well-formed files, while ByteWriter and raw_file spell out headers byte by byte for
 * contents the writer would not make. gguf_open parses the metadata and the tensor table and works
 * out where the data starts; tensor bytes are read later by name, and that is where a tensor's
 * type, size and offset are checked. Refusals arrive as EngineFault, and fault_text turns them
 * into strings to compare. Where a test compares an exact text, that wording is part of what it
 * fixes.
 */
#include "pelko/engine/gguf.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pelko/engine/fault.hpp"
#include "pelko/engine/testkit/gguf_writer.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::engine {
namespace {

using testkit::ByteWriter;
using testkit::GgufWriter;
using testkit::MetaType;
using testkit::MetaValue;

// Written as a little-endian u32, this puts the bytes "GGUF" at the start of the file.
constexpr std::uint32_t kMagic = 0x46554747;

// The eight payload bytes of a float64, for metadata values with a hand-picked type code.
std::string f64_bytes(double v) { return ByteWriter().f64(v).take(); }

// Bytes rising by 7 modulo 256: pattern(4) is 1, 8, 15, 22. Two patterns with different starts
// differ at each position, so a read from the wrong tensor or a shifted offset shows up.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t start = 1) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(start + i * 7);
  return bytes;
}

// The text of the EngineFault that `fn` throws, or "(no fault)".
template <typename Fn>
std::string fault_text(Fn&& fn) {
  // Only EngineFault is caught; another exception escapes and fails the test. Comparing the result
  // with "(no fault)" by EXPECT_NE accepts a refusal with whatever text.
  try {
    fn();
  } catch (const EngineFault& fault) {
    return fault.what();
  }
  return "(no fault)";
}

// A hand-made tensor info, for offsets and sizes the writer would never produce.
struct RawTensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type;
  // Counted from the start of the tensor data, not from the start of the file.
  std::uint64_t offset;
};

// Writes the infos as given, with no check against `data`. The header declares version 3, the
// number of tensors and no metadata.
std::string raw_file(const std::vector<RawTensor>& tensors, std::string_view data) {
  ByteWriter w;
  w.u32(kMagic).u32(3).u64(tensors.size()).u64(0);
  for (const RawTensor& t : tensors) {
    w.str(t.name).u32(static_cast<std::uint32_t>(t.dims.size()));
    for (std::uint64_t d : t.dims) w.u64(d);
    w.u32(t.type).u64(t.offset);
  }
  // With no general.alignment key the reader looks for the data at the next multiple of 32, so the
  // padding has to match that.
  w.pad_to(32).raw(data);
  return w.take();
}

// Each file gets a new name from the counter, so a test can open several without overwriting one
// that an earlier GgufFile still reads from.
class GgufTest : public testing::Test {
 protected:
  std::filesystem::path write(std::string_view bytes) {
    const auto path = dir_.file("model" + std::to_string(files_++) + ".gguf");
    testkit::write_bytes(path, bytes);
    return path;
  }
  GgufFile open_bytes(std::string_view bytes) { return gguf_open(write(bytes)); }
  GgufFile open_written(const GgufWriter& writer) {
    const auto path = dir_.file("model" + std::to_string(files_++) + ".gguf");
    writer.write_file(path);
    return gguf_open(path);
  }

  testkit::TempDir dir_;
  int files_ = 0;
};

TEST_F(GgufTest, EveryNumericTypeBecomesADouble) {
  struct Case {
    const char* name;
    MetaValue value;
    double expected;
  };
  // The 64-bit cases show where a double can't hold the integer: 2^53 + 1 lies halfway between two
  // doubles and goes to the even one, 2^53, and the largest uint64 becomes 2^64. Type codes the
  // format doesn't define are read as eight-byte floats.
  const Case cases[] = {
      {"uint8", MetaValue::u8(255), 255},
      {"int8", MetaValue::i8(-128), -128},
      {"uint16", MetaValue::u16(65535), 65535},
      {"int16", MetaValue::i16(-32768), -32768},
      {"uint32", MetaValue::u32(4294967295U), 4294967295.0},
      {"int32", MetaValue::i32(std::numeric_limits<std::int32_t>::min()), -2147483648.0},
      {"float32 widened", MetaValue::f32(0.1f), static_cast<double>(0.1f)},
      {"bool true", MetaValue::boolean(true), 1},
      {"bool false", MetaValue::boolean(false), 0},
      {"bool byte 2 keeps its value", MetaValue::raw(7, "\x02"), 2},
      {"uint64 2^63", MetaValue::u64(std::uint64_t{1} << 63), 9.223372036854776e18},
      {"uint64 2^53+1 to nearest", MetaValue::u64((std::uint64_t{1} << 53) + 1),
       9007199254740992.0},
      {"uint64 max", MetaValue::u64(std::numeric_limits<std::uint64_t>::max()), 0x1p64},
      {"int64 min", MetaValue::i64(std::numeric_limits<std::int64_t>::min()), -0x1p63},
      {"float64", MetaValue::f64(-2.5), -2.5},
      {"unknown code 13 as float64", MetaValue::raw(13, f64_bytes(1.25)), 1.25},
      {"unknown code 255 as float64", MetaValue::raw(255, f64_bytes(-7)), -7},
      {"unknown code 2^32-1 as float64", MetaValue::raw(0xFFFFFFFF, f64_bytes(3.5)), 3.5},
  };
  // Each value alone, and as the middle one of three in an array of its type.
  GgufWriter writer;
  // The array is built by hand as element type, count 3 and payload, with zeros on both sides of
  // the value. A reader using the wrong element width would find the value in the wrong place or
  // run out of step with the entries that follow.
  for (const Case& c : cases) {
    writer.add_metadata(c.name, c.value);
    const std::string element = c.value.payload();
    writer.add_metadata(std::string(c.name) + " in an array",
                        MetaValue::raw(9, ByteWriter().u32(c.value.type()).u64(3).take() +
                                              std::string(element.size(), '\0') + element +
                                              std::string(element.size(), '\0')));
  }
  const GgufFile file = open_written(writer);
  for (const Case& c : cases) {
    const double* number = gguf_get(file, c.name).number();
    ASSERT_NE(number, nullptr) << c.name;
    EXPECT_EQ(*number, c.expected) << c.name;
    const GgufValue& array = gguf_get(file, std::string(c.name) + " in an array");
    // An array of numbers is reached through numbers(); array() is for arrays of texts and of
    // arrays, and gives null here.
    EXPECT_EQ(array.array(), nullptr) << c.name;
    ASSERT_NE(array.numbers(), nullptr) << c.name;
    ASSERT_EQ(array.numbers()->size(), 3u) << c.name;
    EXPECT_EQ((*array.numbers())[0], 0) << c.name;
    EXPECT_EQ((*array.numbers())[1], c.expected) << c.name;
  }
}

TEST_F(GgufTest, ArraysOfNumbersStayAsSmallAsInTheFile) {
  // 16 MiB of one-byte numbers: kept as their bytes, not one value record each.
  const std::size_t count = std::size_t{16} << 20;
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 31);
  GgufWriter writer;
  // Type code 9 is an array, and element code 0 is uint8.
  writer.add_metadata("many bytes",
                      MetaValue::raw(9, ByteWriter().u32(0).u64(count).take() + bytes));
  // Read correctly only if the reader moved on by exactly `count` bytes.
  writer.add_metadata("after", MetaValue::u8(9));
  const GgufFile file = open_written(writer);
  const GgufNumbers* numbers = gguf_get(file, "many bytes").numbers();
  ASSERT_NE(numbers, nullptr);
  ASSERT_EQ(numbers->size(), count);
  // The last sample is a byte above 127: (2^24 - 1) * 31 modulo 256 is 225, which would come out
  // as -31 if the bytes were taken as signed.
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, count / 2 + 3, count - 1}) {
    EXPECT_EQ((*numbers)[i], static_cast<std::uint8_t>(i * 31)) << i;
  }
  EXPECT_EQ(*gguf_get(file, "after").number(), 9);
  // Code 8 is a string, so it can't be the element type of a number array.
  EXPECT_THROW(GgufNumbers(8, {1, 2}), EngineFault);
  // Code 4 is uint32, and two bytes don't make up a whole element.
  EXPECT_THROW(GgufNumbers(4, {1, 2}), EngineFault);
}

TEST_F(GgufTest, TextsAndArrays) {
  GgufWriter writer;
  writer.add_metadata("text", MetaValue::text("h\xc3\xa9llo"));
  // Invalid UTF-8 of two kinds: 0xFF, which can't occur at all, and a three-byte sequence cut
  // after two bytes. Each becomes one replacement character, EF BF BD. The literal is split
  // because the hex escape would otherwise take in the letter b.
  writer.add_metadata("bad text", MetaValue::text("a\xff"
                                                  "b\xe2\x82"));
  writer.add_metadata("k\xffy", MetaValue::u8(1));
  writer.add_metadata("bytes",
                      MetaValue::array(MetaType::kUint8, {MetaValue::u8(1), MetaValue::u8(2)}));
  writer.add_metadata("texts", MetaValue::texts({"a", "", "bc"}));
  writer.add_metadata("empty", MetaValue::texts({}));
  writer.add_metadata(
      "nested",
      MetaValue::array(MetaType::kArray, {MetaValue::array(MetaType::kInt8, {MetaValue::i8(-1)}),
                                          MetaValue::texts({"x"})}));
  writer.add_metadata("unknown elements",
                      MetaValue::raw(9, ByteWriter().u32(200).u64(2).f64(0.5).f64(8).take()));
  const GgufFile file = open_written(writer);

  EXPECT_EQ(*gguf_get(file, "text").text(), "h\xc3\xa9llo");
  EXPECT_EQ(*gguf_get(file, "bad text").text(),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  // Keys are repaired in the same way as values, so a lookup has to use the repaired spelling.
  EXPECT_TRUE(file.metadata.contains("k\xef\xbf\xbdy"));
  // Asking a value for a kind it doesn't hold gives null and doesn't throw.
  EXPECT_EQ(gguf_get(file, "text").number(), nullptr);
  EXPECT_EQ(gguf_get(file, "text").array(), nullptr);

  const auto& bytes = *gguf_get(file, "bytes").numbers();
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[1], 2);
  const auto& texts = *gguf_get(file, "texts").array();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(*texts[0].text(), "a");
  EXPECT_EQ(*texts[1].text(), "");
  EXPECT_EQ(*texts[2].text(), "bc");
  // An array of no texts is still an array: the pointer isn't null, and the list behind it is
  // empty.
  EXPECT_TRUE(gguf_get(file, "empty").array()->empty());
  const auto& nested = *gguf_get(file, "nested").array();
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ((*nested[0].numbers())[0], -1);
  EXPECT_EQ(*nested[1].array()->at(0).text(), "x");
  // Element code 200 is undefined, so these elements are read as eight-byte floats, like single
  // values of an undefined type.
  const auto& unknown = *gguf_get(file, "unknown elements").numbers();
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0], 0.5);
  EXPECT_EQ(unknown[1], 8);
}

TEST_F(GgufTest, MissingKeyFailsWithItsText) {
  const GgufFile file = open_written(GgufWriter());
  // The message is the same whatever the key was; it doesn't name it.
  EXPECT_EQ(fault_text([&] { gguf_get(file, "general.architecture"); }), "no entry found for key");
}

TEST_F(GgufTest, EveryVersionIsReadTheSameWay) {
  // The version number changes nothing about how the file is parsed, not even 0 or the largest
  // value.
  for (std::uint32_t version : {0U, 1U, 2U, 3U, 99U, 0xFFFFFFFFU}) {
    GgufWriter writer(version);
    writer.add_metadata("general.architecture", MetaValue::text("testarch"));
    writer.add_tensor_bytes("t", {8}, kGgmlF32, pattern(32));
    GgufFile file = open_written(writer);
    EXPECT_EQ(*gguf_get(file, "general.architecture").text(), "testarch") << version;
    EXPECT_EQ(gguf_read_tensor(file, "t").bytes, pattern(32)) << version;
  }
}

// A header of exactly `end` bytes, with the given metadata before its padding.
std::string header_of_size(std::uint64_t end,
                           const std::vector<std::pair<std::string, MetaValue>>& keys) {
  // Each padding character adds one byte to the header, so the header built with no padding shows
  // how many are needed. `end` must be at least that size, or the unsigned subtraction wraps round
  // to a huge length.
  const auto make = [&](std::size_t pad) {
    GgufWriter writer;
    for (const auto& [key, value] : keys) writer.add_metadata(key, value);
    writer.add_metadata("pad", MetaValue::text(std::string(pad, 'p')));
    return writer;
  };
  return make(end - make(0).header().size()).header();
}

TEST_F(GgufTest, DataOffsetIsTheHeaderEndRoundedUpTo32) {
  struct Case {
    std::uint64_t header_end;
    std::uint64_t data_offset;
  };
  // The cases cover a header end between multiples, one exactly on a multiple, which stays put,
  // and the bytes just after a multiple: 1025 goes to 1056 and 993 to 1024.
  for (const Case c : {Case{1000, 1024}, Case{1024, 1024}, Case{1025, 1056}, Case{993, 1024}}) {
    // Only general.alignment is read.
    const std::string header =
        header_of_size(c.header_end, {{"other.alignment", MetaValue::u32(4096)}});
    ASSERT_EQ(header.size(), c.header_end);
    // The file ends with its header, so the data offset may lie past the end of the file. That is
    // accepted as long as no tensor is read.
    const GgufFile file = open_bytes(header);
    EXPECT_EQ(file.data_offset, c.data_offset) << c.header_end;
  }
}

TEST_F(GgufTest, AlignmentKeyIsRefusedWhereItWouldMoveTheData) {
  struct Case {
    const char* name;
    MetaValue alignment;
    std::uint64_t header_end;
    bool read;  // else refused
  };
  // A value is accepted when rounding the header end up to it gives the same offset as rounding to
  // 32. From 1000 both 64 and 32 give 1024; from 1025 they give 1088 and 1056, so 64 is refused
  // there. The unusable values mostly use 1024, which is already aligned to 32.
  const Case cases[] = {
      {"64 where it agrees with 32", MetaValue::u32(64), 1000, true},
      {"64 where it does not", MetaValue::u32(64), 1025, false},
      {"32", MetaValue::u32(32), 1025, true},
      {"16 on a multiple of 32", MetaValue::u32(16), 1024, true},
      {"16 elsewhere", MetaValue::u32(16), 1000, false},
      {"1 on a multiple of 32", MetaValue::u8(1), 1024, true},
      {"1 elsewhere", MetaValue::u8(1), 1023, false},
      {"1024 where it agrees", MetaValue::u64(1024), 993, true},
      {"4096", MetaValue::u32(4096), 1024, false},
      {"a whole float", MetaValue::f32(32.0f), 1001, true},
      {"a signed 32", MetaValue::i32(32), 1001, true},
      {"0", MetaValue::u32(0), 1024, false},
      {"negative", MetaValue::i32(-32), 1024, false},
      {"a fraction", MetaValue::f64(32.5), 1024, false},
      {"not a number", MetaValue::f64(std::nan("")), 1024, false},
      {"infinite", MetaValue::f64(INFINITY), 1024, false},
      {"2^63", MetaValue::u64(std::uint64_t{1} << 63), 1024, false},
      {"text", MetaValue::text("32"), 1024, false},
      {"an array", MetaValue::i32s({32}), 1024, false},
  };
  for (const Case& c : cases) {
    const std::string header = header_of_size(c.header_end, {{"general.alignment", c.alignment}});
    ASSERT_EQ(header.size(), c.header_end) << c.name;
    // Accepted headers are opened twice, first for the fault text and then for the offset.
    const std::string text = fault_text([&] { open_bytes(header); });
    if (c.read) {
      EXPECT_EQ(text, "(no fault)") << c.name;
      EXPECT_EQ(open_bytes(header).data_offset, (c.header_end + 31) / 32 * 32) << c.name;
    } else {
      EXPECT_EQ(text, "unusable general.alignment") << c.name;
    }
  }
}

// The second entry differs from the first in kind, dimensions and bytes, so a mixture of the two
// would be noticed.
TEST_F(GgufTest, RepeatedKeysAndTensorNamesKeepTheLaterEntry) {
  GgufWriter writer;
  writer.add_metadata("k", MetaValue::u32(1));
  writer.add_metadata("k", MetaValue::text("second"));
  writer.add_tensor_bytes("t", {8}, kGgmlF32, pattern(32, 1));
  writer.add_tensor_bytes("t", {16}, kGgmlF32, pattern(64, 9));
  GgufFile file = open_written(writer);
  EXPECT_EQ(file.metadata.size(), 1u);
  EXPECT_EQ(*gguf_get(file, "k").text(), "second");
  ASSERT_EQ(file.tensors.size(), 1u);
  const TensorData t = gguf_read_tensor(file, "t");
  EXPECT_EQ(t.dims, (std::vector<std::uint64_t>{16}));
  EXPECT_EQ(t.bytes, pattern(64, 9));
}

TEST_F(GgufTest, TensorByteSizesFollowTheType) {
  struct Case {
    std::uint32_t type;
    std::vector<std::uint64_t> dims;
    std::uint64_t bytes;
  };
  // The size is the number of elements divided by the block length, rounded down, times the bytes
  // per block. 300 elements of Q4_K make one block of 256 and 144 bytes; 31 of Q8_0 make no full
  // block and 0 bytes. No dimensions means one element, so F32 takes 4 bytes, and a zero dimension
  // gives 0.
  const Case cases[] = {
      {kGgmlQ4_K, {300}, 144}, {kGgmlQ8_0, {64}, 68},     {kGgmlF32, {}, 4},
      {kGgmlF16, {3}, 6},      {kGgmlQ5_0, {33}, 22},     {kGgmlQ6_K, {256, 2}, 420},
      {kGgmlQ8_0, {31}, 0},    {kGgmlF32, {2, 3, 4}, 96}, {kGgmlQ8_0, {32, 0}, 0},
  };
  GgufWriter writer;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(gguf_tensor_size(cases[i].type, cases[i].dims, "t"), cases[i].bytes) << i;
    // The start value differs from tensor to tensor, so bytes taken from a neighbour would not
    // match.
    writer.add_tensor_bytes("t" + std::to_string(i), cases[i].dims, cases[i].type,
                            pattern(cases[i].bytes, static_cast<std::uint8_t>(i)));
  }
  GgufFile file = open_written(writer);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TensorData t = gguf_read_tensor(file, "t" + std::to_string(i));
    EXPECT_EQ(t.bytes, pattern(cases[i].bytes, static_cast<std::uint8_t>(i))) << i;
    EXPECT_EQ(t.dims, cases[i].dims) << i;
    EXPECT_EQ(t.ggml_type, cases[i].type) << i;
  }
}

TEST_F(GgufTest, F32TensorsAreLittleEndianFloats) {
  const std::vector<float> values = {1.5f, -0.0f, std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::denorm_min()};
  ByteWriter data;
  for (float v : values) data.f32(v);
  const std::string& d = data.bytes();
  GgufWriter writer;
  writer.add_tensor_bytes("norm", {4}, kGgmlF32, std::vector<std::uint8_t>(d.begin(), d.end()));
  writer.add_tensor_bytes("q", {32}, kGgmlQ8_0, pattern(34));
  GgufFile file = open_written(writer);
  const std::vector<float> got = gguf_tensor_f32(file, "norm");
  ASSERT_EQ(got.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Compares bits, since -0.0 equals 0.0 as a float. The smallest denormal would also show a
    // value flushed to zero.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(values[i])) << i;
  }
  // The Q8_0 tensor has its 34 bytes in place, so it is the type that is refused.
  EXPECT_NE(fault_text([&] { gguf_tensor_f32(file, "q"); }), "(no fault)");
}

TEST_F(GgufTest, DamagedHeadersAreRefused) {
  const auto header = [](std::uint64_t tensors, std::uint64_t metadata) {
    return ByteWriter().u32(kMagic).u32(3).u64(tensors).u64(metadata);
  };
  // Builds `depth` arrays, each holding just the next one, with a single byte in the innermost.
  // The loop starts at 1 because the value type written before it already opens the outermost
  // array.
  const auto nested = [&](int depth) {
    ByteWriter w = header(0, 1);
    w.str("deep").u32(9);
    for (int i = 1; i < depth; ++i) w.u32(9).u64(1);
    w.u32(0).u64(1).u8(7);
    return w.take();
  };
  GgufWriter table;
  table.add_metadata("a", MetaValue::u32(1));
  table.add_tensor_bytes("first", {8}, kGgmlF32, pattern(32));
  table.add_tensor_bytes("second", {8}, kGgmlF32, pattern(32));
  // Ends with the last tensor's type (4 bytes) and offset (8 bytes), so taking off 10 bytes cuts
  // through the type.
  const std::string full_header = table.header();

  struct Case {
    const char* name;
    std::string bytes;
  };
  // Several sizes are chosen to catch arithmetic that wraps: 2^61 elements of 8 bytes come to
  // 2^64, which is 0 in 64 bits and would seem to fit. The wrong magic is the right one with its
  // bytes in reverse order.
  const Case cases[] = {
      {"empty file", ""},
      {"magic only", ByteWriter().u32(kMagic).take()},
      {"wrong magic", ByteWriter().u32(0x47475546).u32(3).u64(0).u64(0).take()},
      {"cut inside the counts", header(0, 0).take().substr(0, 20)},
      {"cut inside the tensor table", full_header.substr(0, full_header.size() - 10)},
      {"cut inside a key", header(0, 1).u64(5).raw("ab").take()},
      {"string longer than the file", header(0, 1).u64(std::uint64_t{1} << 40).raw("abc").take()},
      {"string length 2^64-1", header(0, 1).u64(~std::uint64_t{0}).take()},
      {"byte array longer than the file",
       header(0, 1).str("a").u32(9).u32(0).u64(std::uint64_t{1} << 40).take()},
      {"u64 array whose size overflows",
       header(0, 1).str("a").u32(9).u32(10).u64(std::uint64_t{1} << 61).take()},
      {"string array longer than the file",
       header(0, 1).str("a").u32(9).u32(8).u64(std::uint64_t{1} << 60).take()},
      {"array of arrays longer than the file",
       header(0, 1).str("a").u32(9).u32(9).u64(~std::uint64_t{0}).take()},
      {"arrays nested 17 deep", nested(17)},
      {"metadata count beyond the file", header(0, std::uint64_t{1} << 60).take()},
      {"tensor count beyond the file", header(std::uint64_t{1} << 60, 0).take()},
      {"dimension count beyond the file", header(1, 0).str("t").u32(0xFFFFFFFF).take()},
      {"unknown value type cut short", header(0, 1).str("a").u32(13).u32(0).take()},
  };
  for (const Case& c : cases) {
    const auto path = write(c.bytes);
    EXPECT_NE(fault_text([&] { gguf_open(path); }), "(no fault)") << c.name;
  }
  // The deepest nesting that is accepted. It shows that the 17-level case above fails because of
  // its depth and not because of how `nested` writes the bytes.
  EXPECT_EQ(fault_text([&] { open_bytes(nested(16)); }), "(no fault)");
}

TEST_F(GgufTest, CountsAndLengthsMayClaimTheRestOfTheFileButNoMore) {
  const auto header = [](std::uint64_t tensors, std::uint64_t metadata) {
    return ByteWriter().u32(kMagic).u32(3).u64(tensors).u64(metadata);
  };
  // The smallest entries: a metadata entry of 13 bytes and a tensor of 24 (no dimensions).
  struct Case {
    const char* name;
    std::string fits;
    std::string too_long;
    const char* refusal;
  };
  // A metadata entry needs at least 8 bytes of key length, 4 of type and 1 of value, so three need
  // 39. A tensor needs 8 of name length, 4 of dimension count, 4 of type and 8 of offset, so three
  // need 72. The second file of each pair is one byte short of the claim.
  const Case cases[] = {
      {"string", header(0, 1).u64(10).raw(std::string(10, 'k')).take(),
       header(0, 1).u64(10).raw(std::string(9, 'k')).take(),
       "string larger than the rest of the file"},
      {"metadata count", header(0, 3).raw(std::string(39, 'x')).take(),
       header(0, 3).raw(std::string(38, 'x')).take(),
       "metadata count larger than the rest of the file"},
      {"tensor count", header(3, 0).raw(std::string(72, 'x')).take(),
       header(3, 0).raw(std::string(71, 'x')).take(),
       "tensor count larger than the rest of the file"},
  };
  for (const Case& c : cases) {
    // The fitting files are filler and still fail further on, so the test asks only that they
    // aren't stopped by this refusal.
    EXPECT_NE(fault_text([&] { gguf_open(write(c.fits)); }), c.refusal) << c.name;
    EXPECT_EQ(fault_text([&] { gguf_open(write(c.too_long)); }), c.refusal) << c.name;
  }
}

TEST_F(GgufTest, FilesThatCannotBeReadAreRefused) {
  EXPECT_NE(fault_text([&] { gguf_open(dir_.file("missing.gguf")); }), "(no fault)");
  // The path of a directory, which exists but can't be read as a file.
  EXPECT_NE(fault_text([&] { gguf_open(dir_.path()); }), "(no fault)");
}

TEST_F(GgufTest, TensorReadsThatCannotBeServedFail) {
  const std::string data(64, 'd');
  const std::uint64_t big = std::uint64_t{1} << 40;
  // The data section holds 64 bytes. 17 floats need 68, and 16 floats at offset 1 end at 65. The
  // overflow cases would pass a check done in wrapping arithmetic: 2^32 * 2^32 elements and 2^62 *
  // 4 bytes both wrap to 0, and offset 2^64 - 1 plus 4 wraps to 3.
  GgufFile file = open_bytes(raw_file(
      {
          {"whole", {16}, kGgmlF32, 0},
          {"one byte short", {17}, kGgmlF32, 0},
          {"offset past the end", {4}, kGgmlF32, 64},
          {"one byte past the end", {16}, kGgmlF32, 1},
          {"size past the end", {big}, kGgmlF32, 0},
          {"element count overflow", {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, kGgmlF32, 0},
          {"byte size overflow", {std::uint64_t{1} << 62}, kGgmlF32, 0},
          {"offset overflow", {1}, kGgmlF32, ~std::uint64_t{0}},
          {"q4_1", {32}, 3, 0},
          {"f16", {4}, kGgmlF16, 0},
      },
      data));
  // The open takes the table as it stands; each read checks its own tensor.
  EXPECT_EQ(gguf_read_tensor(file, "whole").bytes.size(), 64u);
  for (const char* name : {"one byte short", "offset past the end", "size past the end",
                           "element count overflow", "byte size overflow", "offset overflow"}) {
    EXPECT_NE(fault_text([&] { gguf_read_tensor(file, name); }), "(no fault)") << name;
  }
  // The range check adds the offset to the size: the tensor's 64 bytes would fit if they started
  // at 0.
  EXPECT_EQ(fault_text([&] { gguf_read_tensor(file, "one byte past the end"); }),
            "tensor one byte past the end lies past the end of the file");
  EXPECT_EQ(fault_text([&] { gguf_read_tensor(file, "absent"); }), "no absent");
  // The fault carries the numeric type code and the tensor's name.
  EXPECT_EQ(fault_text([&] { gguf_read_tensor(file, "q4_1"); }), "weight kind 3 in q4_1");
  // The four F16 values fit in the data, so the refusal is about the type: gguf_tensor_f32 does
  // not convert.
  EXPECT_NE(fault_text([&] { gguf_tensor_f32(file, "f16"); }), "(no fault)");
  // The file stays usable after refused reads.
  EXPECT_EQ(gguf_tensor_f32(file, "whole").size(), 16u);
}

TEST_F(GgufTest, ReadsAcrossBufferBoundariesInAnyOrder) {
  const std::size_t buffer = GgufReader::kBufferSize;
  GgufWriter writer;
  // One and a half buffers long, so this text can't be served from a single fill. The entries
  // after it then start at varying places within the buffer.
  writer.add_metadata("long", MetaValue::text(std::string(buffer + buffer / 2, 'x')));
  std::vector<std::string> many;
  for (int i = 0; i < 70000; ++i) many.push_back("entry" + std::to_string(i));
  writer.add_metadata("many", MetaValue::texts(many));
  writer.add_metadata("after", MetaValue::u16(7));
  // Sizes in bytes: one larger than three buffers, one exactly a buffer, and small ones on either
  // side. The later size / 4 * 4 keeps them to whole F32 elements.
  const std::vector<std::pair<std::string, std::size_t>> tensors = {
      {"small", 32}, {"large", 3 * buffer + 4}, {"exact", buffer}, {"tail", 8}};
  for (const auto& [name, size] : tensors) {
    writer.add_tensor_bytes(name, {size / 4}, kGgmlF32,
                            pattern(size / 4 * 4, static_cast<std::uint8_t>(size)));
  }
  GgufFile file = open_written(writer);
  EXPECT_EQ(gguf_get(file, "long").text()->size(), buffer + buffer / 2);
  const auto& got_many = *gguf_get(file, "many").array();
  ASSERT_EQ(got_many.size(), many.size());
  EXPECT_EQ(*got_many.back().text(), many.back());
  // The last key, so it is right only if the long text and the 70000 strings before it were
  // consumed to the byte.
  EXPECT_EQ(*gguf_get(file, "after").number(), 7);
  EXPECT_EQ(file.data_offset, writer.data_offset());
  // Going through the list backwards makes the reads jump towards the start of the file, and the
  // second pass begins with a jump forward from the first tensor to the last. Bytes left in the
  // buffer by an earlier read must not turn up in a later one.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = tensors.rbegin(); it != tensors.rend(); ++it) {
      const auto& [name, size] = *it;
      EXPECT_EQ(gguf_read_tensor(file, name).bytes,
                pattern(size / 4 * 4, static_cast<std::uint8_t>(size)))
          << name;
    }
  }
}

}  // namespace
}  // namespace pelko::engine
