/*
 * Speaks the server side of WebSocket by hand, so that a test's script controls every byte, broken
 * frames included. Each TestRelay has one thread: run accepts a connection, serve parses its
 * upgrade request and builds a RelayPeer, and the script drives that peer until it returns and the
 * socket is closed. The records and the stop signal sit in RelayPeer::Shared under one mutex,
 * whose condition variable wakes pauses, holds and wait_finished. LiveRelay adds a script that
 * ties each connection it doesn't refuse to a LiveLink, through which the test's threads push
 * frames and take messages while the relay's thread does the socket work.
 */
#include "pelko/core/testkit/test_relay.hpp"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "pelko/base/base64.hpp"

namespace pelko::core::testkit {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Client frames larger than this end the connection instead of being buffered.
constexpr std::uint64_t kFrameCap = 64ull << 20;

// The handshake's proof that the server read the key: the key and the protocol's fixed GUID are
// joined, hashed with SHA-1, and the 20 raw bytes, not their hex form, are encoded.
std::string accept_key(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return base::base64_encode(digest);
}

}  // namespace

std::vector<std::uint8_t> server_frame(Opcode opcode, std::span<const std::uint8_t> payload,
                                       bool fin) {
  std::vector<std::uint8_t> frame;
  // The top bit marks the last frame of a message: a whole text message starts with 0x81, an
  // unfinished one with 0x01.
  frame.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<int>(opcode)));
  const std::uint64_t size = payload.size();
  // Sizes up to 125 fit in the second byte; 126 and 127 there announce a 16-bit or 64-bit size,
  // highest byte first. A payload of 300 bytes gives 126, 1, 44. The mask bit stays clear, as a
  // server's frames must have it.
  if (size < 126) {
    frame.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFFFF) {
    frame.push_back(126);
    frame.push_back(static_cast<std::uint8_t>(size >> 8));
    frame.push_back(static_cast<std::uint8_t>(size));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<std::uint8_t>(size >> shift));
    }
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// What the relay's thread records and the test reads, and the stop signal.
struct RelayPeer::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  // Set and cleared under the mutex, and cleared in the same locked step that closes the socket.
  // Otherwise the destructor could shut down a descriptor number that had since been given to
  // something else.
  int live_fd = -1;  // the connection being served, for shutdown from the destructor
  // Counts connections before any TLS handshake or upgrade request, so it can exceed the number of
  // recorded requests; `finished` rises once the socket is closed.
  std::size_t accepted = 0;
  std::size_t finished = 0;
  std::vector<UpgradeRequest> requests;
  std::vector<ClientMessage> messages;
  std::size_t pongs = 0;
  bool unmasked = false;

  // Takes the mutex itself, so it must not be called with the mutex held.
  bool stopped() const {
    std::lock_guard lock(mutex);
    return stopping;
  }
};

// The byte stream under a connection: plain TCP or TLS.
struct RelayPeer::Link {
  virtual ~Link() = default;
  // Gives 0 at the end of the stream or on an error.
  virtual std::size_t read_some(std::span<std::uint8_t> out) = 0;
  virtual bool write_all(std::span<const std::uint8_t> bytes) = 0;
  // What can be read without waiting: bytes, or 0 with `waiting` set when nothing is there yet
  // (0 without it at the end of the stream or on an error).
  virtual std::size_t read_ready(std::span<std::uint8_t> out, bool& waiting) = 0;
  virtual tcp::socket& socket() = 0;
  // Stays set after the first failure or end of stream: later reads give 0 and later writes do
  // nothing.
  bool broken = false;
};

namespace {

// For a plain connection both references name the same socket; for TLS, `stream` is the TLS layer
// and `tcp_socket` the socket below it. Neither is owned, so both must outlive the link.
template <class Stream>
struct StreamLink final : RelayPeer::Link {
  StreamLink(Stream& stream, tcp::socket& socket) : stream(stream), tcp_socket(socket) {}
  std::size_t read_some(std::span<std::uint8_t> out) override {
    if (broken) return 0;
    beast::error_code error;
    const auto n = stream.read_some(asio::buffer(out.data(), out.size()), error);
    if (error) broken = true;
    return error ? 0 : n;
  }
  bool write_all(std::span<const std::uint8_t> bytes) override {
    if (broken) return false;
    beast::error_code error;
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()), error);
    if (error) broken = true;
    return !error;
  }
  std::size_t read_ready(std::span<std::uint8_t> out, bool& waiting) override {
    waiting = false;
    if (broken) return 0;
    // Only the socket is switched: a TLS read that finds no bytes on it stops with would-block
    // and is taken up again by the next call, and bytes the TLS layer holds come out at once.
    beast::error_code error;
    tcp_socket.non_blocking(true, error);
    const auto n = error ? 0 : stream.read_some(asio::buffer(out.data(), out.size()), error);
    beast::error_code ignored;
    // Switched back at once because write_all counts on a blocking socket: otherwise a full send
    // buffer would come back as an error and mark the link broken.
    tcp_socket.non_blocking(false, ignored);
    // Nothing to read yet is not a failure, so the link stays usable.
    if (error == asio::error::would_block || error == asio::error::try_again) {
      waiting = true;
      return 0;
    }
    if (error) broken = true;
    return error ? 0 : n;
  }
  tcp::socket& socket() override { return tcp_socket; }
  Stream& stream;
  tcp::socket& tcp_socket;
};

}  // namespace

