#include "pelko/os/thread_name.hpp"

#include <pthread.h>

#include <array>

namespace pelko::os {
namespace {

// The kernel's limit for a thread name, without its terminating NUL.
constexpr std::size_t kNameBytes = 15;

}  // namespace

void name_this_thread(std::string_view name) {
  const std::string kept(name.substr(0, kNameBytes));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

std::string this_thread_name() {
  std::array<char, kNameBytes + 1> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) return {};
  return std::string(name.data());
}

}  // namespace pelko::os
