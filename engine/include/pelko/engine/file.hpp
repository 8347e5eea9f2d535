// An open file read and written at explicit offsets: the small layer the block shelf stores
// through. Positioned calls never move a shared file position, so several threads may read
// through one handle at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace pelko::engine {

enum class FileAccess {
  kRead,       // the file must exist
  kReadWrite,  // created (readable by the owner only) when missing
};

class PositionedFile {
 public:
  PositionedFile() = default;  // not open
  PositionedFile(PositionedFile&& other) noexcept;
  PositionedFile& operator=(PositionedFile&& other) noexcept;
  PositionedFile(const PositionedFile&) = delete;
  PositionedFile& operator=(const PositionedFile&) = delete;
  ~PositionedFile();  // closes the file

  // Opens `path`. Throws EngineFault naming the path and the system's reason.
  static PositionedFile open(const std::filesystem::path& path, FileAccess access);

  bool is_open() const noexcept { return handle_ >= 0; }

  // One positioned read of up to out.size() bytes at `offset`, repeated when the system
  // interrupts it. Returns the number of bytes read, fewer only at the end of the file (0 there).
  // Throws EngineFault on a read error or when the file is not open.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // One positioned write of up to bytes.size() bytes at `offset`, repeated when the system
  // interrupts it. Returns the number of bytes written, which may be fewer (or 0). Throws
  // EngineFault on a write error or when the file is not open.
  std::size_t write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // The file's size in bytes, and cutting (or extending with zeros) it to `size`. Throw
  // EngineFault on failure.
  std::uint64_t size() const;
  void truncate(std::uint64_t size);

 private:
  explicit PositionedFile(std::intptr_t handle) noexcept : handle_(handle) {}

  std::intptr_t handle_ = -1;  // the system's handle; negative when not open
};

}  // namespace pelko::engine
