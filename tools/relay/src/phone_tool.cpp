// pelko-phone: a phone on the command line. It signs in at the relay, reads the pairing link
// (given, from a picture, or from a screenshot of the display as a camera would), pairs through
// the phone simulator, saves a screen frame, taps, types and saves the frame that follows.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pelko/base/hex.hpp"
#include "pelko/core/pc.hpp"
#include "pelko/core/relay.hpp"
#include "pelko/media/capture.hpp"
#include "pelko/media/platform.hpp"
#include "pelko/phone/simulator.hpp"
#include "pelko/relay/phone_link.hpp"
#include "pelko/relay/relay.hpp"
#include "png.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using pelko::relay::RgbImage;

constexpr auto kWait = 10s;
constexpr auto kSettle = 1s;
constexpr std::size_t kAnswerCap = 64 * 1024;

constexpr std::string_view kUsage =
    "usage: pelko-phone --base URL [--ca FILE] (--link TEXT | --qr-file PICTURE | --qr-screen)\n"
    "                   [--out FOLDER] [--width N] [--tap X,Y] [--type TEXT]\n"
    "X and Y are fractions of the screen (0 to 1).\n";

struct Options {
  std::string base;
  std::optional<std::filesystem::path> ca;
  std::optional<std::string> link;
  std::optional<std::filesystem::path> qr_file;
  bool qr_screen = false;
  std::filesystem::path out = "build/demo";
  std::uint32_t width = 1280;
  std::optional<std::pair<double, double>> tap;
  std::optional<std::string> type;
};

struct Failure {
  std::string step;
  std::string why;
};

std::optional<double> fraction(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !(value >= 0 && value <= 1)) {
    return std::nullopt;
  }
  return value;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has = i + 1 < argc;
    if (arg == "--base" && has) {
      o.base = argv[++i];
    } else if (arg == "--ca" && has) {
      o.ca = argv[++i];
    } else if (arg == "--link" && has) {
      o.link = argv[++i];
    } else if (arg == "--qr-file" && has) {
      o.qr_file = argv[++i];
    } else if (arg == "--qr-screen") {
      o.qr_screen = true;
    } else if (arg == "--out" && has) {
      o.out = argv[++i];
    } else if (arg == "--width" && has) {
      const std::string_view text = argv[++i];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), o.width);
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    } else if (arg == "--tap" && has) {
      const std::string_view text = argv[++i];
      const auto comma = text.find(',');
      if (comma == std::string_view::npos) return std::nullopt;
      const auto x = fraction(text.substr(0, comma));
      const auto y = fraction(text.substr(comma + 1));
      if (!x || !y) return std::nullopt;
      o.tap = std::pair{*x, *y};
    } else if (arg == "--type" && has) {
      o.type = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  const int sources = (o.link ? 1 : 0) + (o.qr_file ? 1 : 0) + (o.qr_screen ? 1 : 0);
  if (o.base.empty() || sources != 1) return std::nullopt;
  return o;
}

// POST /api/sign-in at `base` over TLS (checked against the system's and `ca`'s authorities) or
// plain; the new token.
std::expected<std::string, std::string> sign_in(const Options& o) {
  const auto address = pelko::core::parse_relay_address(pelko::core::relay_address(o.base, ""));
  if (!address) return std::unexpected("the base address is not an http or https address");
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerCap);
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    const auto port = std::to_string(address->port.value_or(address->secure ? 443 : 80));
    const auto endpoints = resolver.resolve(address->host, port);
    http::request<http::empty_body> request{http::verb::post, "/api/sign-in", 11};
    request.set(http::field::host, address->host);
    request.set(http::field::content_length, "0");
    beast::flat_buffer buffer;
    auto exchange = [&](auto& stream) {
      http::write(stream, request);
      http::read(stream, buffer, parser);
    };
    if (address->secure) {
      ssl::context context(ssl::context::tls_client);
      context.set_default_verify_paths();
      if (o.ca) context.load_verify_file(o.ca->string());
      beast::ssl_stream<beast::tcp_stream> stream(io, context);
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(address->host));
      if (!SSL_set_tlsext_host_name(stream.native_handle(), address->host.c_str())) {
        return std::unexpected("the host name cannot be sent");
      }
      beast::get_lowest_layer(stream).connect(endpoints);
      stream.handshake(ssl::stream_base::client);
      exchange(stream);
    } else {
      beast::tcp_stream stream(io);
      stream.connect(endpoints);
      exchange(stream);
    }
  } catch (const boost::system::system_error& e) {
    return std::unexpected(e.code().message());
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  const auto& answer = parser.get();
  if (answer.result() != http::status::ok) {
    return std::unexpected("the relay answered " + std::to_string(answer.result_int()));
  }
  const auto json = nlohmann::json::parse(answer.body(), nullptr, false);
  if (!json.is_object() || !json.contains("token") || !json["token"].is_string()) {
    return std::unexpected("the relay's answer holds no token");
  }
  return json["token"].get<std::string>();
}

