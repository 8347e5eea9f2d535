#include "hub.hpp"

#include <fmt/format.h>

#include <vector>

#include "pelko/base/hex.hpp"
#include "pelko/base/log.hpp"

namespace pelko::relay {

namespace {

constexpr std::uint16_t kReplaced = 1000;
constexpr std::uint16_t kSignedOut = 4001;
constexpr std::size_t kIdBytes = 8;

auto log() { return base::logger("relay"); }

std::string describe(const Peer& peer) {
  return peer.desktop ? fmt::format("desktop {}", peer.pc)
                      : fmt::format("phone {} of {}", peer.phone, peer.pc);
}

}  // namespace

bool Hub::token_known(std::string_view token) const { return tokens_.contains(token); }

std::string Hub::add_token(std::string token) {
  tokens_.insert(token);
  return token;
}

bool Hub::revoke(std::string_view token) {
  const auto found = tokens_.find(token);
  if (found == tokens_.end()) return false;
  tokens_.erase(found);
  std::vector<std::shared_ptr<Peer>> signed_out;
  for (const auto& [pc, peer] : desktops_) {
    if (peer->token == token) signed_out.push_back(peer);
  }
  for (const auto& [key, peer] : phones_) {
    if (peer->token == token) signed_out.push_back(peer);
  }
  log()->info("a token was revoked; closing {} connections", signed_out.size());
  for (const auto& peer : signed_out) peer->close(kSignedOut);
  return true;
}

bool Hub::desktop_connected(const std::string& pc) const { return desktops_.contains(pc); }

void Hub::join(const std::shared_ptr<Peer>& peer) {
  log()->info("{} connected", describe(*peer));
  if (peer->desktop) {
    auto& slot = desktops_[peer->pc];
    if (slot) slot->close(kReplaced);
    slot = peer;
    notify(peer->pc);
    return;
  }
  auto& slot = phones_[{peer->pc, peer->phone}];
  const bool replacing = slot != nullptr;
  if (replacing) slot->close(kReplaced);
  slot = peer;
  if (!replacing) notify(peer->pc);
}

void Hub::leave(const std::shared_ptr<Peer>& peer) {
  if (peer->desktop) {
    const auto found = desktops_.find(peer->pc);
    if (found != desktops_.end() && found->second == peer) desktops_.erase(found);
    return;
  }
  const auto found = phones_.find({peer->pc, peer->phone});
  if (found == phones_.end() || found->second != peer) return;
  phones_.erase(found);
  notify(peer->pc);
}

void Hub::forward(const Peer& from, bool binary, std::string payload) {
  if (!binary || payload.size() < kIdBytes) return;
  const auto* first = reinterpret_cast<const std::uint8_t*>(payload.data());
  const std::string id = base::hex_encode(std::span(first, kIdBytes));
  std::shared_ptr<Peer> to;
  if (from.desktop) {
    const auto found = phones_.find({from.pc, id});
    if (found != phones_.end()) to = found->second;
  } else if (id == from.phone) {
    const auto found = desktops_.find(from.pc);
    if (found != desktops_.end()) to = found->second;
  }
  if (to) to->send(std::make_shared<const std::string>(std::move(payload)), true);
}

void Hub::clear() {
  desktops_.clear();
  phones_.clear();
}

std::size_t Hub::phones_of(const std::string& pc) const {
  std::size_t count = 0;
  for (auto it = phones_.lower_bound({pc, std::string()});
       it != phones_.end() && it->first.first == pc; ++it) {
    ++count;
  }
  return count;
}

void Hub::notify(const std::string& pc) {
  const auto found = desktops_.find(pc);
  if (found == desktops_.end()) return;
  const std::size_t count = phones_of(pc);
  log()->info("notice to desktop {}: {} phones", pc, count);
  found->second->send(
      std::make_shared<const std::string>(fmt::format(R"({{"type":"phones","count":{}}})", count)),
      false);
}

}  // namespace pelko::relay
