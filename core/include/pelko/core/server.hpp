#pragma once

// The local screen-model server: a child program on the loopback interface that answers where an
// element is on a screenshot. Only the look worker thread uses it: it holds the one ServerChild
// and calls screen_model_locate and stop_server; nothing here takes a lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/base/clock.hpp"
#include "pelko/base/random.hpp"
#include "pelko/os/figures.hpp"
#include "pelko/os/process.hpp"

namespace pelko::core {

// The running server. Dropping it kills and reaps its process.
struct ServerChild {
  os::Child process;
  std::string key;  // 48 lower-case hex characters, sent with every request
  std::uint16_t port = 0;
};

// Where the server and the screen model's two files are.
struct ScreenModelPaths {
  std::filesystem::path server_folder;
  std::filesystem::path model;
  std::filesystem::path projector;
};

// A place on the screenshot, each coordinate a fraction of its width or height (0.001 to 1).
struct ScreenPoint {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const ScreenPoint&) const = default;
};

// A point, or the sentence for the phone that says why there is none.
using LocateResult = std::expected<ScreenPoint, std::string>;

// What screen_model_locate takes from the system; tests script it. Everything must outlive the
// call.
struct ServerEnvironment {
  base::Clock& clock = base::system_clock();
  base::Random& random = base::system_random();
  const os::SystemFigures& figures = os::system_figures();
  std::chrono::milliseconds health_timeout{std::chrono::seconds(3)};
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(120)};
};

// Asks the server where `target` is on the JPEG `image`, starting the server first when `server`
// holds none or its process has ended. A server that starts is kept in `server`; one that does not
// become ready within 90 s, or ends while starting, is gone afterwards. The server is spawned tied
// to the calling thread: call from the thread that keeps `server`.
LocateResult screen_model_locate(std::optional<ServerChild>& server, const ScreenModelPaths& paths,
                                 std::span<const std::uint8_t> image, std::string_view target,
                                 const ServerEnvironment& environment = {});

// Kills and reaps the server, if any; `server` is empty afterwards. Errors are ignored.
void stop_server(std::optional<ServerChild>& server);

// One HTTP/1.0 exchange with 127.0.0.1:`port`: the response body, or the sentence for the phone.
// Each receive waits at most `read_timeout`; at most 8 MiB of response are read.
std::expected<std::string, std::string> local_http_request(std::uint16_t port, std::string_view key,
                                                           std::string_view method,
                                                           std::string_view path,
                                                           std::string_view body,
                                                           std::chrono::milliseconds read_timeout);

// The body of a whole response text (after the first blank line) when its status is 200, or the
// sentence for the phone.
std::expected<std::string, std::string> http_response_body(std::string_view response);

// The JSON body of the locate request for `image` and `target`.
std::string locate_request_body(std::span<const std::uint8_t> image, std::string_view target);

// The point in a locate response body, or the sentence for the phone.
LocateResult read_locate_answer(std::string_view body, std::string_view target);

// The numbers in `text`: its runs of ASCII digits and "." read as decimal numbers; a run that is
// not one number whole (".", "1.2.3") is skipped, and a sign is not part of a number.
std::vector<double> answer_numbers(std::string_view text);

// The point an answer names: two numbers, or the middle of a box of four, each from 1 to 1000.
std::optional<ScreenPoint> answer_point(std::string_view text);

}  // namespace pelko::core
