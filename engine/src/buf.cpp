#include "pelko/engine/buf.hpp"

#include <utility>

#include "pelko/engine/fault.hpp"

namespace pelko::engine {

namespace {

// The buffers of one thread and kind. It is built on the thread's first take or give, which
// registers its destructor as that thread's exit clean-up; a thread that never uses it has none.
template <ScratchElement T>
struct ScratchPool {
  ScratchPool();
  ~ScratchPool();

  bool busy = false;
  std::vector<std::vector<T>> buffers;
};

// Kept outside ScratchPool because it has to stay readable after the pool's destructor has run:
// a trivially destructible thread-local lives until the thread's storage goes.
template <ScratchElement T>
thread_local ScratchState pool_state = ScratchState::untouched;

template <ScratchElement T>
ScratchPool<T>::ScratchPool() {
  buffers.reserve(kScratchPoolLimit);
  pool_state<T> = ScratchState::live;
}

template <ScratchElement T>
ScratchPool<T>::~ScratchPool() {
  pool_state<T> = ScratchState::destroyed;
}

template <ScratchElement T>
ScratchPool<T>& this_thread_pool() {
  thread_local ScratchPool<T> pool;
  return pool;
}

// Marks the pool in use for one take or give; a nested use on the same thread is a fault.
template <ScratchElement T>
class Guard {
 public:
  explicit Guard(ScratchPool<T>& pool) : pool_(pool) {
    if (pool_.busy) engine_fail("scratch pool used while already in use on this thread");
    pool_.busy = true;
  }
  ~Guard() { pool_.busy = false; }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  ScratchPool<T>& pool_;
};

}  // namespace

template <ScratchElement T>
std::vector<T> scratch_take(std::size_t n) {
  if (pool_state<T> == ScratchState::destroyed) {
    engine_fail("scratch buffer taken on a thread that is ending");
  }
  ScratchPool<T>& pool = this_thread_pool<T>();
  Guard<T> guard(pool);

  std::vector<T> chosen;
  std::size_t best = pool.buffers.size();
  for (std::size_t i = 0; i < pool.buffers.size(); ++i) {
    const std::size_t capacity = pool.buffers[i].capacity();
    if (capacity >= n &&
        (best == pool.buffers.size() || capacity < pool.buffers[best].capacity())) {
      best = i;
    }
  }
  if (best < pool.buffers.size()) {
    chosen = std::move(pool.buffers[best]);
    if (best + 1 < pool.buffers.size()) pool.buffers[best] = std::move(pool.buffers.back());
    pool.buffers.pop_back();
  }
  // resize keeps the first elements, zeroes the added ones and keeps the capacity when cutting.
  chosen.resize(n);
  return chosen;
}

template <ScratchElement T>
void scratch_give(std::vector<T>& buffer) {
  std::vector<T> given = std::exchange(buffer, std::vector<T>());
  // After the thread's clean-up the buffer is simply freed: this runs in destructors.
  if (pool_state<T> == ScratchState::destroyed) return;
  ScratchPool<T>& pool = this_thread_pool<T>();
  Guard<T> guard(pool);
  if (pool.buffers.size() < kScratchPoolLimit) pool.buffers.push_back(std::move(given));
}

template <ScratchElement T>
ScratchState scratch_state() noexcept {
  return pool_state<T>;
}

template <ScratchElement T>
std::size_t scratch_pooled() noexcept {
  return pool_state<T> == ScratchState::live ? this_thread_pool<T>().buffers.size() : 0;
}

#define PELKO_SCRATCH_KIND(T)                             \
  template std::vector<T> scratch_take<T>(std::size_t n); \
  template void scratch_give<T>(std::vector<T> & buffer); \
  template ScratchState scratch_state<T>() noexcept;      \
  template std::size_t scratch_pooled<T>() noexcept;

PELKO_SCRATCH_KIND(std::int8_t)
PELKO_SCRATCH_KIND(std::int16_t)
PELKO_SCRATCH_KIND(float)
PELKO_SCRATCH_KIND(std::int32_t)

#undef PELKO_SCRATCH_KIND

}  // namespace pelko::engine
