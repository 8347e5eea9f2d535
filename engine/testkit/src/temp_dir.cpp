/*
 * The constructor makes a fresh folder under the system's temporary directory, the destructor
 * deletes it with its contents, and write_bytes replaces a file or throws.
 */
#include "pelko/engine/testkit/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace pelko::engine::testkit {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  const unsigned noise = std::random_device{}();
  for (int attempt = 0;; ++attempt) {
    path_ = std::filesystem::temp_directory_path() /
            ("pelko-engine-" + std::to_string(stamp) + "-" + std::to_string(thread) + "-" +
             std::to_string(noise) + "-" + std::to_string(counter++));
    // False means the name already exists, so the loop retries with the next counter value, up to
    // 101 tries; other errors throw.
    if (std::filesystem::create_directory(path_)) return;
    if (attempt == 100) throw std::runtime_error("could not create a temporary folder");
  }
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Pushes buffered bytes out so the check below sees their write errors.
  out.flush();
  if (!out) throw std::runtime_error("could not write " + path.string());
}

}  // namespace pelko::engine::testkit
