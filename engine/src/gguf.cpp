#include "pelko/engine/gguf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <ios>
#include <limits>
#include <type_traits>

#include "checked.hpp"
#include "le_bytes.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/engine/blocks.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read as a little-endian u32
constexpr std::uint64_t kAlignment = 32;
constexpr int kMaxArrayDepth = 16;

// GGUF metadata value type codes that are not numbers.
constexpr std::uint32_t kString = 8;
constexpr std::uint32_t kArray = 9;

// What the reader knows of each metadata value type: the bytes of one value in the file (the
// fewest, for strings and arrays) and, for numbers, how those bytes become a double.
struct ValueType {
  std::uint64_t bytes;
  double (*number)(const std::uint8_t*);  // nullptr for strings and arrays
};

template <typename T>
double number_of(const std::uint8_t* bytes) {
  if constexpr (std::is_same_v<T, float>) {
    return get_f32_le(bytes);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(get_le<std::uint64_t>(bytes));
  } else {
    return static_cast<double>(static_cast<T>(get_le<std::make_unsigned_t<T>>(bytes)));
  }
}

// Indexed by type code; 12 (FLOAT64) stands for every higher code too.
constexpr ValueType kValueTypes[] = {
    {1, number_of<std::uint8_t>},   // UINT8
    {1, number_of<std::int8_t>},    // INT8
    {2, number_of<std::uint16_t>},  // UINT16
    {2, number_of<std::int16_t>},   // INT16
    {4, number_of<std::uint32_t>},  // UINT32
    {4, number_of<std::int32_t>},   // INT32
    {4, number_of<float>},          // FLOAT32
    {1, number_of<std::uint8_t>},   // BOOL
    {8, nullptr},                   // STRING: its length
    {12, nullptr},                  // ARRAY: its element type and count
    {8, number_of<std::uint64_t>},  // UINT64
    {8, number_of<std::int64_t>},   // INT64
    {8, number_of<double>},         // FLOAT64
};

const ValueType& value_type(std::uint32_t type) {
  return kValueTypes[std::min<std::uint32_t>(type, std::size(kValueTypes) - 1)];
}

// end rounded up to a multiple of alignment (> 0).
std::uint64_t align_up(std::uint64_t end, std::uint64_t alignment) {
  return checked_add(end, alignment - 1, "data offset beyond 64 bits") / alignment * alignment;
}

// The smallest metadata entry: an empty key, a type and a one-byte value.
constexpr std::uint64_t kMinMetadataEntry = 8 + 4 + 1;
// The smallest tensor info: an empty name, no dimensions, a type and an offset.
constexpr std::uint64_t kMinTensorInfo = 8 + 4 + 4 + 8;

class HeaderParser {
 public:
  explicit HeaderParser(GgufReader& reader) : reader_(reader) {}

  template <typename T>
  T read_int() {
    std::uint8_t bytes[sizeof(T)];
    reader_.read(bytes);
    return static_cast<T>(get_le<std::make_unsigned_t<T>>(bytes));
  }

  // Refuses a count of items that could not fit in what remains of the file.
  void check_fits(std::uint64_t count, std::uint64_t min_item_bytes, const char* what) {
    if (count > reader_.remaining() / min_item_bytes) {
      engine_fail(std::string(what) + " larger than the rest of the file");
    }
  }

  std::string read_string() {
    const auto length = read_int<std::uint64_t>();
    check_fits(length, 1, "string");
    std::string bytes(static_cast<std::size_t>(length), '\0');
    reader_.read({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    if (base::utf8_valid(bytes)) return bytes;
    return base::utf8_lossy(bytes);
  }

  GgufValue read_value(std::uint32_t type, int depth) {
    if (type == kString) return GgufValue{read_string()};
    if (type == kArray) return read_array(depth + 1);
    const ValueType& kind = value_type(type);
    std::uint8_t bytes[8];
    reader_.read(std::span(bytes, kind.bytes));
    return GgufValue{kind.number(bytes)};
  }

 private:
  GgufValue read_array(int depth) {
    if (depth > kMaxArrayDepth) engine_fail("arrays nested too deeply");
    const auto type = read_int<std::uint32_t>();
    const auto count = read_int<std::uint64_t>();
    const ValueType& kind = value_type(type);
    check_fits(count, kind.bytes, "array");
    if (kind.number != nullptr) {
      // Numbers stay as the file's bytes; the count fits in the file, so this allocation does.
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count * kind.bytes));
      reader_.read(bytes);
      return GgufValue{GgufNumbers(type, std::move(bytes))};
    }
    GgufValue::Array items;
    // Bound the reservation by the bytes left, so a claimed count never allocates more than the
    // file could back; a longer array grows as its elements are actually read.
    items.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(count, reader_.remaining() / sizeof(GgufValue) + 1)));
    for (std::uint64_t i = 0; i < count; ++i) items.push_back(read_value(type, depth));
    return GgufValue{std::move(items)};
  }

  GgufReader& reader_;
};

}  // namespace