RelayPeer::RelayPeer(Link& link, Shared& shared, UpgradeRequest request,
                     std::vector<std::uint8_t> rest)
    : link_(link), shared_(shared), request_(std::move(request)), rest_(std::move(rest)) {}

// Names the "bearer" protocol whatever the client asked for. Frames may follow only after this has
// been written.
void RelayPeer::accept() {
  http::response<http::empty_body> response{http::status::switching_protocols, 11};
  response.set(http::field::upgrade, "websocket");
  response.set(http::field::connection, "Upgrade");
  response.set(http::field::sec_websocket_accept, accept_key(request_.key));
  response.set(http::field::sec_websocket_protocol, "bearer");
  std::ostringstream text;
  text << response;
  write(bytes_of(text.str()));
}

void RelayPeer::answer(unsigned status, std::optional<std::string> location) {
  http::response<http::empty_body> response;
  response.version(11);
  response.result(status);
  if (location) response.set(http::field::location, *location);
  // The zero length tells the client that no body follows. The socket itself closes when the
  // script returns.
  response.set(http::field::content_length, "0");
  response.set(http::field::connection, "close");
  std::ostringstream text;
  text << response;
  write(bytes_of(text.str()));
}

// Reports no failure to the script; a failed write shows in link_.broken, which the loops check.
void RelayPeer::write(std::span<const std::uint8_t> bytes) {
  if (!shared_.stopped()) link_.write_all(bytes);
}

void RelayPeer::write_slowly(std::span<const std::uint8_t> bytes,
                             std::chrono::milliseconds pause_after) {
  for (std::size_t i = 0; i < bytes.size() && !link_.broken && !shared_.stopped(); ++i) {
    write(bytes.subspan(i, 1));
    pause(pause_after);
  }
}

void RelayPeer::send(Opcode opcode, std::span<const std::uint8_t> payload, bool fin) {
  write(server_frame(opcode, payload, fin));
}

void RelayPeer::close(std::optional<std::uint16_t> code) {
  std::vector<std::uint8_t> payload;
  // The code goes highest byte first: 1000 becomes 0x03, 0xE8.
  if (code) payload = {static_cast<std::uint8_t>(*code >> 8), static_cast<std::uint8_t>(*code)};
  send(Opcode::close, payload);
}

void RelayPeer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(shared_.mutex);
  // The predicate makes the wait last its full time unless the relay stops; other notifications on
  // the same condition variable don't cut it short.
  shared_.changed.wait_for(lock, duration, [&] { return shared_.stopping; });
}

void RelayPeer::reset() {
  auto& socket = link_.socket();
  beast::error_code ignored;
  // Lingering for 0 seconds makes close drop unsent data and send a reset instead of the normal
  // ending, so it has to be set before the close.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  {
    // Clearing live_fd and closing under one lock keeps the destructor from shutting down a closed
    // descriptor.
    std::lock_guard lock(shared_.mutex);
    shared_.live_fd = -1;
    socket.close(ignored);
  }
  link_.broken = true;
}

void RelayPeer::hold() {
  std::unique_lock lock(shared_.mutex);
  shared_.changed.wait(lock, [&] { return shared_.stopping; });
}

// Serves bytes left over from the upgrade request before it touches the socket: with 1 left and 2
// wanted, it takes that one and reads one more. On false, `out` may be partly filled and those
// bytes are used up.
bool RelayPeer::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = std::min(out.size(), rest_.size());
  std::copy_n(rest_.begin(), got, out.begin());
  rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(got));
  while (got < out.size()) {
    const auto n = link_.read_some(out.subspan(got));
    if (n == 0) return false;
    got += n;
  }
  return true;
}

