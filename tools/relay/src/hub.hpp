#pragma once

// Who is connected and where each message goes. Used only on the relay's thread, so it takes no
// lock.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace pelko::relay {

// One open WebSocket as the hub sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one message; a connection that cannot keep up is closed instead.
  virtual void send(std::shared_ptr<const std::string> payload, bool binary) = 0;
  // Starts the closing handshake with `code`; further sends are dropped.
  virtual void close(std::uint16_t code) = 0;

  bool desktop = true;
  std::string pc;     // 16 lower-case hex digits
  std::string phone;  // 16 lower-case hex digits, phones only
  std::string token;
};

class Hub {
 public:
  bool token_known(std::string_view token) const;
  std::string add_token(std::string token);
  // Forgets `token` and closes every connection made with it (4001). False when unknown.
  bool revoke(std::string_view token);

  bool desktop_connected(const std::string& pc) const;
  // Registers an accepted connection; an older one of the same desktop or (pc, phone) is closed
  // with 1000.
  void join(const std::shared_ptr<Peer>& peer);
  // Unregisters a connection whose read has ended (nothing when a newer one replaced it).
  void leave(const std::shared_ptr<Peer>& peer);
  // Passes one message on, or drops it.
  void forward(const Peer& from, bool binary, std::string payload);
  // Drops every connection (at shutdown).
  void clear();

 private:
  std::size_t phones_of(const std::string& pc) const;
  // Sends the desktop of `pc` (when connected) its phone count.
  void notify(const std::string& pc);

  std::set<std::string, std::less<>> tokens_;
  std::map<std::string, std::shared_ptr<Peer>> desktops_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Peer>> phones_;
};

}  // namespace pelko::relay
