#include "pelko/engine/gguf.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ios>
#include <limits>

#include "checked.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read as a little-endian u32
constexpr std::uint64_t kAlignment = 32;
constexpr int kMaxArrayDepth = 16;

// GGUF metadata value type codes.
enum ValueType : std::uint32_t {
  kUint8 = 0,
  kInt8 = 1,
  kUint16 = 2,
  kInt16 = 3,
  kUint32 = 4,
  kInt32 = 5,
  kFloat32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kUint64 = 10,
  kInt64 = 11,
  // 12 and every higher code are read as FLOAT64.
};

// The fewest bytes a value of this type takes in the file, to refuse counts that cannot fit.
std::uint64_t min_value_bytes(std::uint32_t type) {
  switch (type) {
    case kUint8:
    case kInt8:
    case kBool:
      return 1;
    case kUint16:
    case kInt16:
      return 2;
    case kUint32:
    case kInt32:
    case kFloat32:
      return 4;
    case kString:
      return 8;
    case kArray:
      return 12;
    default:
      return 8;
  }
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
    std::make_unsigned_t<T> value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value |= static_cast<std::make_unsigned_t<T>>(bytes[i]) << (8 * i);
    }
    return static_cast<T>(value);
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
    switch (type) {
      case kUint8:
        return number(read_int<std::uint8_t>());
      case kInt8:
        return number(read_int<std::int8_t>());
      case kUint16:
        return number(read_int<std::uint16_t>());
      case kInt16:
        return number(read_int<std::int16_t>());
      case kUint32:
        return number(read_int<std::uint32_t>());
      case kInt32:
        return number(read_int<std::int32_t>());
      case kFloat32:
        return number(std::bit_cast<float>(read_int<std::uint32_t>()));
      case kBool:
        return number(read_int<std::uint8_t>());
      case kString:
        return GgufValue{read_string()};
      case kArray:
        return read_array(depth + 1);
      case kUint64:
        return number(static_cast<double>(read_int<std::uint64_t>()));
      case kInt64:
        return number(static_cast<double>(read_int<std::int64_t>()));
      default:
        return number(std::bit_cast<double>(read_int<std::uint64_t>()));
    }
  }

 private:
  static GgufValue number(double value) { return GgufValue{value}; }

  GgufValue read_array(int depth) {
    if (depth > kMaxArrayDepth) engine_fail("arrays nested too deeply");
    const auto type = read_int<std::uint32_t>();
    const auto count = read_int<std::uint64_t>();
    check_fits(count, min_value_bytes(type), "array");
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

  // The alignment key of the metadata is not consulted: the data section is always 32-aligned.
  const std::uint64_t end = file.reader.position();
  file.data_offset =
      checked_add(end, kAlignment - 1, "data offset beyond 64 bits") / kAlignment * kAlignment;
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
  switch (ggml_type) {
    case kGgmlF32:
      return checked_mul(n, 4, too_large);
    case kGgmlF16:
      return checked_mul(n, 2, too_large);
    case kGgmlQ5_0:
      return checked_mul(n / 32, 22, too_large);
    case kGgmlQ8_0:
      return checked_mul(n / 32, 34, too_large);
    case kGgmlQ4_K:
      return checked_mul(n / 256, 144, too_large);
    case kGgmlQ6_K:
      return checked_mul(n / 256, 210, too_large);
    default:
      engine_fail("weight kind " + std::to_string(ggml_type) + " in " + std::string(name));
  }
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
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint8_t* b = &data.bytes[4 * i];
    const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                               std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    values[i] = std::bit_cast<float>(bits);
  }
  return values;
}

}  // namespace pelko::engine