// What zbarimg reads from `picture`: its first line. The program is started without a shell.
std::expected<std::string, std::string> read_code(const std::filesystem::path& picture) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return std::unexpected("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  // Its libraries' chatter (a missing system bus, say) is not the phone's output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string path = picture.string();
  std::vector<char*> args = {const_cast<char*>("zbarimg"), const_cast<char*>("--quiet"),
                             const_cast<char*>("--raw"), const_cast<char*>(path.c_str()), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "zbarimg", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  std::string output;
  if (spawned == 0) {
    char chunk[4096];
    for (ssize_t n;
         (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0 && output.size() < kAnswerCap;) {
      output.append(chunk, static_cast<std::size_t>(n));
    }
  }
  close(pipe_ends[0]);
  if (spawned != 0) return std::unexpected("zbarimg cannot be started");
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("zbarimg found no code");
  }
  return output.substr(0, output.find('\n'));
}

// The first display's pixels, as a camera pointed at the screen would see them.
std::expected<RgbImage, std::string> screenshot() {
  const auto capturer = pelko::core::capturer_new(pelko::media::system_platform(),
                                                  pelko::media::system_capture_platform(), 0);
  if (!capturer) return std::unexpected("the display cannot be captured");
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto outcome = capturer->dxgi_next_frame(500ms);
    if (!outcome) return std::unexpected("the capture failed");
    const auto* frame = std::get_if<pelko::media::Frame>(&*outcome);
    if (!frame) continue;
    RgbImage image{static_cast<int>(frame->width), static_cast<int>(frame->height), {}};
    image.rgb.reserve(static_cast<std::size_t>(frame->width) * frame->height * 3);
    for (std::uint32_t y = 0; y < frame->height; ++y) {
      const auto* row = frame->pixels.data() + frame->stride * y;
      for (std::uint32_t x = 0; x < frame->width; ++x) {
        image.rgb.insert(image.rgb.end(), {row[4 * x + 2], row[4 * x + 1], row[4 * x]});
      }
    }
    return image;
  }
  return std::unexpected("the display gave no frame");
}

// Like a camera held to the screen, looks again every 200 ms until a code reads or kWait ends.
std::expected<std::string, Failure> code_on_screen(const Options& o) {
  const auto picture = o.out / "screen.png";
  const auto until = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto shot = screenshot();
    if (!shot) return std::unexpected(Failure{"screenshot", shot.error()});
    if (auto saved = pelko::relay::write_png(picture, *shot); !saved) {
      return std::unexpected(Failure{"screenshot", saved.error()});
    }
    auto code = read_code(picture);
    if (code || std::chrono::steady_clock::now() >= until) {
      std::printf("screenshot saved as %s\n", picture.c_str());
      if (!code) return std::unexpected(Failure{"reading the code", code.error()});
      return *code;
    }
    std::this_thread::sleep_for(200ms);
  }
}

std::expected<std::string, Failure> pairing_link(const Options& o) {
  if (o.link) return *o.link;
  if (o.qr_screen) return code_on_screen(o);
  auto code = read_code(*o.qr_file);
  if (!code) return std::unexpected(Failure{"reading the code", code.error()});
  return *code;
}

