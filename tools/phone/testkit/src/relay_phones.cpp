#include "pelko/phone/testkit/relay_phones.hpp"

#include <algorithm>

namespace pelko::phone::testkit {

class RelayPhones::Lane final : public PhoneTransport {
 public:
  explicit Lane(RelayPhones& owner) : owner_(owner) {}

  void send(std::span<const std::uint8_t> message) override {
    if (!id && message.size() >= 8) {
      std::lock_guard lock(owner_.mutex_);
      id.emplace();
      std::copy_n(message.begin(), 8, id->begin());
    }
    if (auto link = owner_.link()) link->push_binary(message);
  }
  std::optional<Bytes> receive(std::chrono::milliseconds wait) override {
    return owner_.receive(*this, wait);
  }

  std::optional<Id> id;  // guarded by the owner's mutex

 private:
  RelayPhones& owner_;
};

RelayPhones::RelayPhones() = default;
RelayPhones::~RelayPhones() = default;

void RelayPhones::use(std::shared_ptr<core::testkit::LiveLink> link) {
  std::lock_guard lock(mutex_);
  link_ = std::move(link);
}

std::shared_ptr<core::testkit::LiveLink> RelayPhones::link() {
  std::lock_guard lock(mutex_);
  return link_;
}

PhoneTransport& RelayPhones::lane() {
  std::lock_guard lock(mutex_);
  return *lanes_.emplace_back(std::make_unique<Lane>(*this));
}

std::optional<Bytes> RelayPhones::receive(Lane& lane, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::shared_ptr<core::testkit::LiveLink> live;
    {
      std::unique_lock lock(mutex_);
      if (lane.id) {
        auto& queue = waiting_[*lane.id];
        if (!queue.empty()) {
          Bytes message = std::move(queue.front());
          queue.pop_front();
          return message;
        }
      }
      live = link_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !live) return std::nullopt;
    // Short waits, so that a message another lane files for this one is seen soon.
    auto message = live->next(std::min(left, std::chrono::milliseconds(5)));
    if (!message || message->text || message->payload.size() < 8) continue;
    Id to;
    std::copy_n(message->payload.begin(), 8, to.begin());
    std::lock_guard lock(mutex_);
    waiting_[to].push_back(std::move(message->payload));
  }
}

}  // namespace pelko::phone::testkit
