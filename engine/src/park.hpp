// Parking a thread on a 32-bit word: the small layer the worker pool waits on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace pelko::engine {

// Blocks the calling thread while `word` holds `expected`, for at most `timeout`. Returns early
// when another thread calls park_wake on the same word, when the word no longer holds `expected` at
// the moment of the call, or spuriously; callers re-check their condition after every return.
void park_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               std::chrono::nanoseconds timeout);

// Ends the wait of one thread parked on `word`, if any.
void park_wake(std::atomic<std::uint32_t>& word);

}  // namespace pelko::engine