// Waits for the next frame and saves it; nothing more when none comes.
std::expected<pelko::phone::ScreenFrame, Failure> save_frame(pelko::phone::PhoneSimulator& phone,
                                                             const Options& o,
                                                             const std::filesystem::path& path,
                                                             std::vector<std::string>& notes) {
  phone.next(o.width);
  for (;;) {
    auto item = phone.receive(kWait);
    if (!item) return std::unexpected(Failure{"frame", item.error()});
    if (const auto* json = std::get_if<nlohmann::json>(&*item)) {
      notes.push_back(json->dump());
      continue;
    }
    auto frame = std::get<pelko::phone::ScreenFrame>(std::move(*item));
    auto image = pelko::relay::decode_jpeg(frame.jpeg);
    if (!image) return std::unexpected(Failure{"frame", image.error()});
    if (auto saved = pelko::relay::write_png(path, *image); !saved) {
      return std::unexpected(Failure{"frame", saved.error()});
    }
    std::printf("frame %dx%d saved as %s\n", frame.width, frame.height, path.c_str());
    return frame;
  }
}

std::expected<void, Failure> run(const Options& o) {
  std::error_code error;
  std::filesystem::create_directories(o.out, error);
  if (error) return std::unexpected(Failure{"output folder", error.message()});
  auto token = sign_in(o);
  if (!token) return std::unexpected(Failure{"sign-in", token.error()});
  std::printf("signed in as demo\n");

  auto link = pairing_link(o);
  if (!link) return std::unexpected(link.error());
  const auto pc = pelko::relay::pairing_link_pc(*link);
  if (!pc) return std::unexpected(Failure{"reading the code", "it is not a pairing link"});
  pelko::relay::RelayPhoneLink transport(
      o.base, *token, *pc,
      pelko::core::RelayOptions{.extra_ca_file = o.ca, .message_cap = pelko::relay::kMessageCap});
  auto phone = pelko::phone::PhoneSimulator::from_link(*link, transport);
  if (!phone) return std::unexpected(Failure{"reading the code", "it is not a pairing link"});
  std::printf("PC %s, phone %s\n", pelko::base::hex_encode(phone->pc()).c_str(),
              pelko::base::hex_encode(phone->id()).c_str());

  // The first hello pairs under the code's key, the second opens the session.
  for (int round = 0; round < 2; ++round) {
    auto name = phone->hello(kWait);
    if (!name) {
      const auto refused = transport.connect_error();
      return std::unexpected(Failure{
          round == 0 ? "pairing" : "session",
          refused ? (refused->unauthorised ? "the relay refused the token"
                                           : "the relay cannot be reached or the PC is not there")
                  : name.error()});
    }
    if (round == 0) std::printf("paired\n");
    if (round == 1) {
      // hello() accepts a welcome only with exactly this "can".
      std::printf("welcome: name %s, can [\"find\",\"task\",\"reply\",\"job\"]\n",
                  nlohmann::json(*name)
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      .c_str());
    }
  }

  std::vector<std::string> notes;
  if (auto frame = save_frame(*phone, o, o.out / "frame.png", notes); !frame) {
    return std::unexpected(frame.error());
  }
  if (o.tap) {
    phone->tap(o.tap->first, o.tap->second);
    std::printf("tapped %.3f,%.3f\n", o.tap->first, o.tap->second);
  }
  if (o.type) {
    // As a person would, types once the page has taken the tap: its focus moves a moment later.
    if (o.tap) std::this_thread::sleep_for(kSettle);
    phone->request({{"t", "text"}, {"v", *o.type}});
    std::printf("typed %s\n", nlohmann::json(*o.type)
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                  .c_str());
  }
  if (o.tap || o.type) {
    // The page draws what was typed a moment later; the next frame shows it after that.
    std::this_thread::sleep_for(kSettle);
    if (auto frame = save_frame(*phone, o, o.out / "typed.png", notes); !frame) {
      return std::unexpected(frame.error());
    }
  }
  std::printf("notes received: %zu\n", notes.size());
  for (const auto& note : notes) std::printf("  %s\n", note.c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Each step shows as it happens, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const auto done = run(*options);
  if (!done) {
    std::fprintf(stderr, "pelko-phone: %s failed: %s\n", done.error().step.c_str(),
                 done.error().why.c_str());
    return 1;
  }
  return 0;
}