// Blocks in reads without looking at the stop flag; the destructor's shutdown of the socket is
// what ends such a read.
void RelayPeer::read_until_closed() {
  std::optional<ClientMessage> partial;
  for (;;) {
    std::array<std::uint8_t, 2> head{};
    if (!read_exact(head)) return;
    const bool fin = (head[0] & 0x80) != 0;
    const auto opcode = static_cast<Opcode>(head[0] & 0x0F);
    if ((head[1] & 0x80) == 0) {
      std::lock_guard lock(shared_.mutex);
      shared_.unmasked = true;
      return;
    }
    // 126 and 127 are not sizes but announce 2 or 8 more bytes, highest first: 0x01, 0x2C builds
    // up as 1, then 256 + 44 = 300.
    std::uint64_t size = head[1] & 0x7F;
    if (size >= 126) {
      std::array<std::uint8_t, 8> extended{};
      const std::size_t width = size == 126 ? 2 : 8;
      if (!read_exact(std::span(extended).first(width))) return;
      size = 0;
      for (std::size_t i = 0; i < width; ++i) size = (size << 8) | extended[i];
    }
    // Checked before the payload buffer is made, so a header alone can't ask for a huge
    // allocation.
    if (size > kFrameCap) return;
    std::array<std::uint8_t, 4> mask{};
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(size));
    if (!read_exact(mask) || !read_exact(payload)) return;
    // The four mask bytes repeat from the start of each frame's payload, not across the whole
    // message.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];

    switch (opcode) {
      case Opcode::text:
      case Opcode::binary:
        partial = ClientMessage{opcode == Opcode::text, std::move(payload)};
        break;
      case Opcode::continuation:
        if (!partial) return;
        partial->payload.insert(partial->payload.end(), payload.begin(), payload.end());
        break;
      // Control frames may arrive between the fragments of a message and carry the final bit
      // themselves. Their `continue` skips the check after the switch, which would otherwise hand
      // over a half-built message.
      case Opcode::pong: {
        std::lock_guard lock(shared_.mutex);
        ++shared_.pongs;
        continue;
      }
      case Opcode::ping:
        send(Opcode::pong, payload);
        continue;
      case Opcode::close:
        send(Opcode::close, payload);
        return;
      default:
        return;
    }
    // Only the frame with the final bit completes a message: "Hel" without it and the continuation
    // "lo" with it are recorded as one "Hello".
    if (fin && partial) {
      std::lock_guard lock(shared_.mutex);
      shared_.messages.push_back(std::move(*partial));
      partial.reset();
    }
  }
}

// What a live link's two sides share.
struct LiveLink::State {
  std::mutex mutex;
  // Signals new incoming messages and the end of the link to the test. The other direction uses
  // wake_fd, because the relay's thread sleeps in poll, which can't wait on a condition variable.
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> outgoing;
  bool close_requested = false;
  std::deque<ClientMessage> incoming;
  bool ended = false;
  // Wakes the relay's thread from its wait on the socket when something is pushed.
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  // The frame and the close request are stored under one lock, so the relay's thread never sees
  // the request without its frame.
  void push(std::vector<std::uint8_t> bytes, bool close_after) {
    {
      std::lock_guard lock(mutex);
      outgoing.push_back(std::move(bytes));
      close_requested = close_requested || close_after;
    }
    // An eventfd takes an 8-byte count. It is written after the bytes are queued, so a thread
    // woken by it finds them. The result can be ignored: a full counter is readable already, and
    // the poll also times out by itself.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
  }
};

LiveLink::LiveLink() : state_(std::make_unique<State>()) {
  if (state_->wake_fd < 0) throw std::runtime_error("eventfd failed");
}

// serve_live polls this descriptor, so the link must outlive that call; live_script holds a shared
// pointer for as long.
LiveLink::~LiveLink() { ::close(state_->wake_fd); }

void LiveLink::push_binary(std::span<const std::uint8_t> payload) {
  state_->push(server_frame(Opcode::binary, payload), false);
}

void LiveLink::push_text(std::string_view text) {
  state_->push(server_frame(Opcode::text, bytes_of(text)), false);
}

void LiveLink::push_raw(std::vector<std::uint8_t> bytes) { state_->push(std::move(bytes), false); }

void LiveLink::close(std::optional<std::uint16_t> code) {
  std::vector<std::uint8_t> payload;
  if (code) payload = {static_cast<std::uint8_t>(*code >> 8), static_cast<std::uint8_t>(*code)};
  state_->push(server_frame(Opcode::close, payload), true);
}

