#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace pelko::engine {

// A standard allocator whose storage starts at a multiple of Align bytes, so that vector kernels
// read whole cache lines (and, with 4096, whole pages for direct file reads).
template <class T, std::size_t Align>
struct AlignedAllocator {
  using value_type = T;
  static_assert(Align >= alignof(T) && (Align & (Align - 1)) == 0);

  template <class U>
  struct rebind {
    using other = AlignedAllocator<U, Align>;
  };

  AlignedAllocator() noexcept = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U, Align>&) noexcept {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{Align}));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete (p, std::align_val_t{Align}); }

  template <class U>
  bool operator==(const AlignedAllocator<U, Align>&) const noexcept {
    return true;
  }
};

// A vector whose data starts on a 64-byte cache line.
template <class T>
using LineVector = std::vector<T, AlignedAllocator<T, 64>>;

// A byte buffer whose data starts on a 4096-byte page.
using PageBuffer = std::vector<unsigned char, AlignedAllocator<unsigned char, 4096>>;

}  // namespace pelko::engine
