/*
 * Checks how the screen model's reply becomes a point or a sentence for the user, first step by
 * step on plain text and then over real sockets. A response goes through http_response_body, which
 * yields the body or an error sentence, and the body through read_locate_answer, which looks for
 * the text of the first choice and a point in it. Tables of cases pin down the limits, while
 * random input goes to expect_sound, which accepts a known sentence or a point in range. Peer
 * plays the server for local_http_request on its own thread.
 */
#include "pelko/core/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "pelko/os/loopback.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// Expected when the blank line after the head is missing, the body isn't JSON, the peer closes
// without a byte or the response exceeds 8 MiB.
const std::string kNoAnswer = "The screen model gave no answer.";
// Expected when the head is complete but its status isn't exactly 200.
const std::string kCouldNotAnswer = "The screen model couldn't answer.";
// Expected when the time-out passes in silence or the connection is refused.
const std::string kStoppedAnswering = "The screen model stopped answering.";

std::string not_found(std::string_view target) {
  return "I couldn't find \u201c" + std::string(target) + "\u201d on the screen.";
}

std::string chat_answer(std::string_view content) {
  return nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
}

// A piece is an unbroken run of digits and dots, and it counts as a whole or not at all: "1.2.3"
// is dropped because of its second dot, and a piece of dots alone has no digit. Other characters
// just separate, so "-300" loses its sign and "1e5" reads as 1 and 5.
TEST(AnswerNumbers, ReadsEachWholePiece) {
  struct Case {
    const char* text;
    std::vector<double> numbers;
  };
  const Case cases[] = {
      {"[512, 340]", {512, 340}},
      {"[120, 80, 140, 96]", {120, 80, 140, 96}},
      {"<point>250</point><point>750</point>", {250, 750}},
      {"1.2.3 and 4", {4}},
      {".5", {0.5}},
      {"5.", {5}},
      {". .. 7", {7}},
      {"-300, 400", {300, 400}},
      {"1e5", {1, 5}},
      {"", {}},
      {"no digits", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_numbers(c.text), c.numbers) << c.text;
}

// Four hundred nines exceed the largest double, about 1.8e308, and become infinity; the tiny
// fraction becomes 0. Both stay in the list, since dropping one would change the count, and the
// count decides between a point and a box.
TEST(AnswerNumbers, ADigitRunTooLongForADoubleStillCounts) {
  const std::vector<double> huge = answer_numbers(std::string(400, '9') + ", 5");
  ASSERT_EQ(huge.size(), 2u);
  EXPECT_TRUE(std::isinf(huge[0]));
  const std::vector<double> tiny = answer_numbers("0." + std::string(400, '0') + "1");
  EXPECT_EQ(tiny, std::vector<double>{0.0});
}

// Two numbers are a point; four are the corners of a box, whose center counts: [100, 200, 300,
// 400] gives (100 + 300) / 2 = 200 and (200 + 400) / 2 = 300, so (0.2, 0.3). Both limits, 1 and
// 1000, are included, and other counts give nothing. An infinite corner makes the center infinite
// and so out of range.
TEST(AnswerPoint, TwoNumbersOrABoxFromOneToAThousand) {
  struct Case {
    std::string text;
    std::optional<ScreenPoint> point;
  };
  const Case cases[] = {
      {"[512, 340]", ScreenPoint{0.512, 0.34}},
      {"<box>250</box><box>750</box>", ScreenPoint{0.25, 0.75}},
      {"[100, 200, 300, 400]", ScreenPoint{0.2, 0.3}},
      {"[0, 500]", std::nullopt},
      {"[1, 1]", ScreenPoint{0.001, 0.001}},
      {"[1000, 1000]", ScreenPoint{1.0, 1.0}},
      {"[1000.5, 10]", std::nullopt},
      {"1001, 5", std::nullopt},
      {"[0.999, 5]", std::nullopt},
      {"[1, 2, 3]", std::nullopt},
      {"[1, 2, 3, 4, 5]", std::nullopt},
      {"nothing", std::nullopt},
      {"1.2.3", std::nullopt},
      {".5, 500", std::nullopt},
      {"-300, 400", ScreenPoint{0.3, 0.4}},
      {std::string(400, '9') + ", 5", std::nullopt},
      {"[" + std::string(400, '9') + ", 5, 1, 5]", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ScreenPoint> point = answer_point(c.text);
    // Ends the test on a mismatch, because the lines below read both points once one of them is
    // present.
    ASSERT_EQ(point.has_value(), c.point.has_value()) << c.text;
    if (point) {
      EXPECT_DOUBLE_EQ(point->x, c.point->x) << c.text;
      EXPECT_DOUBLE_EQ(point->y, c.point->y) << c.text;
    }
  }
}

// nlohmann::json keeps object keys sorted, so the exact text is predictable. Quotes and
// backslashes in the target are escaped, while U+2028 goes through as plain UTF-8. The five image
// bytes don't divide by three, so the base64 text ends in padding.
TEST(LocateRequest, BodyIsCompactJsonInKeyOrder) {
  const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0, 0x00};
  EXPECT_EQ(
      locate_request_body(jpeg, "Say \"hi\" \\ now\u2028"),
      "{\"cache_prompt\":true,\"chat_template_kwargs\":{\"enable_thinking\":false},"
      "\"max_tokens\":40,\"messages\":[{\"content\":[{\"image_url\":{\"url\":"
      "\"data:image/jpeg;base64,/9j/4AA=\"},\"type\":\"image_url\"},{\"text\":\"Locate this "
      "element on the screen: Say \\\"hi\\\" \\\\ now\u2028. Answer only with its center point as "
      "[x, y], each from 0 to 1000 relative to the image width and height.\",\"type\":\"text\"}],"
      "\"role\":\"user\"}],\"temperature\":0}");
}

// The body starts after the first blank line, and later blank lines belong to it. The status is
// what stands between the first space and the next one or the end of the head: a double space
// leaves it empty, and in "200\r\nA: b" it runs on to "200\r\nA:", so both are refused. Without a
// blank line the status doesn't matter.
TEST(HttpResponse, StatusAndBody) {
  struct Case {
    std::string response;
    std::expected<std::string, std::string> body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"x\":1}", "{\"x\":1}"},
      {"HTTP/1.0 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\nmore", "body\r\n\r\nmore"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n{}", std::unexpected(kCouldNotAnswer)},
      {"HTTP/1.1 2000 OK\r\n\r\n", std::unexpected(kCouldNotAnswer)},
      {"HTTP/1.1  200 OK\r\n\r\n", std::unexpected(kCouldNotAnswer)},
      {"HTTP/1.1 200\r\n\r\n", ""},
      {"HTTP/1.1 200\r\nA: b\r\n\r\n", std::unexpected(kCouldNotAnswer)},
      {"HTTP/1.1\r\n\r\n", std::unexpected(kCouldNotAnswer)},
      {"HTTP/1.1 200 OK\r\n", std::unexpected(kNoAnswer)},
      {"", std::unexpected(kNoAnswer)},
  };
  for (const Case& c : cases) EXPECT_EQ(http_response_body(c.response), c.body) << c.response;
}

// Text that isn't JSON gives the no-answer sentence. Valid JSON of another shape gives the
// not-found sentence, even if a point stands elsewhere in it, such as in the second choice.
TEST(LocateAnswer, PointOrSentence) {
  struct Case {
    const char* name;
    std::string body;
    LocateResult result;
  };
  const Case cases[] = {
      {"point", chat_answer("[512, 340]"), ScreenPoint{0.512, 0.34}},
      {"box", chat_answer("[100, 200, 300, 400]"), ScreenPoint{0.2, 0.3}},
      {"not JSON", "[512, 340", std::unexpected(kNoAnswer)},
      {"empty", "", std::unexpected(kNoAnswer)},
      {"no choices", "{\"content\":\"[512, 340]\"}", std::unexpected(not_found("OK"))},
      {"choices empty", "{\"choices\":[]}", std::unexpected(not_found("OK"))},
      {"choices not an array", "{\"choices\":{}}", std::unexpected(not_found("OK"))},
      {"first not an object", "{\"choices\":[1]}", std::unexpected(not_found("OK"))},
      {"message not an object", "{\"choices\":[{\"message\":\"[5, 5]\"}]}",
       std::unexpected(not_found("OK"))},
      {"content not text", "{\"choices\":[{\"message\":{\"content\":[512, 340]}}]}",
       std::unexpected(not_found("OK"))},
      {"an array", "[]", std::unexpected(not_found("OK"))},
      {"only the first choice counts", "{\"choices\":[{},{\"message\":{\"content\":\"[5, 5]\"}}]}",
       std::unexpected(not_found("OK"))},
      {"three numbers", chat_answer("[1, 2, 3]"), std::unexpected(not_found("OK"))},
  };
  for (const Case& c : cases) EXPECT_EQ(read_locate_answer(c.body, "OK"), c.result) << c.name;
}

// Every answer the phone can get from a response: one of the sentences, or a point in range.
void expect_sound(const std::expected<std::string, std::string>& body, std::string_view what) {
  // A failed response already carries its sentence, so there is no body to read.
  if (!body) {
    EXPECT_TRUE(body.error() == kNoAnswer || body.error() == kCouldNotAnswer ||
                body.error() == kStoppedAnswering)
        << what;
    return;
  }
  const LocateResult result = read_locate_answer(*body, "OK");
  if (result) {
    // Coordinates from 1 to 1000 divided by 1000 give 0.001 to 1.0; infinity and NaN fail these
    // comparisons too.
    EXPECT_TRUE(result->x >= 0.001 && result->x <= 1.0 && result->y >= 0.001 && result->y <= 1.0)
        << what;
  } else {
    // Once the status was accepted, just two errors remain: the body isn't JSON, or it holds no
    // usable point.
    EXPECT_TRUE(result.error() == kNoAnswer || result.error() == not_found("OK")) << what;
  }
}

// A complete response that reads as a point; the random tests cut it short and damage it.
const std::string kGoodResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + chat_answer("[512, 340]");

TEST(LocateAnswer, RandomAndTruncatedResponsesGiveASentenceOrAPoint) {
  // Covers each prefix from empty to complete, so the cut falls in the status line, the headers,
  // the blank line and the JSON in turn.
  for (std::size_t length = 0; length <= kGoodResponse.size(); ++length) {
    expect_sound(http_response_body(kGoodResponse.substr(0, length)), "truncated");
  }
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(25);
  const std::string pieces[] = {
      "HTTP/1.1 ", "200", " OK",         "\r\n",        "\r\n\r\n",    "{",    "}",
      "[",         "]",   "\"choices\"", "\"message\"", "\"content\"", ":",    ",",
      "\"",        "512", "0.5",         "1e400",       "\xff",        "\xc3", "null"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Even rounds overwrite three bytes of a good response, which mostly keeps its structure; odd
    // rounds string together 0 to 23 fragments, among them bytes that aren't valid UTF-8.
    if (round % 2 == 0) {
      text = kGoodResponse;
      for (int flip = 0; flip < 3; ++flip) {
        text[random() % text.size()] = static_cast<char>(random());
      }
    } else {
      const int count = static_cast<int>(random() % 24);
      for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    }
    expect_sound(http_response_body(text), text);
  }
}

// A peer on 127.0.0.1 that takes one request (head and announced body) and runs `reply`.
class Peer {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread reaches accept.
  explicit Peer(std::function<void(tcp::socket&)> reply)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      // An exception that left the thread's function would end the whole test program.
      try {
        tcp::socket socket = acceptor_.accept();
        request_ = read_request(socket);
        reply(socket);
      } catch (const std::exception&) {
        // The client went away; what arrived stays in request_.
      }
    });
  }
  // The thread uses the members, so it must finish before they go. It waits in accept until a
  // client comes, so each Peer needs exactly one request.
  ~Peer() { join(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Joining first makes the thread's write to request_ visible and complete; call it after the
  // client's request.
  const std::string& request() {
    join();
    return request_;
  }

  static void send(tcp::socket& socket, const std::string& bytes) {
    // Errors are dropped, since a client may close before it has taken everything, as with a
    // response over the limit.
    boost::system::error_code error;
    boost::asio::write(socket, boost::asio::buffer(bytes), error);
  }
  // Waits, sending nothing, until the client closes.
  static void stay_silent(tcp::socket& socket) {
    boost::system::error_code error;
    char byte;
    while (!error) socket.read_some(boost::asio::buffer(&byte, 1), error);
  }

 private:
  static std::string read_request(tcp::socket& socket) {
    std::string data;
    // read_until may take in bytes past the blank line, so data can already hold part of the body;
    // head_end counts just the head with its blank line.
    const std::size_t head_end =
        boost::asio::read_until(socket, boost::asio::dynamic_buffer(data), "\r\n\r\n");
    const std::size_t at = data.find("Content-Length: ");
    // A header that isn't found gives npos, which is not below head_end, so the length becomes 0.
    // The number starts after the 16 characters of the header's name, colon and space.
    const std::size_t length = at < head_end ? std::stoul(data.substr(at + 16)) : 0;
    // Reads just what is still missing: with a head of 100 bytes, a body of 10 and 104 received, 6
    // more. Asking for more would block, as the client is waiting for its answer.
    if (data.size() < head_end + length) {
      const std::size_t have = data.size();
      data.resize(head_end + length);
      boost::asio::read(socket, boost::asio::buffer(data.data() + have, data.size() - have));
    }
    return data;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // The acceptor is built on io_, so io_ must be declared before it.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string request_;
  std::thread thread_;
};

// The comparison covers the complete request, in which a GET announces a length of 0 as well. The
// length counts bytes and not characters: the é in the second body takes two, which makes 10.
TEST(LocalHttpRequest, SendsTheExactRequestBytes) {
  const std::string key(48, 'a');
  {
    Peer peer([](tcp::socket& socket) { Peer::send(socket, "HTTP/1.1 200 OK\r\n\r\n"); });
    EXPECT_EQ(local_http_request(peer.port(), key, "GET", "/health", "", 3s), "");
    EXPECT_EQ(peer.request(), "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                  key +
                                  "\r\nContent-Type: application/json\r\nContent-Length: "
                                  "0\r\n\r\n");
  }
  {
    Peer peer([](tcp::socket& socket) { Peer::send(socket, "HTTP/1.1 200 OK\r\n\r\n"); });
    EXPECT_EQ(local_http_request(peer.port(), key, "POST", "/v1/chat/completions",
                                 "{\"a\":\"\u00e9\"}", 3s),
              "");
    EXPECT_EQ(peer.request(),
              "POST /v1/chat/completions HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                  key +
                  "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n"
                  "{\"a\":\"\u00e9\"}");
  }
}

TEST(LocalHttpRequest, ResponsesAndFailures) {
  constexpr std::size_t kLimit = 8 * 1024 * 1024;
  std::string exactly_the_limit = "HTTP/1.1 200 OK\r\n\r\n";
  // Pads the whole response, head included, to the limit. The head takes 19 bytes, so the expected
  // body is 19 short of 8 MiB.
  exactly_the_limit.resize(kLimit, 'x');
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> reply;
    std::expected<std::string, std::string> result;
  };
  // The bytes are copied into the returned function, because it runs later on the Peer's thread.
  const auto sends = [](std::string bytes) {
    return [bytes](tcp::socket& socket) { Peer::send(socket, bytes); };
  };
  const Case cases[] = {
      {"200 with a body", sends("HTTP/1.1 200 OK\r\nX: y\r\n\r\n{\"ok\":1}"), "{\"ok\":1}"},
      {"500", sends("HTTP/1.1 500 Internal Server Error\r\n\r\n{}"),
       std::unexpected(kCouldNotAnswer)},
      {"no blank line", sends("HTTP/1.1 200 OK\r\nX: y\r\n"), std::unexpected(kNoAnswer)},
      {"invalid UTF-8 replaced", sends("HTTP/1.1 200 OK\r\n\r\na\xff\xc3z"), "a\ufffd\ufffdz"},
      {"silence past the time-out", Peer::stay_silent, std::unexpected(kStoppedAnswering)},
      {"closed before any byte", [](tcp::socket&) {}, std::unexpected(kNoAnswer)},
      {"exactly 8 MiB", sends(exactly_the_limit), std::string(kLimit - 19, 'x')},
      {"8 MiB and a byte", sends(exactly_the_limit + "x"), std::unexpected(kNoAnswer)},
  };
  for (const Case& c : cases) {
    // A Peer answers one connection, so each case gets a new one.
    Peer peer(c.reply);
    EXPECT_EQ(local_http_request(peer.port(), "k", "GET", "/health", "", 50ms), c.result) << c.name;
  }
}

// Nobody listens on the port, so connecting fails at once, and the sentence is the same as for a
// time-out.
TEST(LocalHttpRequest, ClosedPortStoppedAnswering) {
  const auto port = os::free_loopback_port();
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_EQ(local_http_request(*port, "k", "GET", "/health", "", 1s),
            std::unexpected(kStoppedAnswering));
}

TEST(LocalHttpRequest, RandomResponsesOverTheSocketGiveASentenceOrAPoint) {
  std::mt19937 random(2);
  for (int round = 0; round < 200; ++round) {
    // The added 1 lets the cut fall after the last byte, so a complete response can occur too.
    std::string bytes = kGoodResponse.substr(0, random() % (kGoodResponse.size() + 1));
    if (round % 2 == 1) {
      for (char& c : bytes) {
        // About one byte in eight is replaced, in the head as well as in the JSON.
        if (random() % 8 == 0) c = static_cast<char>(random());
      }
    }
    // Capturing by reference works because peer is destroyed, and its thread joined, before bytes.
    Peer peer([&bytes](tcp::socket& socket) { Peer::send(socket, bytes); });
    expect_sound(local_http_request(peer.port(), "k", "POST", "/v1/chat/completions", "{}", 3s),
                 bytes);
  }
}

}  // namespace
}  // namespace pelko::core
