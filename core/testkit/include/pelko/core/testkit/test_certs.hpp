#pragma once

#include <filesystem>

#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::core::testkit {

// Which server certificate a test serves.
enum class TestLeaf {
  localhost,   // DNS:localhost and IP:127.0.0.1
  wrong_host,  // DNS:wrong.example only
};

// A certificate authority and two P-256 server certificates it signed, made at run time and
// written as PEM files into a fresh temporary folder that the destructor removes. Trust
// ca_file() (an extra CA file) and serve cert_file(leaf) with key_file(leaf).
class TestCerts {
 public:
  // Throws std::runtime_error when OpenSSL or the file system fails.
  TestCerts();

  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path ca_file() const;
  std::filesystem::path cert_file(TestLeaf leaf) const;
  std::filesystem::path key_file(TestLeaf leaf) const;

 private:
  engine::testkit::TempDir folder_;
};

}  // namespace pelko::core::testkit
