#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "connection.hpp"
#include "pointer.hpp"
// X.h names a constant of XQueryBestSize CursorShape, which is our pointer-shape type; the constant
// is not used here.
#undef CursorShape
#include "pelko/media/cursor_source.hpp"
#include "pelko/media/duplication.hpp"
#include "pelko/media/gpu.hpp"

namespace pelko::media::x11 {

// The capture layer over an X server: one adapter whose outputs are the monitors (named as the
// display list names them), each duplicated by reading the screen into system memory when XDamage
// reports it changed. The device is plain memory and has no video processor. Any thread; each
// object one at a time.
class X11GraphicsSystem final : public GraphicsSystem {
 public:
  // `display_name` as for XOpenDisplay (empty: DISPLAY). `allow_shm` false reads the screen
  // through ordinary image requests only.
  explicit X11GraphicsSystem(std::string display_name, bool allow_shm = true);
  std::expected<std::vector<OutputEntry>, OsFault> list_outputs() override;
  std::expected<std::unique_ptr<DisplayOutput>, OsFault> open_output(
      const OutputEntry& entry) override;
  std::expected<std::unique_ptr<GpuDevice>, OsFault> create_device(std::uint32_t adapter,
                                                                   bool video_support) override;

 private:
  std::string display_name_;
  bool allow_shm_;
  // For the monitor list; each duplication has a connection of its own.
  std::shared_ptr<Connection> connection_;
};

// A texture in system memory; a staging one can be mapped.
class MemoryTexture final : public Texture {
 public:
  explicit MemoryTexture(const TextureDesc& desc);
  TextureDesc desc() const override { return desc_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  // Set when the last copy into this texture was refused; mapping it then fails.
  bool copy_refused = false;

 private:
  TextureDesc desc_;
  std::vector<std::uint8_t> bytes_;
};

// Textures in memory. A copy between textures of different sizes copies nothing and makes the
// next map of the destination fail, so that the capturer sees the fault.
class MemoryDevice final : public GpuDevice {
 public:
  std::expected<std::unique_ptr<Texture>, OsFault> create_texture(const TextureDesc& desc) override;
  void copy_resource(Texture& dst, Texture& src) override;
  std::expected<MappedImage, OsFault> map(Texture& texture) override;
  void unmap(Texture&) override {}
  std::expected<std::unique_ptr<VideoDevice>, OsFault> video_device() override;
  std::expected<std::unique_ptr<VideoContext>, OsFault> video_context() override;
};

// The pointer through XFIXES: the shape's serial number as its handle, its pixels in straight
// alpha with an AND mask that hides the fully transparent ones. An entirely transparent shape
// does not show.
class X11CursorSource final : public CursorSource {
 public:
  explicit X11CursorSource(std::string display_name);
  std::optional<CursorInfo> cursor_info() override;
  std::expected<CursorShape, OsFault> cursor_shape(CursorHandle handle) override;

 private:
  PointerReader reader_;
};

}  // namespace pelko::media::x11
