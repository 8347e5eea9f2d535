#include "linux/atspi_calls.hpp"

#include <cassert>
#include <utility>

namespace pelko::core::linux_backend {
namespace {

// Enough to keep a program's main loop busy between our reads of its answers; more only grows
// the queues on both sides.
constexpr std::size_t kInFlight = 32;

}  // namespace

PipelinedCalls::~PipelinedCalls() {
  for (std::size_t i = received_; i < sent_; ++i) {
    if (calls_[i].pending == nullptr) continue;
    dbus_pending_call_cancel(calls_[i].pending);
    dbus_pending_call_unref(calls_[i].pending);
  }
}

PipelinedCalls::Ticket PipelinedCalls::add(DBusConnection* connection, Message call) {
  calls_.push_back(
      {.connection = connection, .request = std::move(call), .pending = nullptr, .answer = {}});
  return calls_.size() - 1;
}

Message PipelinedCalls::take(Ticket ticket) {
  assert(ticket < calls_.size());
  while (sent_ <= ticket) {
    if (in_flight() >= kInFlight) receive_oldest();
    send_next();
  }
  while (in_flight() < kInFlight && sent_ < calls_.size()) send_next();
  while (received_ <= ticket) receive_oldest();
  return std::move(calls_[ticket].answer);
}

// libdbus writes a call out at once when nothing else waits to be written. A call without a
// message or a connection is never sent (libdbus would abort the program on a null connection).
void PipelinedCalls::send_next() {
  Call& call = calls_[sent_++];
  if (call.request && call.connection &&
      !dbus_connection_send_with_reply(call.connection, call.request.get(), &call.pending,
                                       timeout_ms_)) {
    call.pending = nullptr;
  }
  call.request.reset();
}

// The program answers in the order it was called, so the oldest call's answer comes first.
void PipelinedCalls::receive_oldest() {
  Call& call = calls_[received_++];
  if (call.pending == nullptr) return;  // never sent
  dbus_pending_call_block(call.pending);
  Message answer(dbus_pending_call_steal_reply(call.pending));
  dbus_pending_call_unref(call.pending);
  call.pending = nullptr;
  if (answer && dbus_message_get_type(answer.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    call.answer = std::move(answer);
  }
}

}  // namespace pelko::core::linux_backend
