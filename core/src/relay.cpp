#include "pelko/core/relay.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <string>
#include <utility>

namespace pelko::core {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using PlainSocket = websocket::stream<tcp::socket>;
using TlsSocket = websocket::stream<ssl::stream<tcp::socket>>;

constexpr int kMaxRedirects = 3;

// Why one attempt (one address, before any redirect) failed. An HTTP answer other than 101 keeps
// its status and Location; every other failure has no status.
struct HopFailure {
  std::optional<unsigned> status;
  std::optional<std::string> location;
};

// Header values may hold tabs and printable ASCII only; anything else could split the request.
bool header_safe(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

std::string host_header(const RelayAddress& address) {
  std::string host =
      address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]";
  if (address.port) host += ":" + std::to_string(*address.port);
  return host;
}

}  // namespace

struct RelayConnection::Impl {
  // Declared first so that it outlives the sockets and the handlers that refer to them.
  asio::io_context io{1};
  std::optional<ssl::context> tls;
  std::variant<std::monostate, PlainSocket, TlsSocket> socket;
  std::chrono::milliseconds step_limit{};

  // The pending read and what it found; control frames seen while it runs are queued ahead of
  // its message.
  beast::flat_buffer buffer;
  bool read_done = false;
  beast::error_code read_error;
  std::deque<RelayMessage> events;
  bool ended = false;

  ~Impl() {
    if (!std::holds_alternative<std::monostate>(socket)) {
      beast::error_code ignored;
      lowest().close(ignored);
    }
  }

  template <class F>
  decltype(auto) with_socket(F&& f) {
    if (auto* plain = std::get_if<PlainSocket>(&socket)) return f(*plain);
    return f(std::get<TlsSocket>(socket));
  }

  tcp::socket& lowest() {
    return with_socket([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws); });
  }

  // Runs handlers until `done` is set or `deadline` passes. A read finishing meanwhile stops the
  // context to end relay_read's poll early; that stop is undone here.
  bool run_until(const bool& done, SteadyClock::time_point deadline) {
    while (!done) {
      if (SteadyClock::now() >= deadline) return false;
      if (io.stopped()) io.restart();
      io.run_one_until(deadline);
    }
    return true;
  }

  bool run_step(const bool& done) { return run_until(done, SteadyClock::now() + step_limit); }

  void start_read() {
    with_socket([this](auto& ws) {
      ws.async_read(buffer, [this](beast::error_code error, std::size_t) {
        read_done = true;
        read_error = error;
        io.stop();
      });
    });
  }

  void on_control(websocket::frame_type kind) {
    switch (kind) {
      case websocket::frame_type::ping:
        events.emplace_back(RelayPing{});
        break;
      case websocket::frame_type::pong:
        events.emplace_back(RelayPong{});
        break;
      case websocket::frame_type::close: {
        const auto code = with_socket([](auto& ws) { return ws.reason().code; });
        RelayClose close;
        if (code != websocket::close_code::none) close.code = static_cast<std::uint16_t>(code);
        events.emplace_back(close);
        break;
      }
    }
    io.stop();
  }

  std::optional<RelayMessage> next_ready() {
    if (!events.empty()) {
      auto message = std::move(events.front());
      events.pop_front();
      if (std::holds_alternative<RelayClose>(message)) ended = true;
      return message;
    }
    if (!read_done) return std::nullopt;
    read_done = false;
    if (read_error) {
      ended = true;
      return RelayFailed{};
    }
    const auto data = buffer.cdata();
    const auto* begin = static_cast<const char*>(data.data());
    RelayMessage message;
    if (with_socket([](auto& ws) { return ws.got_text(); })) {
      message = RelayText{std::string(begin, data.size())};
    } else {
      message = RelayBinary{std::vector<std::uint8_t>(begin, begin + data.size())};
    }
    buffer.consume(buffer.size());
    start_read();
    return message;
  }
};

struct RelayAccess {
  static RelayConnection::Impl& impl(RelayConnection& conn) { return *conn.impl_; }
};

RelayConnection::RelayConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayConnection::RelayConnection(RelayConnection&&) noexcept = default;
RelayConnection& RelayConnection::operator=(RelayConnection&&) noexcept = default;
RelayConnection::~RelayConnection() = default;

namespace {

using Impl = RelayConnection::Impl;

bool make_tls_context(Impl& c, const RelayOptions& options) {
  beast::error_code error;
  auto& context = c.tls.emplace(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) return false;
  context.set_default_verify_paths(error);
  if (error) return false;
  if (options.extra_ca_file) {
    context.load_verify_file(options.extra_ca_file->string(), error);
    if (error) return false;
  }
  context.set_verify_mode(ssl::verify_peer, error);
  return !error;
}

// Resolves the host and connects to the first address that accepts, within one step.
bool connect_tcp(Impl& c, const RelayAddress& address) {
  tcp::resolver resolver(c.io);
  auto& socket = c.lowest();
  bool done = false;
  beast::error_code result;
  const auto port = std::to_string(address.port.value_or(address.secure ? 443 : 80));
  resolver.async_resolve(
      address.host, port, tcp::resolver::numeric_service,
      [&](beast::error_code error, const tcp::resolver::results_type& endpoints) {
        if (error) {
          result = error;
          done = true;
          return;
        }
        asio::async_connect(socket, endpoints, [&](beast::error_code error2, const tcp::endpoint&) {
          result = error2;
          done = true;
        });
      });
  return c.run_step(done) && !result;
}

// Checks the chain and the host name: SNI and the name check for names, the address check (and
// no SNI, which may not carry an address) for IP literals.
bool handshake_tls(Impl& c, const RelayAddress& address) {
  auto& stream = std::get<TlsSocket>(c.socket).next_layer();
  SSL* ssl = stream.native_handle();
  if (is_ip_literal(address.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str()) != 1) {
      return false;
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, address.host.c_str()) != 1) return false;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, address.host.c_str()) != 1) return false;
  }
  bool done = false;
  beast::error_code result;
  stream.async_handshake(ssl::stream_base::client, [&](beast::error_code error) {
    result = error;
    done = true;
  });
  return c.run_step(done) && !result;
}

