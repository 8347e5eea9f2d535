// Serves the embedded pages on the loopback for the browser tests, each with a fresh style nonce
// and its content security policy, exactly as the shell serves them. Prints "port N" once it
// listens, then serves until killed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pelko/app/context.hpp"
#include "pelko/app/embedded.hpp"
#include "pelko/base/random.hpp"

namespace {

using pelko::app::AppContext;

constexpr std::size_t kMaxRequest = 64 * 1024;

std::string read_request(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

std::string content_type(const std::string& path) {
  return path.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8";
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void serve(int fd, const AppContext& context) {
  const std::string request = read_request(fd);
  const std::size_t space = request.find(' ');
  const std::size_t end = request.find(' ', space + 1);
  const std::string path =
      space == std::string::npos || end == std::string::npos
          ? ""
          : request.substr(space + 1, end - space - 1);
  const auto page = pelko::app::serve_page(context, path, pelko::base::system_random());
  std::string answer;
  if (!request.starts_with("GET ") || !page) {
    answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    answer = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type(path) +
             "\r\nContent-Security-Policy: " + page->policy +
             "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(page->body.size()) +
             "\r\nConnection: close\r\n\r\n" + page->body;
  }
  write_all(fd, answer);
}

}  // namespace

int main() {
  const AppContext context = pelko::app::context_build(pelko::app::embedded_assets());
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("page server");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  while (true) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    serve(fd, context);
    close(fd);
  }
}