std::optional<ClientMessage> LiveLink::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, wait, [&] { return !state_->incoming.empty() || state_->ended; });
  if (state_->incoming.empty()) return std::nullopt;
  ClientMessage message = std::move(state_->incoming.front());
  state_->incoming.pop_front();
  return message;
}

bool LiveLink::wait_ended(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, wait, [&] { return state_->ended; });
}

bool LiveLink::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

namespace {

struct ClientFrame {
  bool fin = false;
  Opcode opcode = Opcode::continuation;
  std::vector<std::uint8_t> payload;
};

enum class Parsed { more, frame, bad };

// Takes one whole client frame off the front of `buffer`; more when it is not all there yet,
// bad for an unmasked or oversized frame.
Parsed take_client_frame(std::vector<std::uint8_t>& buffer, ClientFrame& out) {
  // On `more` neither the buffer nor `out` has been changed, so the caller can append bytes and
  // simply call again.
  if (buffer.size() < 2) return Parsed::more;
  if ((buffer[1] & 0x80) == 0) return Parsed::bad;
  std::uint64_t size = buffer[1] & 0x7F;
  std::size_t at = 2;
  if (size >= 126) {
    const std::size_t width = size == 126 ? 2 : 8;
    if (buffer.size() < at + width) return Parsed::more;
    size = 0;
    for (std::size_t i = 0; i < width; ++i) size = (size << 8) | buffer[at + i];
    at += width;
  }
  // Comes before the wait for the payload, so an oversized frame is refused from its header alone.
  // It also keeps the sum on the next line from overflowing.
  if (size > kFrameCap) return Parsed::bad;
  if (buffer.size() < at + 4 + size) return Parsed::more;
  // Points into the buffer, so the payload has to be unmasked before the erase below. A 5-byte
  // payload takes 2 + 4 + 5 = 11 bytes off the front.
  const std::uint8_t* mask = buffer.data() + at;
  at += 4;
  out.fin = (buffer[0] & 0x80) != 0;
  out.opcode = static_cast<Opcode>(buffer[0] & 0x0F);
  out.payload.assign(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                     buffer.begin() + static_cast<std::ptrdiff_t>(at + size));
  for (std::size_t i = 0; i < out.payload.size(); ++i) out.payload[i] ^= mask[i % 4];
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at + size));
  return Parsed::frame;
}

}  // namespace

