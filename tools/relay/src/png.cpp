#include "png.hpp"

#include <turbojpeg.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <memory>
#include <system_error>

namespace pelko::relay {

namespace {

constexpr int kMaxSide = 16384;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
           std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::expected<RgbImage, std::string> decode_jpeg(std::span<const std::uint8_t> jpeg) {
  std::unique_ptr<void, decltype(&tjDestroy)> handle(tjInitDecompress(), tjDestroy);
  if (!handle || jpeg.empty()) return std::unexpected("the frame is not a JPEG");
  RgbImage image;
  int subsampling = 0;
  int colourspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(handle.get(), data, size, &image.width, &image.height, &subsampling,
                          &colourspace) != 0 ||
      image.width <= 0 || image.height <= 0 || image.width > kMaxSide || image.height > kMaxSide) {
    return std::unexpected("the frame is not a JPEG");
  }
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  if (tjDecompress2(handle.get(), data, size, image.rgb.data(), image.width, 0, image.height,
                    TJPF_RGB, 0) != 0) {
    return std::unexpected("the frame does not decode");
  }
  return image;
}

std::expected<void, std::string> write_png(const std::filesystem::path& path,
                                           const RgbImage& image) {
  const std::size_t row = static_cast<std::size_t>(image.width) * 3;
  if (image.width <= 0 || image.height <= 0 || image.rgb.size() != row * image.height) {
    return std::unexpected("the picture has no pixels");
  }
  // Each row is preceded by its filter byte (0: none).
  std::vector<std::uint8_t> raw;
  raw.reserve((row + 1) * image.height);
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);
    const auto* begin = image.rgb.data() + row * y;
    raw.insert(raw.end(), begin, begin + row);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6) !=
      Z_OK) {
    return std::unexpected("the picture cannot be compressed");
  }
  packed.resize(packed_size);

  std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, static_cast<std::uint32_t>(image.width));
  put_u32(header, static_cast<std::uint32_t>(image.height));
  header.insert(header.end(),
                {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter set, no interlace
  chunk(file, "IHDR", header);
  chunk(file, "IDAT", packed);
  chunk(file, "IEND", {});

  std::filesystem::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    if (!out) return std::unexpected("cannot write " + part.string());
  }
  std::error_code error;
  std::filesystem::rename(part, path, error);
  if (error) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace pelko::relay
