#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

// Reader of GGUF model files (versions 2 and 3 layout). Every failure throws EngineFault
// (pelko/engine/fault.hpp); its texts are internal and never reach the user.
namespace pelko::engine {

// GGML tensor type codes that the engine reads.
inline constexpr std::uint32_t kGgmlF32 = 0;
inline constexpr std::uint32_t kGgmlF16 = 1;
inline constexpr std::uint32_t kGgmlQ5_0 = 6;
inline constexpr std::uint32_t kGgmlQ8_0 = 8;
inline constexpr std::uint32_t kGgmlQ4_K = 12;
inline constexpr std::uint32_t kGgmlQ6_K = 14;

// An array of numbers kept as the file's bytes, so that it takes no more memory than in the
// file; each element reads as a double, as a single value of its type does.
class GgufNumbers {
 public:
  // `bytes` holds whole elements of a numeric type code; anything else throws.
  GgufNumbers(std::uint32_t type, std::vector<std::uint8_t> bytes);

  std::size_t size() const { return bytes_.size() / width_; }
  bool empty() const { return bytes_.empty(); }
  // Element i < size().
  double operator[](std::size_t i) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t type_;
  std::size_t width_;
};

// A metadata value: a number (every numeric type and BOOL, as a double), text, an array of
// numbers, or an array of other values (texts, arrays).
struct GgufValue {
  using Array = std::vector<GgufValue>;
  std::variant<double, std::string, Array, GgufNumbers> value;

  // The content of the expected kind, or nullptr when the value is of another kind.
  const double* number() const { return std::get_if<double>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const GgufNumbers* numbers() const { return std::get_if<GgufNumbers>(&value); }
};

struct TensorInfo {
  std::vector<std::uint64_t> dims;  // in file order
  std::uint64_t offset = 0;         // from the start of the data section
  std::uint32_t ggml_type = 0;
};

struct TensorData {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> dims;
  std::uint32_t ggml_type = 0;
};

// Hashing that lets the maps be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
template <typename T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// Exact reads from a file through a 1 MiB buffer; large reads bypass the buffer.
class GgufReader {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  explicit GgufReader(const std::filesystem::path& path);

  // Fills `dest` exactly or throws (end of file, read error).
  void read(std::span<std::uint8_t> dest);
  // Moves to an absolute file offset and discards the buffer.
  void seek(std::uint64_t offset);
  // Bytes consumed from the start of the file.
  std::uint64_t position() const { return file_position_ - (fill_ - consumed_); }
  // Bytes between the position and the end of the file as it was when opened.
  std::uint64_t remaining() const;
  std::uint64_t file_size() const { return file_size_; }

 private:
  std::filebuf file_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kBufferSize bytes
  std::size_t fill_ = 0;
  std::size_t consumed_ = 0;
  std::uint64_t file_position_ = 0;  // where the next read from the file starts
  std::uint64_t file_size_ = 0;
};

// An open model file: its metadata, its tensor table and the reader for tensor data.
struct GgufFile {
  TextMap<GgufValue> metadata;
  TextMap<TensorInfo> tensors;
  std::uint64_t data_offset = 0;  // absolute file offset of the data section
  GgufReader reader;
};

// Opens a file and reads its header, metadata and tensor table.
GgufFile gguf_open(const std::filesystem::path& path);

// The metadata value under `key`; a missing key throws "no entry found for key".
const GgufValue& gguf_get(const GgufFile& file, std::string_view key);

// Byte size of a tensor's data from its type and dimensions (no dimensions count as one
// element); an unsupported type or a size beyond 64 bits throws.
std::uint64_t gguf_tensor_size(std::uint32_t ggml_type, std::span<const std::uint64_t> dims,
                               std::string_view name);

// Reads one tensor's raw bytes. Moves the file position, so calls are sequential.
TensorData gguf_read_tensor(GgufFile& file, std::string_view name);

// Reads an F32 tensor (GGML type 0) as its values; another type throws.
std::vector<float> gguf_tensor_f32(GgufFile& file, std::string_view name);

}  // namespace pelko::engine
