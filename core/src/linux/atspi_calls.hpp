#pragma once

#include <dbus/dbus.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace pelko::core::linux_backend {

struct UnrefMessage {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, UnrefMessage>;

// Method calls into a program's accessibility tree, sent ahead of need. The program answers one
// call after another, so waiting for each answer before sending the next spends most of a read
// on the way there and back; these keep a few dozen calls on the way and take their answers in
// the order they were sent.
class PipelinedCalls {
 public:
  using Ticket = std::size_t;

  explicit PipelinedCalls(int timeout_ms) : timeout_ms_(timeout_ms) {}
  ~PipelinedCalls();
  PipelinedCalls(const PipelinedCalls&) = delete;
  PipelinedCalls& operator=(const PipelinedCalls&) = delete;

  // Queues `call` for `connection`, which must outlive this object.
  Ticket add(DBusConnection* connection, Message call);
  // The answer to `ticket`, waiting for it; null when the call failed (an error answer, no answer
  // within the time-out, a closed connection). Each ticket is taken once.
  Message take(Ticket ticket);

 private:
  struct Call {
    DBusConnection* connection = nullptr;
    Message request;
    DBusPendingCall* pending = nullptr;
    Message answer;
  };

  void send_next();
  void receive_oldest();
  std::size_t in_flight() const { return sent_ - received_; }

  int timeout_ms_;
  std::vector<Call> calls_;
  std::size_t sent_ = 0;
  std::size_t received_ = 0;
};

}  // namespace pelko::core::linux_backend