GgufNumbers::GgufNumbers(std::uint32_t type, std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes)), type_(type), width_(value_type(type).bytes) {
  if (value_type(type).number == nullptr || bytes_.size() % width_ != 0) {
    engine_fail("not an array of numbers");
  }
}

double GgufNumbers::operator[](std::size_t i) const {
  return value_type(type_).number(bytes_.data() + i * width_);
}

GgufReader::GgufReader(const std::filesystem::path& path) {
  // Unbuffered: our own buffer sits in front, and large reads go straight to the destination.
  file_.pubsetbuf(nullptr, 0);
  if (file_.open(path, std::ios::in | std::ios::binary) == nullptr) {
    engine_fail("could not open " + path.string());
  }
  const auto end = file_.pubseekoff(0, std::ios::end, std::ios::in);
  if (end == std::streampos(std::streamoff(-1)) ||
      file_.pubseekpos(0, std::ios::in) != std::streampos(0)) {
    engine_fail("could not seek in " + path.string());
  }
  file_size_ = static_cast<std::uint64_t>(std::streamoff(end));
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
}

std::uint64_t GgufReader::remaining() const {
  const std::uint64_t at = position();
  return at < file_size_ ? file_size_ - at : 0;
}

void GgufReader::read(std::span<std::uint8_t> dest) {
  std::size_t done = 0;
  while (done < dest.size()) {
    const std::size_t wanted = dest.size() - done;
    if (consumed_ < fill_) {
      const std::size_t n = std::min(wanted, fill_ - consumed_);
      std::memcpy(dest.data() + done, buffer_.get() + consumed_, n);
      consumed_ += n;
      done += n;
      continue;
    }
    const bool direct = wanted >= kBufferSize;
    std::uint8_t* target = direct ? dest.data() + done : buffer_.get();
    const std::size_t ask = direct ? wanted : kBufferSize;
    // The file buffer retries reads that a signal interrupted; 0 means end of file or an error.
    std::streamsize got = 0;
    try {
      got = file_.sgetn(reinterpret_cast<char*>(target), static_cast<std::streamsize>(ask));
    } catch (const std::ios_base::failure&) {
      engine_fail("could not read the file");
    }
    if (got <= 0) engine_fail("the file ends early");
    file_position_ += static_cast<std::uint64_t>(got);
    if (direct) {
      done += static_cast<std::size_t>(got);
    } else {
      fill_ = static_cast<std::size_t>(got);
      consumed_ = 0;
    }
  }
}

void GgufReader::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) {
    engine_fail("seek past the end of the file");
  }
  const std::streampos target(static_cast<std::streamoff>(offset));
  if (file_.pubseekpos(target, std::ios::in) != target) engine_fail("seek failed");
  file_position_ = offset;
  fill_ = 0;
  consumed_ = 0;
}

