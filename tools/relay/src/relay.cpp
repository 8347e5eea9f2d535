#include "pelko/relay/relay.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "hub.hpp"
#include "page.hpp"
#include "pelko/base/base64.hpp"
#include "pelko/base/log.hpp"
#include "upgrade.hpp"

namespace pelko::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A request's head and body are bounded before anything is read into memory.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// TLS handshake, request, upgrade and closing handshake each get this long.
constexpr auto kStepLimit = std::chrono::seconds(10);
// A connection whose unsent messages pass this is closed rather than buffered further.
constexpr std::size_t kQueueCap = 4 * kMessageCap;
constexpr std::size_t kTokenBytes = 32;
constexpr std::uint16_t kTooSlow = 1008;

auto log() { return base::logger("relay"); }

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// One upgraded connection. It lives while its read loop runs.
template <class Stream>
class WsSession final : public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Hub& hub) : ws_(std::move(stream)), hub_(hub) {}

  void run(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kStepLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& answer) {
      answer.set(http::field::sec_websocket_protocol, "bearer");
    }));
    ws_.read_message_max(kMessageCap);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code error) {
      if (error) {
        log()->info("{} failed its upgrade", self->name());
        return;
      }
      self->hub_.join(self);
      self->read();
    });
  }

  void send(std::shared_ptr<const std::string> payload, bool binary) override {
    if (closing_) return;
    if (queued_ + payload->size() > kQueueCap) {
      close(kTooSlow);
      return;
    }
    queued_ += payload->size();
    queue_.push_back({std::move(payload), binary});
    if (!writing_) write_next();
  }

  void close(std::uint16_t code) override {
    if (closing_) return;
    closing_ = true;
    ws_.async_close(websocket::close_reason(code),
                    [self = this->shared_from_this()](beast::error_code) {});
  }

 private:
  struct Out {
    std::shared_ptr<const std::string> payload;
    bool binary = true;
  };

  std::string name() const {
    return desktop ? fmt::format("desktop {}", pc) : fmt::format("phone {} of {}", phone, pc);
  }

  void read() {
    ws_.async_read(buffer_,
                   [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                     if (error) {
                       self->ended(error);
                       return;
                     }
                     std::string payload = beast::buffers_to_string(self->buffer_.data());
                     self->buffer_.consume(self->buffer_.size());
                     self->hub_.forward(*self, self->ws_.got_binary(), std::move(payload));
                     self->read();
                   });
  }

  void ended(beast::error_code error) {
    closing_ = true;
    if (error == websocket::error::closed) {
      log()->info("{} closed ({})", name(), static_cast<unsigned>(ws_.reason().code));
    } else if (error == websocket::error::message_too_big) {
      log()->info("{} closed (1009, message too big)", name());
    } else {
      log()->info("{} closed ({})", name(), error.message());
    }
    hub_.leave(this->shared_from_this());
  }

  void write_next() {
    writing_ = true;
    const Out& out = queue_.front();
    ws_.binary(out.binary);
    ws_.async_write(asio::buffer(*out.payload),
                    [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                      self->writing_ = false;
                      self->queued_ -= self->queue_.front().payload->size();
                      self->queue_.pop_front();
                      if (error || self->closing_) {
                        self->queue_.clear();
                        self->queued_ = 0;
                        return;
                      }
                      if (!self->queue_.empty()) self->write_next();
                    });
  }

  websocket::stream<Stream> ws_;
  Hub& hub_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace

struct Relay::Impl {
  // Declared first: every socket and handler is gone before it.
  asio::io_context io{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  Hub hub;
  RelayConfig config;
  base::Random* random = nullptr;
  std::thread thread;

  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
    hub.clear();
  }

  std::string base_address() const {
    const auto endpoint = acceptor.local_endpoint();
    const std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                        : endpoint.address().to_string();
    return fmt::format("{}://{}:{}", tls ? "https" : "http", host, endpoint.port());
  }

  std::string new_token() {
    std::array<std::uint8_t, kTokenBytes> bytes{};
    random->fill(bytes);
    return hub.add_token(base::base64url_encode(bytes));
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        socket.set_option(tcp::no_delay(true), error);
        if (tls) {
          start(TlsStream(PlainStream(std::move(socket)), *tls));
        } else {
          start(PlainStream(std::move(socket)));
        }
      }
      accept();
    });
  }

  template <class Stream>
  void start(Stream stream);
};