// Each round writes what the test pushed, handles the frames already buffered, then reads what is
// ready or sleeps until something happens. All socket work stays on this thread, so pushed frames
// and pong replies can't mix within a frame.
void RelayPeer::serve_live(LiveLink& live) {
  auto& st = *live.state_;
  std::optional<ClientMessage> partial;
  std::optional<std::chrono::steady_clock::time_point> closing_until;
  std::vector<std::uint8_t> chunk(1 << 16);
  bool done = false;
  while (!done && !shared_.stopped() && !link_.broken) {
    std::deque<std::vector<std::uint8_t>> out;
    bool close_now = false;
    {
      std::lock_guard lock(st.mutex);
      // The queue is taken whole and written after the lock is released, so a slow client doesn't
      // block the test's pushes.
      out.swap(st.outgoing);
      close_now = st.close_requested;
    }
    for (const auto& bytes : out) write(bytes);
    // The deadline is set once, when the close is first seen. Until then the loop goes on reading,
    // so the client's own close frame can still arrive and end the link sooner.
    if (close_now && !closing_until) closing_until = std::chrono::steady_clock::now() + 2s;
    if (closing_until && std::chrono::steady_clock::now() > *closing_until) break;

    ClientFrame frame;
    Parsed parsed;
    // Runs before the first read because rest_ may already hold frames that came along with the
    // upgrade request. Inside the switch, `continue` returns to this condition, which sees `done`
    // before it parses again.
    while (!done && (parsed = take_client_frame(rest_, frame)) == Parsed::frame) {
      switch (frame.opcode) {
        case Opcode::text:
        case Opcode::binary:
          partial = ClientMessage{frame.opcode == Opcode::text, std::move(frame.payload)};
          break;
        case Opcode::continuation:
          // A continuation with no message begun breaks the framing.
          if (!partial) {
            done = true;
            continue;
          }
          partial->payload.insert(partial->payload.end(), frame.payload.begin(),
                                  frame.payload.end());
          break;
        case Opcode::ping:
          send(Opcode::pong, frame.payload);
          continue;
        case Opcode::pong:
          continue;
        case Opcode::close:
          send(Opcode::close, frame.payload);
          done = true;
          continue;
        default:
          done = true;
          continue;
      }
      if (frame.fin && partial) {
        {
          std::lock_guard lock(st.mutex);
          st.incoming.push_back(std::move(*partial));
        }
        // Notified for each message, so a test waiting in LiveLink::next wakes without waiting for
        // the rest of the batch.
        st.changed.notify_all();
        partial.reset();
      }
    }
    if (done || parsed == Parsed::bad) break;

    bool waiting = false;
    // Must be tried before the poll: bytes that the TLS layer has already taken off the socket
    // would not make it readable, and the wait could miss them.
    const std::size_t n = link_.read_ready(chunk, waiting);
    if (n > 0) {
      rest_.insert(rest_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      continue;
    }
    // No bytes and no reason to wait means that the client has gone or the read failed.
    if (!waiting) break;
    // Wakes on client bytes or on a push. The 50 ms limit makes sure that the closing deadline and
    // the stop flag are looked at even when neither comes.
    pollfd fds[2] = {{link_.socket().native_handle(), POLLIN, 0}, {st.wake_fd, POLLIN, 0}};
    ::poll(fds, 2, 50);
    // Reading sets the eventfd's count back to 0; otherwise each later poll would return at once.
    // A push made before this is picked up by the swap at the top of the loop, and a later one
    // makes the descriptor readable again, so none is lost.
    std::uint64_t drained = 0;
    [[maybe_unused]] const auto read = ::read(st.wake_fd, &drained, sizeof drained);
  }
  {
    std::lock_guard lock(st.mutex);
    // Messages already queued stay there, and LiveLink::next hands them out before it reports the
    // end.
    st.ended = true;
  }
  st.changed.notify_all();
}

// Being a Shared itself, it can be passed straight to the peer. The io_context is never run, since
// all calls here are synchronous. An empty `tls` means a plain relay.
struct TestRelay::State : RelayPeer::Shared {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
};

namespace {

// Reads the upgrade request with Beast's parser, records it and runs the script.
template <class Stream>
void serve(Stream& stream, tcp::socket& socket, RelayPeer::Shared& shared,
           const TestRelay::Script& script, std::size_t index) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  beast::error_code error;
  http::read(stream, buffer, parser, error);
  // A connection that fails here leaves no recorded request and never reaches the script, but
  // still counts as accepted and finished.
  if (error) return;
  const auto& request = parser.get();
  UpgradeRequest seen{std::string(request.target()), std::string(request[http::field::host]),
                      std::string(request[http::field::sec_websocket_protocol]),
                      std::string(request[http::field::sec_websocket_key])};
  {
    std::lock_guard lock(shared.mutex);
    shared.requests.push_back(seen);
  }
  // The parser may have read past the request's end. Those bytes are the client's first frames,
  // and the peer would lose them if they were not passed on.
  const auto rest = buffer.cdata();
  const auto* begin = static_cast<const std::uint8_t*>(rest.data());
  StreamLink<Stream> link(stream, socket);
  RelayPeer peer(link, shared, std::move(seen),
                 std::vector<std::uint8_t>(begin, begin + rest.size()));
  script(peer, index);
}

// Connections that come while a script is running wait in the listener's queue, and each gets the
// next index whether or not its handshake succeeds.
void run(TestRelay::State& state, const TestRelay::Script& script) {
  for (std::size_t index = 0;; ++index) {
    beast::error_code error;
    tcp::socket socket(state.io);
    state.acceptor.accept(socket, error);
    {
      std::lock_guard lock(state.mutex);
      // Checking `stopping` and publishing live_fd under one lock leaves no gap: either this
      // thread sees the stop, or the destructor sees the descriptor and shuts it down.
      if (error || state.stopping) return;
      state.live_fd = socket.native_handle();
      ++state.accepted;
    }
    // Sends small writes at once; otherwise TCP could gather the single bytes of write_slowly into
    // larger segments.
    socket.set_option(tcp::no_delay(true), error);
    try {
      if (state.tls) {
        ssl::stream<tcp::socket&> stream(socket, *state.tls);
        stream.handshake(ssl::stream_base::server, error);
        if (!error) serve(stream, socket, state, script, index);
      } else {
        serve(socket, socket, state, script, index);
      }
    } catch (...) {
      // A script that throws ends its connection only.
    }
    {
      // The close and the count change together, so wait_finished returns only once the socket is
      // closed.
      std::lock_guard lock(state.mutex);
      state.live_fd = -1;
      socket.close(error);
      ++state.finished;
    }
    state.changed.notify_all();
  }
}

}  // namespace

