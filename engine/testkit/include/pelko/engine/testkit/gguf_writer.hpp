#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Test support: GGUF files built in code, valid or deliberately damaged.
namespace pelko::engine::testkit {

// Little-endian bytes for hand-made file pieces.
class ByteWriter {
 public:
  ByteWriter& u8(std::uint8_t v) { return put(v, 1); }
  ByteWriter& u16(std::uint16_t v) { return put(v, 2); }
  ByteWriter& u32(std::uint32_t v) { return put(v, 4); }
  ByteWriter& u64(std::uint64_t v) { return put(v, 8); }
  ByteWriter& i8(std::int8_t v) { return put(static_cast<std::uint8_t>(v), 1); }
  ByteWriter& i16(std::int16_t v) { return put(static_cast<std::uint16_t>(v), 2); }
  ByteWriter& i32(std::int32_t v) { return put(static_cast<std::uint32_t>(v), 4); }
  ByteWriter& i64(std::int64_t v) { return put(static_cast<std::uint64_t>(v), 8); }
  ByteWriter& f32(float v);
  ByteWriter& f64(double v);
  // A GGUF string: u64 byte length, then the bytes.
  ByteWriter& str(std::string_view s) { return u64(s.size()).raw(s); }
  ByteWriter& raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  // Zero bytes up to the next multiple of `alignment`.
  ByteWriter& pad_to(std::size_t alignment);

  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  ByteWriter& put(std::uint64_t v, int size);
  std::string bytes_;
};

// GGUF metadata value type codes.
enum class MetaType : std::uint32_t {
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
  kFloat64 = 12,
};

// A metadata value with its type code, kept as the bytes that follow the type in the file.
class MetaValue {
 public:
  static MetaValue u8(std::uint8_t v);
  static MetaValue i8(std::int8_t v);
  static MetaValue u16(std::uint16_t v);
  static MetaValue i16(std::int16_t v);
  static MetaValue u32(std::uint32_t v);
  static MetaValue i32(std::int32_t v);
  static MetaValue f32(float v);
  static MetaValue boolean(bool v);
  static MetaValue u64(std::uint64_t v);
  static MetaValue i64(std::int64_t v);
  static MetaValue f64(double v);
  static MetaValue text(std::string_view v);
  // An array; every item must have `element_type`.
  static MetaValue array(MetaType element_type, const std::vector<MetaValue>& items);
  static MetaValue texts(const std::vector<std::string>& items);
  static MetaValue i32s(const std::vector<std::int32_t>& items);
  // Any type code with the given payload bytes, for codes the reader must cope with.
  static MetaValue raw(std::uint32_t type, std::string payload);

  std::uint32_t type() const { return type_; }
  const std::string& payload() const { return payload_; }

 private:
  MetaValue(std::uint32_t type, std::string payload) : type_(type), payload_(std::move(payload)) {}
  std::uint32_t type_;
  std::string payload_;
};

// Writes a tensor's data into a buffer of exactly its byte size. Must give the same bytes on every
// call: the writer calls it once per write, and tensor_bytes() calls it again.
using TensorFill = std::function<void(std::span<std::uint8_t>)>;

// A GGUF file: header, metadata in the order added (repeated keys are written as given), tensor
// infos, the data section 32-byte aligned and each tensor's data 32-byte aligned within it.
class GgufWriter {
 public:
  explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

  void add_metadata(std::string key, MetaValue value);
  // A tensor of a type the engine reads; its size follows from the type and the dimensions.
  void add_tensor(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type,
                  TensorFill fill);
  // A tensor with the given data, whatever its type.
  void add_tensor_bytes(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type,
                        std::vector<std::uint8_t> data);

  // Offset of the data section, a multiple of 32.
  std::uint64_t data_offset() const;
  // A tensor's data as it is written (recomputed; throws std::out_of_range for unknown names).
  std::vector<std::uint8_t> tensor_bytes(std::string_view name) const;

  // The header up to the end of the tensor infos, unpadded.
  std::string header() const;
  // The whole file in memory (for small files).
  std::string to_bytes() const;
  // Streams the file to `path` (through "path.part", renamed at the end), holding at most one
  // tensor's data in memory.
  void write_file(const std::filesystem::path& path) const;

 private:
  struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t ggml_type;
    std::uint64_t size;
    std::uint64_t offset;
    TensorFill fill;
  };
  void add(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type,
           std::uint64_t size, TensorFill fill);
  template <typename Sink>
  void emit(Sink&& sink) const;

  std::uint32_t version_;
  std::vector<std::pair<std::string, MetaValue>> metadata_;
  std::vector<Tensor> tensors_;
  std::uint64_t data_size_ = 0;
};

}  // namespace pelko::engine::testkit
