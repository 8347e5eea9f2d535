// Per-thread pools of reusable scratch buffers, one pool per element kind. Once buffers of the
// sizes in use circulate, taking and giving back allocate nothing. A pool belongs to its thread: no
// locks.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelko::engine {

// The four element kinds that have a pool: bytes, halves, floats and ints.
template <class T>
concept ScratchElement = std::same_as<T, std::int8_t> || std::same_as<T, std::int16_t> ||
    std::same_as<T, float> || std::same_as<T, std::int32_t>;

// At most this many buffers wait in one pool; a buffer given back beyond that is freed.
inline constexpr std::size_t kScratchPoolLimit = 24;

enum class ScratchState : std::uint8_t { untouched = 0, live = 1, destroyed = 2 };

// Returns a buffer of exactly n elements, owned by the caller until given back: the pooled buffer
// with the smallest capacity of at least n (the earliest of equals), else a new one. Its first
// elements keep whatever the last user left; elements it has grown by are zero. Throws EngineFault
// when the calling thread's pool is already destroyed (during thread exit).
template <ScratchElement T>
std::vector<T> scratch_take(std::size_t n);

// Moves `buffer` (from any thread's pool, or freshly allocated) into the calling thread's pool,
// leaving `buffer` empty; a full pool frees it instead. During thread exit, once the pool is
// destroyed, the buffer is freed and nothing fails, so destructors may give buffers back.
template <ScratchElement T>
void scratch_give(std::vector<T>& buffer);

// The state of the calling thread's pool of this kind and the number of buffers waiting in it;
// neither touches an untouched pool (for diagnostics and tests).
template <ScratchElement T>
ScratchState scratch_state() noexcept;
template <ScratchElement T>
std::size_t scratch_pooled() noexcept;

}  // namespace pelko::engine
