#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace pelko::base {

// Random bytes for keys, ids and nonces. Code that needs them takes a Random& so tests can
// script them with ScriptedRandom. Implementations are safe to call from any thread.
class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` entirely. Throws std::system_error when the system cannot give random bytes;
  // it never fills with anything weaker.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The process-wide real generator (the kernel's getrandom).
Random& system_random();

// Hands out the bytes it was given, in order.
class ScriptedRandom final : public Random {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes = {});
  // Throws std::out_of_range, filling nothing, when fewer than out.size() bytes are left.
  void fill(std::span<std::uint8_t> out) override;

  // Appends bytes to the script.
  void add(std::span<const std::uint8_t> bytes);
  // Bytes not handed out yet.
  std::size_t remaining() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

}  // namespace pelko::base