namespace {

// One HTTP request on a new connection: a page, an API call or a WebSocket upgrade.
template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Relay::Impl& relay) : stream_(std::move(stream)), relay_(relay) {}

  void run() {
    beast::get_lowest_layer(stream_).expires_after(kStepLimit);
    if constexpr (kIsTls<Stream>) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code error) {
                                if (!error) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  using Answer = http::response<http::string_body>;

  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       if (error == http::error::end_of_stream || error == beast::error::timeout ||
                           error == asio::error::eof || error == asio::error::connection_reset) {
                         return;
                       }
                       if (error) {
                         self->reply(self->plain(http::status::bad_request, "Bad request."));
                         return;
                       }
                       self->handle(self->parser_->release());
                     });
  }

  Answer plain(http::status status, std::string_view text) const {
    Answer answer{status, 11};
    answer.set(http::field::content_type, "text/plain; charset=utf-8");
    answer.body() = text;
    return answer;
  }

  void handle(http::request<http::string_body> request) {
    if (websocket::is_upgrade(request)) {
      upgrade(std::move(request));
      return;
    }
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const bool post = request.method() == http::verb::post;
    const bool get = request.method() == http::verb::get;
    if (post && !same_origin(request)) {
      reply(plain(http::status::forbidden, "Requests from other sites are refused."));
      return;
    }
    if (path == "/" && get) {
      Answer answer{http::status::ok, 11};
      answer.set(http::field::content_type, "text/html; charset=utf-8");
      answer.set("Content-Security-Policy", kPagePolicy);
      answer.set(http::field::cache_control, "no-store");
      answer.body() = sign_in_page(relay_.config.auto_pair);
      reply(std::move(answer));
    } else if (path == kScriptPath && get) {
      Answer answer{http::status::ok, 11};
      answer.set(http::field::content_type, "text/javascript; charset=utf-8");
      answer.set(http::field::cache_control, "no-store");
      answer.body() = sign_in_script();
      reply(std::move(answer));
    } else if (path == "/remote") {
      reply(plain(http::status::not_found, kNoPhonePage));
    } else if (path == "/api/sign-in" && post) {
      Answer answer{http::status::ok, 11};
      answer.set(http::field::content_type, "application/json");
      answer.set(http::field::cache_control, "no-store");
      answer.body() = nlohmann::json{{"token", relay_.new_token()}}.dump();
      log()->info("signed in a new token of demo");
      reply(std::move(answer));
    } else if (path == "/api/sign-out" && post) {
      const std::string_view auth = request[http::field::authorization];
      constexpr std::string_view kScheme = "Bearer ";
      const bool known =
          auth.starts_with(kScheme) && relay_.hub.revoke(auth.substr(kScheme.size()));
      reply(known ? Answer{http::status::no_content, 11}
                  : plain(http::status::unauthorized, "Unknown token."));
    } else if (path == "/api/pad" && post) {
      const std::string text = nlohmann::json(request.body())
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (relay_.config.on_pad) relay_.config.on_pad(text);
      reply(Answer{http::status::no_content, 11});
    } else {
      reply(plain(http::status::not_found, "Not found."));
    }
  }

  // A page's POST must come from this relay's own origin; tools send no Origin at all.
  bool same_origin(const http::request<http::string_body>& request) const {
    const auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    const std::string own = std::string(kIsTls<Stream> ? "https://" : "http://") +
                            std::string(request[http::field::host]);
    return origin->value() == own;
  }

  void upgrade(http::request<http::string_body> request) {
    const auto target = parse_link_target(request.target());
    const char* kind = target ? (target->desktop ? "desktop" : "phone") : "link";
    if (!target) {
      log()->info("refused a {} upgrade: 404 (path or query)", kind);
      reply(plain(http::status::not_found, "Not found."));
      return;
    }
    const auto token = bearer_token(request[http::field::sec_websocket_protocol]);
    if (!token || !relay_.hub.token_known(*token)) {
      log()->info("refused a {} upgrade: 401", kind);
      reply(plain(http::status::unauthorized, "Sign in first."));
      return;
    }
    if (!target->desktop && !relay_.hub.desktop_connected(target->pc)) {
      log()->info("refused a phone upgrade: 404 (PC {} not connected)", target->pc);
      reply(plain(http::status::not_found, "That PC is not connected."));
      return;
    }
    beast::get_lowest_layer(stream_).expires_never();
    auto session = std::make_shared<WsSession<Stream>>(std::move(stream_), relay_.hub);
    session->desktop = target->desktop;
    session->pc = target->pc;
    session->phone = target->phone;
    session->token = std::string(*token);
    session->run(std::move(request));
  }

  void reply(Answer answer) {
    answer.set(http::field::connection, "close");
    answer.keep_alive(false);
    answer.prepare_payload();
    answer_ = std::move(answer);
    beast::get_lowest_layer(stream_).expires_after(kStepLimit);
    http::async_write(
        stream_, *answer_,
        [self = this->shared_from_this()](beast::error_code, std::size_t) { self->finish(); });
  }

  void finish() {
    if constexpr (kIsTls<Stream>) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_)
            .socket()
            .shutdown(tcp::socket::shutdown_both, ignored);
      });
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  Relay::Impl& relay_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Answer> answer_;
};

}  // namespace

template <class Stream>
void Relay::Impl::start(Stream stream) {
  std::make_shared<HttpSession<Stream>>(std::move(stream), *this)->run();
}

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Relay::~Relay() = default;

std::expected<std::unique_ptr<Relay>, std::string> Relay::start(RelayConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->random = config.random ? config.random : &base::system_random();
  if (config.tls_cert.has_value() != config.tls_key.has_value()) {
    return std::unexpected("TLS needs both a certificate file and a key file.");
  }
  if (config.tls_cert) {
    try {
      impl->tls.emplace(ssl::context::tls_server);
      impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
      impl->tls->use_certificate_chain_file(config.tls_cert->string());
      impl->tls->use_private_key_file(config.tls_key->string(), ssl::context::pem);
    } catch (const std::exception&) {
      return std::unexpected("The TLS certificate or key cannot be read.");
    }
  }
  beast::error_code error;
  const auto address = asio::ip::make_address(config.host, error);
  if (error) return std::unexpected("The listening host is not an IP address.");
  const tcp::endpoint endpoint(address, config.port);
  impl->acceptor.open(endpoint.protocol(), error);
  if (!error) impl->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) impl->acceptor.bind(endpoint, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(fmt::format("Cannot listen there: {}.", error.message()));
  impl->config = std::move(config);
  impl->accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (const std::exception& e) {
        log()->error("a handler failed: {}", e.what());
      }
    }
  });
  log()->info("listening on {}", impl->base_address());
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

std::uint16_t Relay::port() const { return impl_->acceptor.local_endpoint().port(); }
bool Relay::tls() const { return impl_->tls.has_value(); }
std::string Relay::base() const { return impl_->base_address(); }

}  // namespace pelko::relay
