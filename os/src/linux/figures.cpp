#include "pelko/os/figures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>

#include "fd.hpp"

namespace pelko::os {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// The bytes of a line's value such as "   16318852 kB"; nothing unless it is exactly a number of
// kB that fits in 64 bits once multiplied out.
std::optional<std::uint64_t> kilobytes_in_bytes(std::string_view value) {
  value = skip_blanks(value);
  std::uint64_t kilobytes = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kilobytes);
  if (error != std::errc() || end == value.data()) return std::nullopt;
  std::string_view unit = value.substr(static_cast<std::size_t>(end - value.data()));
  if (unit.empty() || !is_blank(unit.front())) return std::nullopt;
  unit = skip_blanks(unit);
  if (!unit.starts_with("kB") || !skip_blanks(unit.substr(2)).empty()) return std::nullopt;
  if (kilobytes > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return kilobytes * 1024;
}

std::optional<std::string> read_small_file(const char* path) {
  const posix::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // /proc/meminfo is a few kB; the fields read here are at its top.
  constexpr std::size_t kLimit = 64 * 1024;
  std::string text(kLimit, '\0');
  std::size_t used = 0;
  while (used < kLimit) {
    const ssize_t got = ::read(fd.get(), text.data() + used, kLimit - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return text;
}

class RealFigures final : public SystemFigures {
 public:
  std::optional<MemoryStatus> memory_status() const override {
    const std::optional<std::string> text = read_small_file("/proc/meminfo");
    if (!text) return std::nullopt;
    return parse_meminfo(*text);
  }

  unsigned processor_count() const override {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 && count <= std::numeric_limits<unsigned>::max() ? static_cast<unsigned>(count)
                                                                      : 0;
  }
};

}  // namespace

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> total;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::optional<std::uint64_t>* field = name == "MemAvailable" ? &available
                                          : name == "MemTotal"   ? &total
                                                                 : nullptr;
    if (field == nullptr || field->has_value()) continue;
    *field = kilobytes_in_bytes(line.substr(colon + 1));
    if (!field->has_value()) return std::nullopt;
  }
  if (!available || !total) return std::nullopt;
  return MemoryStatus{.available_bytes = *available, .total_bytes = *total};
}

const SystemFigures& system_figures() {
  static const RealFigures figures;
  return figures;
}

}  // namespace pelko::os