std::expected<void, HopFailure> handshake_websocket(Impl& c, const RelayAddress& address,
                                                    const std::string& protocol) {
  websocket::response_type response;
  bool done = false;
  beast::error_code result;
  c.with_socket([&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([protocol](websocket::request_type& request) {
      request.set(http::field::sec_websocket_protocol, protocol);
    }));
    // The stream's own timer bounds its closing handshake the same way.
    ws.set_option(
        websocket::stream_base::timeout{c.step_limit, websocket::stream_base::none(), false});
    ws.async_handshake(response, host_header(address), address.target,
                       [&](beast::error_code error) {
                         result = error;
                         done = true;
                       });
  });
  if (!c.run_step(done)) return std::unexpected(HopFailure{});
  if (!result) return {};
  HopFailure failure;
  if (result == websocket::error::upgrade_declined) {
    failure.status = response.result_int();
    if (const auto it = response.find(http::field::location); it != response.end()) {
      failure.location = std::string(it->value());
    }
  }
  return std::unexpected(failure);
}

std::expected<std::unique_ptr<Impl>, HopFailure> open_hop(const RelayAddress& address,
                                                          const std::string& protocol,
                                                          const RelayOptions& options) {
  auto c = std::make_unique<Impl>();
  c->step_limit = options.step_limit;
  if (address.secure) {
    if (!make_tls_context(*c, options)) return std::unexpected(HopFailure{});
    c->socket.emplace<TlsSocket>(c->io, *c->tls);
  } else {
    c->socket.emplace<PlainSocket>(c->io);
  }
  if (!connect_tcp(*c, address)) return std::unexpected(HopFailure{});
  if (address.secure && !handshake_tls(*c, address)) return std::unexpected(HopFailure{});
  if (auto shaken = handshake_websocket(*c, address, protocol); !shaken) {
    return std::unexpected(shaken.error());
  }

  beast::error_code ignored;
  c->lowest().set_option(tcp::no_delay(true), ignored);
  Impl* raw = c.get();
  c->with_socket([&](auto& ws) {
    ws.read_message_max(options.message_cap);
    ws.binary(true);
    ws.auto_fragment(false);
    ws.control_callback(
        [raw](websocket::frame_type kind, beast::string_view) { raw->on_control(kind); });
  });
  c->start_read();
  return c;
}

}  // namespace

std::expected<RelayConnection, ConnectError> relay_open(std::string_view address_text,
                                                        std::string_view token,
                                                        const RelayOptions& options) {
  auto address = parse_relay_address(address_text);
  if (!address) return std::unexpected(ConnectError{false});
  std::string protocol = "bearer, ";
  protocol += token;
  if (!header_safe(protocol)) return std::unexpected(ConnectError{true});

  for (int redirects = 0;; ++redirects) {
    auto hop = open_hop(*address, protocol, options);
    if (hop) return RelayConnection(std::move(*hop));
    const auto& failure = hop.error();
    if (!failure.status) return std::unexpected(ConnectError{false});
    if (*failure.status == 401) return std::unexpected(ConnectError{true});
    if (*failure.status < 300 || *failure.status > 399 || redirects == kMaxRedirects) {
      return std::unexpected(ConnectError{false});
    }
    auto next = failure.location ? parse_relay_address(*failure.location) : std::nullopt;
    // Leaving TLS for plain text would expose the token.
    if (!next || (address->secure && !next->secure)) return std::unexpected(ConnectError{false});
    address = std::move(next);
  }
}

std::expected<RelayConnection, ConnectError> relay_connect(std::string_view base,
                                                           std::string_view token,
                                                           std::string_view id,
                                                           const RelayOptions& options) {
  return relay_open(relay_address(base, id), token, options);
}

RelayMessage relay_read(RelayConnection& conn) {
  auto& c = RelayAccess::impl(conn);
  if (auto message = c.next_ready()) return std::move(*message);
  if (c.ended) return RelayFailed{};
  if (c.io.stopped()) c.io.restart();
  c.io.run_for(kRelayReadWait);
  if (auto message = c.next_ready()) return std::move(*message);
  return RelayTimedOut{};
}

void link_send_frame(std::optional<RelayConnection>& conn, std::vector<std::uint8_t> frame) {
  if (!conn) return;
  auto& c = RelayAccess::impl(*conn);
  bool done = false;
  beast::error_code result;
  c.with_socket([&](auto& ws) {
    ws.async_write(asio::buffer(frame), [&](beast::error_code error, std::size_t) {
      result = error;
      done = true;
    });
  });
  // A frame cut off half-way cannot be resumed, so a send over the limit ends the connection.
  if (!c.run_step(done) || result) conn.reset();
}

}  // namespace pelko::core
