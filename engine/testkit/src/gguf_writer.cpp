/*
 * Builds GGUF files from metadata and tensors collected in memory. Adding a tensor fixes its
 * offset at once, but its data is produced by its fill function only when the file is emitted or
 * the bytes are asked for. The header is rebuilt from the current lists on each call, so the data
 * section can move until the last item is added. Both the in-memory and the on-disk output go
 * through the same emit routine and so give the same bytes.
 */
#include "pelko/engine/testkit/gguf_writer.hpp"

#include <bit>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "pelko/engine/gguf.hpp"

namespace pelko::engine::testkit {
namespace {

constexpr std::uint64_t kAlignment = 32;

// Rounds up, leaving multiples as they are: 33 gives 64, 64 stays 64 and 0 stays 0.
std::uint64_t align_up(std::uint64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// Collects what `write` puts into a fresh ByteWriter and makes it the payload. The type code is
// kept apart, since array items are written without their own.
template <typename Fn>
MetaValue make(MetaType type, Fn&& write) {
  ByteWriter w;
  write(w);
  return MetaValue::raw(static_cast<std::uint32_t>(type), w.take());
}

}  // namespace

ByteWriter& ByteWriter::put(std::uint64_t v, int size) {
  // Shifting gives the low byte first whatever the host's byte order: a u16 of 0x1234 is written
  // as 34 12.
  for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

ByteWriter& ByteWriter::f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
ByteWriter& ByteWriter::f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }

// Counts from the start of this buffer, not of a file. The alignment must not be 0, as it is a
// divisor.
ByteWriter& ByteWriter::pad_to(std::size_t alignment) {
  bytes_.resize((bytes_.size() + alignment - 1) / alignment * alignment, '\0');
  return *this;
}

MetaValue MetaValue::raw(std::uint32_t type, std::string payload) {
  return MetaValue(type, std::move(payload));
}

MetaValue MetaValue::u8(std::uint8_t v) {
  return make(MetaType::kUint8, [&](ByteWriter& w) { w.u8(v); });
}
MetaValue MetaValue::i8(std::int8_t v) {
  return make(MetaType::kInt8, [&](ByteWriter& w) { w.i8(v); });
}
MetaValue MetaValue::u16(std::uint16_t v) {
  return make(MetaType::kUint16, [&](ByteWriter& w) { w.u16(v); });
}
MetaValue MetaValue::i16(std::int16_t v) {
  return make(MetaType::kInt16, [&](ByteWriter& w) { w.i16(v); });
}
MetaValue MetaValue::u32(std::uint32_t v) {
  return make(MetaType::kUint32, [&](ByteWriter& w) { w.u32(v); });
}
MetaValue MetaValue::i32(std::int32_t v) {
  return make(MetaType::kInt32, [&](ByteWriter& w) { w.i32(v); });
}
MetaValue MetaValue::f32(float v) {
  return make(MetaType::kFloat32, [&](ByteWriter& w) { w.f32(v); });
}
MetaValue MetaValue::boolean(bool v) {
  return make(MetaType::kBool, [&](ByteWriter& w) { w.u8(v ? 1 : 0); });
}
MetaValue MetaValue::u64(std::uint64_t v) {
  return make(MetaType::kUint64, [&](ByteWriter& w) { w.u64(v); });
}
MetaValue MetaValue::i64(std::int64_t v) {
  return make(MetaType::kInt64, [&](ByteWriter& w) { w.i64(v); });
}
MetaValue MetaValue::f64(double v) {
  return make(MetaType::kFloat64, [&](ByteWriter& w) { w.f64(v); });
}
MetaValue MetaValue::text(std::string_view v) {
  return make(MetaType::kString, [&](ByteWriter& w) { w.str(v); });
}

MetaValue MetaValue::array(MetaType element_type, const std::vector<MetaValue>& items) {
  return make(MetaType::kArray, [&](ByteWriter& w) {
    // The element type and count come once, then the bare payloads. An array as an item works too,
    // because its payload begins with its own element type and count.
    w.u32(static_cast<std::uint32_t>(element_type)).u64(items.size());
    for (const MetaValue& item : items) {
      // An item of another type would be written without its code and misread as element_type.
      if (item.type() != static_cast<std::uint32_t>(element_type)) {
        throw std::invalid_argument("array item of another type");
      }
      w.raw(item.payload());
    }
  });
}

MetaValue MetaValue::texts(const std::vector<std::string>& items) {
  return make(MetaType::kArray, [&](ByteWriter& w) {
    w.u32(static_cast<std::uint32_t>(MetaType::kString)).u64(items.size());
    for (const std::string& item : items) w.str(item);
  });
}

MetaValue MetaValue::i32s(const std::vector<std::int32_t>& items) {
  return make(MetaType::kArray, [&](ByteWriter& w) {
    w.u32(static_cast<std::uint32_t>(MetaType::kInt32)).u64(items.size());
    for (std::int32_t item : items) w.i32(item);
  });
}

void GgufWriter::add_metadata(std::string key, MetaValue value) {
  metadata_.emplace_back(std::move(key), std::move(value));
}

void GgufWriter::add(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type,
                     std::uint64_t size, TensorFill fill) {
  // Offsets count from the start of the data section. Tensors of 40 and 8 bytes get offsets 0 and
  // 64 and leave data_size_ at 72, as padding is added only before the next tensor.
  const std::uint64_t offset = align_up(data_size_);
  data_size_ = offset + size;
  tensors_.push_back(Tensor{.name = std::move(name),
                            .dims = std::move(dims),
                            .ggml_type = ggml_type,
                            .size = size,
                            .offset = offset,
                            .fill = std::move(fill)});
}

void GgufWriter::add_tensor(std::string name, std::vector<std::uint64_t> dims,
                            std::uint32_t ggml_type, TensorFill fill) {
  // Computed before the call below, whose arguments move name and dims away.
  const std::uint64_t size = gguf_tensor_size(ggml_type, dims, name);
  add(std::move(name), std::move(dims), ggml_type, size, std::move(fill));
}

void GgufWriter::add_tensor_bytes(std::string name, std::vector<std::uint64_t> dims,
                                  std::uint32_t ggml_type, std::vector<std::uint8_t> data) {
  const std::uint64_t size = data.size();
  // The closure owns the data and only copies it out, so each call gives the same bytes. The size
  // is that of the data and is not compared with the dimensions.
  add(std::move(name), std::move(dims), ggml_type, size,
      [data = std::move(data)](std::span<std::uint8_t> out) {
        std::copy(data.begin(), data.end(), out.begin());
      });
}

std::string GgufWriter::header() const {
  ByteWriter w;
  // The counts precede the entries they describe.
  w.u32(0x46554747).u32(version_).u64(tensors_.size()).u64(metadata_.size());
  for (const auto& [key, value] : metadata_) w.str(key).u32(value.type()).raw(value.payload());
  for (const Tensor& t : tensors_) {
    w.str(t.name).u32(static_cast<std::uint32_t>(t.dims.size()));
    for (std::uint64_t d : t.dims) w.u64(d);
    // The offset is relative to the data section, so it doesn't depend on the header's own length.
    w.u32(t.ggml_type).u64(t.offset);
  }
  return w.take();
}

// Builds the whole header just to measure it, and the result changes when metadata or tensors are
// added.
std::uint64_t GgufWriter::data_offset() const { return align_up(header().size()); }

std::vector<std::uint8_t> GgufWriter::tensor_bytes(std::string_view name) const {
  // With repeated names the first tensor added is the one returned.
  for (const Tensor& t : tensors_) {
    if (t.name == name) {
      std::vector<std::uint8_t> data(t.size);
      t.fill(data);
      return data;
    }
  }
  throw std::out_of_range("no tensor " + std::string(name));
}

// Hands the file to `sink` piece by piece: the padded header, then each tensor padded.
template <typename Sink>
void GgufWriter::emit(Sink&& sink) const {
  std::string head = header();
  head.resize(align_up(head.size()), '\0');
  sink(std::string_view(head));
  std::uint64_t at = 0;
  std::vector<std::uint8_t> data;
  for (const Tensor& t : tensors_) {
    // Fills the gap left by alignment: after 40 bytes with the next offset at 64, it is 24 zeros.
    // The string is a temporary, so a sink must use its view during the call. Nothing is padded
    // after the last tensor.
    sink(std::string(t.offset - at, '\0'));
    // Zeroed first, so bytes that a fill leaves alone have a fixed value.
    data.assign(t.size, 0);
    t.fill(data);
    sink(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    at = t.offset + t.size;
    data.clear();
    // Asks for the memory back before the next assign, which could otherwise hold the old buffer
    // while allocating a larger one.
    data.shrink_to_fit();
  }
}

std::string GgufWriter::to_bytes() const {
  std::string out;
  emit([&](std::string_view piece) { out.append(piece); });
  return out;
}

void GgufWriter::write_file(const std::filesystem::path& path) const {
  std::filesystem::path part = path;
  part += ".part";
  // Always throws, so the steps after a failed check don't run. Removal uses an error code so that
  // its own failure can't replace the reason given.
  const auto give_up = [&](const std::string& why) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    throw std::runtime_error(why);
  };
  {
    // The inner scope closes the stream before the file is renamed.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) give_up("could not create " + part.string());
    emit([&](std::string_view piece) {
      // A failed write leaves the stream in a failed state and later writes do nothing, so one
      // check after the flush covers them all.
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    // Pushes out buffered bytes so that their errors show in the check below.
    out.flush();
    if (!out) give_up("could not write " + part.string());
  }
  std::error_code error;
  // `path` is touched only here, once the data is complete, so an earlier failure leaves an
  // existing file there as it was.
  std::filesystem::rename(part, path, error);
  if (error)
    give_up("could not rename " + part.string() + " to " + path.string() + ": " + error.message());
}

}  // namespace pelko::engine::testkit
