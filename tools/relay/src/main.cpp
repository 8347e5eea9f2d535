// pelko-relay: the stand-in relay and sign-in page on one address, plain or TLS, until SIGINT or
// SIGTERM.

#include <csignal>
#include <cstdio>
#include <string_view>

#include "pelko/relay/relay.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: pelko-relay [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE] [--auto]\n";

int usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pelko::relay::RelayConfig config;
  config.port = 47443;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--listen" && has_value) {
      const auto listen = pelko::relay::parse_listen(argv[++i]);
      if (!listen) return usage();
      config.host = listen->first;
      config.port = listen->second;
    } else if (arg == "--tls-cert" && has_value) {
      config.tls_cert = argv[++i];
    } else if (arg == "--tls-key" && has_value) {
      config.tls_key = argv[++i];
    } else if (arg == "--auto") {
      config.auto_pair = true;
    } else {
      return usage();
    }
  }
  config.on_pad = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };

  // Signals are taken by sigwait below, never by the relay's thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto relay = pelko::relay::Relay::start(std::move(config));
  if (!relay) {
    std::fprintf(stderr, "pelko-relay: %s\n", relay.error().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*relay)->base().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