TestRelay::TestRelay(Script script) { start(std::move(script), nullptr, TestLeaf::localhost); }

TestRelay::TestRelay(Script script, const TestCerts& certs, TestLeaf leaf) {
  start(std::move(script), &certs, leaf);
}

void TestRelay::start(Script script, const TestCerts* certs, TestLeaf leaf) {
  state_ = std::make_shared<State>();
  if (certs != nullptr) {
    tls_ = true;
    auto& context = state_->tls.emplace(ssl::context::tls_server);
    context.use_certificate_chain_file(certs->cert_file(leaf).string());
    context.use_private_key_file(certs->key_file(leaf).string(), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which can be read back after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Started last, so a failure above leaves no thread to join. The relay is already listening, so
  // a client can connect as soon as the constructor returns.
  thread_ = std::thread([state = state_, script = std::move(script)] { run(*state, script); });
}

// Each step frees one kind of wait: shutting down the live socket ends blocking reads and writes,
// shutting down the listener ends the accept, and the notification ends pauses and holds. Without
// all three the join could hang. The sockets are shut down, not closed, because the relay's thread
// is still using them.
TestRelay::~TestRelay() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    if (state_->live_fd >= 0) ::shutdown(state_->live_fd, SHUT_RDWR);
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  }
  state_->changed.notify_all();
  thread_.join();
}

std::string TestRelay::address(std::string_view target, std::string_view host) const {
  return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(target);
}

std::size_t TestRelay::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::vector<UpgradeRequest> TestRelay::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<ClientMessage> TestRelay::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::size_t TestRelay::pongs() const {
  std::lock_guard lock(state_->mutex);
  return state_->pongs;
}

bool TestRelay::saw_unmasked_frame() const {
  std::lock_guard lock(state_->mutex);
  return state_->unmasked;
}

void TestRelay::wait_finished(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return state_->finished >= count; })) {
    throw std::runtime_error("the test relay did not finish its connections in time");
  }
}

// A refused connection gets no entry in `links`: after refuse_next({503}) the first connection
// gets the 503 and the second becomes link 0.
struct LiveRelay::Links {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<LiveLink>> links;
  std::deque<unsigned> refusals;
};

namespace {

TestRelay::Script live_script(std::shared_ptr<LiveRelay::Links> links) {
  return [links](RelayPeer& peer, std::size_t) {
    unsigned refusal = 0;
    auto live = std::make_shared<LiveLink>();
    {
      std::lock_guard lock(links->mutex);
      if (!links->refusals.empty()) {
        refusal = links->refusals.front();
        links->refusals.pop_front();
      } else {
        // The link is listed before the 101 reply is written. A test may push to it at once; the
        // frames wait in the link's queue until serve_live takes them.
        links->links.push_back(live);
      }
    }
    // 0 stands for no refusal, so statuses given to refuse_next must not be 0.
    if (refusal != 0) {
      peer.answer(refusal);
      return;
    }
    links->changed.notify_all();
    peer.accept();
    peer.serve_live(*live);
  };
}

}  // namespace

// links_ is declared before relay_ and so exists by the time the script takes its share of it.
LiveRelay::LiveRelay()
    : links_(std::make_shared<Links>()), relay_(std::make_unique<TestRelay>(live_script(links_))) {}

LiveRelay::LiveRelay(const TestCerts& certs)
    : links_(std::make_shared<Links>()),
      relay_(std::make_unique<TestRelay>(live_script(links_), certs)),
      tls_(true) {}

// Joins the relay's thread. Links that a test still holds stay valid, as they are shared.
LiveRelay::~LiveRelay() { relay_.reset(); }

void LiveRelay::refuse_next(std::vector<unsigned> statuses) {
  std::lock_guard lock(links_->mutex);
  links_->refusals.insert(links_->refusals.end(), statuses.begin(), statuses.end());
}

std::shared_ptr<LiveLink> LiveRelay::link(std::size_t index, std::chrono::milliseconds wait) {
  std::unique_lock lock(links_->mutex);
  // Connections are only ever added, so an index that has been reached keeps naming the same link.
  links_->changed.wait_for(lock, wait, [&] { return links_->links.size() > index; });
  return links_->links.size() > index ? links_->links[index] : nullptr;
}

std::string LiveRelay::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(relay_->port());
}

}  // namespace pelko::core::testkit
