#pragma once

// Phones on the test relay: each simulator gets a lane of its own over the desktop's live
// connection, so several phones (on several threads) can share it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "pelko/core/testkit/test_relay.hpp"
#include "pelko/phone/simulator.hpp"

namespace pelko::phone::testkit {

class RelayPhones {
 public:
  RelayPhones();
  ~RelayPhones();
  RelayPhones(const RelayPhones&) = delete;
  RelayPhones& operator=(const RelayPhones&) = delete;

  // The connection the phones use from now on (the desktop's newest).
  void use(std::shared_ptr<core::testkit::LiveLink> link);
  // A new lane. It learns its phone's id from the first frame sent on it and from then on
  // receives only the binary messages for that id. The lane lives as long as this object; one
  // thread at a time may use it.
  PhoneTransport& lane();

 private:
  class Lane;
  std::shared_ptr<core::testkit::LiveLink> link();
  std::optional<Bytes> receive(Lane& lane, std::chrono::milliseconds wait);

  std::mutex mutex_;
  std::condition_variable filed_;
  std::shared_ptr<core::testkit::LiveLink> link_;
  std::deque<std::unique_ptr<Lane>> lanes_;
  std::map<Id, std::deque<Bytes>> waiting_;
};

}  // namespace pelko::phone::testkit