GgufFile gguf_open(const std::filesystem::path& path) {
  GgufFile file{.metadata = {}, .tensors = {}, .data_offset = 0, .reader = GgufReader(path)};
  HeaderParser parser(file.reader);

  if (parser.read_int<std::uint32_t>() != kMagic) engine_fail("not a GGUF file");
  // Every version is read with the 64-bit counts of versions 2 and 3.
  parser.read_int<std::uint32_t>();
  const auto tensor_count = parser.read_int<std::uint64_t>();
  const auto metadata_count = parser.read_int<std::uint64_t>();

  parser.check_fits(metadata_count, kMinMetadataEntry, "metadata count");
  file.metadata.reserve(static_cast<std::size_t>(metadata_count));
  for (std::uint64_t i = 0; i < metadata_count; ++i) {
    std::string key = parser.read_string();
    const auto type = parser.read_int<std::uint32_t>();
    file.metadata.insert_or_assign(std::move(key), parser.read_value(type, 0));
  }

  parser.check_fits(tensor_count, kMinTensorInfo, "tensor count");
  file.tensors.reserve(static_cast<std::size_t>(tensor_count));
  for (std::uint64_t i = 0; i < tensor_count; ++i) {
    std::string name = parser.read_string();
    TensorInfo info;
    const auto dim_count = parser.read_int<std::uint32_t>();
    parser.check_fits(dim_count, 8, "dimension count");
    info.dims.reserve(dim_count);
    for (std::uint32_t d = 0; d < dim_count; ++d) {
      info.dims.push_back(parser.read_int<std::uint64_t>());
    }
    info.ggml_type = parser.read_int<std::uint32_t>();
    info.offset = parser.read_int<std::uint64_t>();
    file.tensors.insert_or_assign(std::move(name), std::move(info));
  }

  // The data section is 32-aligned. A file may name its own alignment; one that would place the
  // data elsewhere than 32 does (or that is not a positive integer) cannot be read right.
  const std::uint64_t end = file.reader.position();
  file.data_offset = align_up(end, kAlignment);
  const auto alignment = file.metadata.find("general.alignment");
  if (alignment != file.metadata.end()) {
    const double* value = alignment->second.number();
    if (value == nullptr || !(*value >= 1 && *value < 0x1p63) || std::floor(*value) != *value ||
        align_up(end, static_cast<std::uint64_t>(*value)) != file.data_offset) {
      engine_fail("unusable general.alignment");
    }
  }
  return file;
}

const GgufValue& gguf_get(const GgufFile& file, std::string_view key) {
  const auto it = file.metadata.find(key);
  if (it == file.metadata.end()) engine_fail("no entry found for key");
  return it->second;
}

std::uint64_t gguf_tensor_size(std::uint32_t ggml_type, std::span<const std::uint64_t> dims,
                               std::string_view name) {
  const std::string too_large = "tensor " + std::string(name) + " is too large";
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) n = checked_mul(n, d, too_large);
  if (ggml_type == kGgmlF32) return checked_mul(n, 4, too_large);
  if (ggml_type == kGgmlF16) return checked_mul(n, 2, too_large);
  const BlockFormat* format = find_block_format(ggml_type);
  if (format == nullptr) {
    engine_fail("weight kind " + std::to_string(ggml_type) + " in " + std::string(name));
  }
  return checked_mul(n / format->block_elements, format->block_bytes, too_large);
}

TensorData gguf_read_tensor(GgufFile& file, std::string_view name) {
  const auto it = file.tensors.find(name);
  if (it == file.tensors.end()) engine_fail("no " + std::string(name));
  const TensorInfo& info = it->second;
  const std::uint64_t size = gguf_tensor_size(info.ggml_type, info.dims, name);

  // Refuse data that lies past the end of the file before allocating anything for it.
  const std::string past_end = "tensor " + std::string(name) + " lies past the end of the file";
  const std::uint64_t start = checked_add(file.data_offset, info.offset, past_end);
  if (checked_add(start, size, past_end) > file.reader.file_size()) engine_fail(past_end);

  TensorData data{.bytes = {}, .dims = info.dims, .ggml_type = info.ggml_type};
  file.reader.seek(start);
  data.bytes.resize(static_cast<std::size_t>(size));
  file.reader.read(data.bytes);
  return data;
}

std::vector<float> gguf_tensor_f32(GgufFile& file, std::string_view name) {
  const TensorData data = gguf_read_tensor(file, name);
  if (data.ggml_type != kGgmlF32) engine_fail("tensor " + std::string(name) + " is not F32");
  std::vector<float> values(data.bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = get_f32_le(&data.bytes[4 * i]);
  return values;
}

}  // namespace pelko::engine
