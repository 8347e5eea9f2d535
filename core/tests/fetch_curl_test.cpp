// The system's curl program against an HTTPS server on the loopback that serves byte ranges.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelko/core/fakecurl/fake_curl.hpp"
#include "pelko/core/fetch.hpp"
#include "pelko/core/testkit/test_certs.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr std::string_view kStopped =
    "The download stopped. Check the internet connection and free disk space, then try again. "
    "It carries on where it was.";
// The held route sends this much of its body, then waits until released.
constexpr std::size_t kHeldBytes = 256 * 1024;

std::string model_bytes() {
  std::string bytes(1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 997);
  return bytes;
}

// The start of a "Range: bytes=N-" header; nothing for any other form.
std::optional<std::size_t> range_start(std::string_view range) {
  constexpr std::string_view prefix = "bytes=";
  if (!range.starts_with(prefix) || !range.ends_with("-")) return std::nullopt;
  const std::string_view digits = range.substr(prefix.size(), range.size() - prefix.size() - 1);
  std::size_t start = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return start;
}

// An HTTPS server on 127.0.0.1 with a few fixed routes over one body:
//   /model.bin    honours "Range: bytes=N-" with 206;
//   /held.bin     the same, but until release() sends only kHeldBytes and then waits;
//   /norange.bin  always the whole body with 200;
//   /redirect.bin a redirect to http:// on the same port;
//   anything else 404.
class TestHttpsServer {
 public:
  TestHttpsServer(const testkit::TestCerts& certs, std::string body)
      : body_(std::move(body)), tls_(ssl::context::tls_server) {
    tls_.use_certificate_chain_file(certs.cert_file(testkit::TestLeaf::localhost).string());
    tls_.use_private_key_file(certs.key_file(testkit::TestLeaf::localhost).string(),
                              ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }

  ~TestHttpsServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // Wakes the blocked accept; the loop then sees the stop.
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
    accepting_.join();
    for (std::thread& t : serving_) t.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  // The target and Range header of every request so far.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (true) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (error) continue;
      serving_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    boost::system::error_code error;
    ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    stream.handshake(ssl::stream_base::server, error);
    if (error) return;
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    http::read(stream, buffer, request, error);
    if (error) return;
    const std::string target(request.target());
    const std::string range(request[http::field::range]);
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(target, range);
    }

    std::string head;
    std::string_view body;
    bool hold = false;
    if (target == "/model.bin" || target == "/held.bin" || target == "/norange.bin") {
      const auto start = target == "/norange.bin" ? std::nullopt : range_start(range);
      if (start && *start < body_.size()) {
        body = std::string_view(body_).substr(*start);
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(*start) +
               "-" + std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) + "\r\n";
      } else {
        body = body_;
        head = "HTTP/1.1 200 OK\r\n";
      }
      std::lock_guard lock(mutex_);
      hold = target == "/held.bin" && !released_;
    } else if (target == "/redirect.bin") {
      head = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port_) +
             "/model.bin\r\n";
    } else {
      head = "HTTP/1.1 404 Not Found\r\n";
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head), error);
    if (error) return;
    asio::write(stream, asio::buffer(hold ? body.substr(0, kHeldBytes) : body), error);
    if (error || !hold) {
      stream.shutdown(error);
      return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || released_; });
  }

  const std::string body_;
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::thread accepting_;
  std::vector<std::thread> serving_;
};

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string read_text(const fs::path& path) {
  const auto bytes = os::file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

class FetchCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kCurlProgram)) {
      if (in_ci()) GTEST_FAIL() << kCurlProgram << " is missing in CI";
      GTEST_SKIP() << kCurlProgram << " is missing";
    }
    // Before any thread starts: the child inherits the test CA and never goes through a proxy.
    ::setenv("CURL_CA_BUNDLE", certs.ca_file().c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    server.emplace(certs, body);
  }

  void download(const std::string& name) {
    const ModelFile row{name, body.size(), fakecurl::sha256_hex(body)};
    fetch_download(slot, models, server->origin(), download_url, std::vector<ModelFile>{row}, curl);
  }
  std::uint64_t part_size(const std::string& name) const {
    std::error_code error;
    const auto size = fs::file_size(models / (name + ".part"), error);
    return error ? 0 : size;
  }

  const std::string body = model_bytes();
  testkit::TestCerts certs;
  os::TempFolder temp;
  fs::path models = temp / "models";
  std::optional<TestHttpsServer> server;
  fakecurl::PollClock clock;
  DownloadSlot slot;
  Curl curl{kCurlProgram, &clock};
};

TEST_F(FetchCurlTest, DownloadsAWholeFile) {
  download("model.bin");

  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
  EXPECT_TRUE(read_text(models / "model.bin") == body);
  EXPECT_FALSE(fs::exists(models / "model.bin.part"));
}

TEST_F(FetchCurlTest, ResumesACancelledDownloadWhereItStopped) {
  clock.on_sleep = [this](int count) {
    if (part_size("held.bin") >= kHeldBytes / 2 || count > 20'000) slot.cancel.store(true);
  };
  download("held.bin");

  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
  const std::uint64_t kept = part_size("held.bin");
  ASSERT_GE(kept, kHeldBytes / 2);
  ASSERT_LE(kept, kHeldBytes);

  server->release();
  clock.on_sleep = nullptr;
  download("held.bin");

  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
  EXPECT_TRUE(read_text(models / "held.bin") == body);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].second, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(FetchCurlTest, RefusalsStopWithTheStoppedTextAndKeepThePart) {
  struct Case {
    std::string name;
    std::size_t part_before;  // bytes of the body already in the ".part"
  };
  const Case cases[] = {
      {"missing.bin", 0},     // 404
      {"redirect.bin", 0},    // to http://, which only https may follow
      {"norange.bin", 1000},  // answers a resume with the whole body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(models);
    const fs::path part = models / (c.name + ".part");
    if (c.part_before > 0) os::put_file(part, std::string_view(body).substr(0, c.part_before));

    download(c.name);

    EXPECT_EQ(download_state(slot), DownloadState{DownloadFailed{std::string(kStopped)}});
    EXPECT_FALSE(fs::exists(models / c.name));
    if (c.part_before > 0) {
      EXPECT_TRUE(read_text(part) == body.substr(0, c.part_before));
    }
  }
  // The redirect was never followed: no request but the three above reached the server.
  EXPECT_EQ(server->requests().size(), 3u);
}

}  // namespace
}  // namespace pelko::core
