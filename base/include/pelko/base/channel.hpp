#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "pelko/base/clock.hpp"

namespace pelko::base {

// Why a receive gave no value.
enum class RecvError {
  empty,         // nothing queued now (try_recv)
  timeout,       // nothing arrived within the time given (recv_for)
  disconnected,  // nothing queued and every sender is gone: nothing will ever arrive
};

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

namespace channel_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace channel_detail

// The sending end of an unbounded channel. Copy it to get more senders; any number of them may
// send from any threads. The receiver sees "disconnected" once every copy is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value and never blocks. Once the receiver is gone (or on a moved-from sender)
  // the value is handed back as the error instead.
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->queue.push_back(std::move(value));
    }
    state_->arrived.notify_one();
    return {};
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->arrived.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// The one receiving end; move-only, used from one thread at a time (a moved-from receiver must
// not be used). Values come out in the order they were sent (per sender; senders interleave).
// Dropping it makes every later send fail and frees what is still queued.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value if one is queued; otherwise empty, or disconnected when no sender is left.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take(RecvError::empty);
  }

  // Waits until a value arrives or every sender is gone.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait(lock, [this] { return ready(); });
    return take(RecvError::disconnected);
  }

  // As recv, but gives up with timeout once `timeout` has passed on `clock` (zero or less: only
  // what is queued now). A ManualClock's advance past the deadline wakes the wait.
  std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout,
                                       Clock& clock = system_clock()) {
    const std::chrono::nanoseconds deadline = deadline_after(clock, timeout);
    // Taken before the lock and dropped after it, since the wake-up takes the lock.
    const ClockWatch watch = clock.watch([state = state_.get()] {
      std::lock_guard lock(state->mutex);
      state->arrived.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    while (!ready() && clock.monotonic_now() < deadline) {
      clock.wait_until(state_->arrived, lock, deadline);
    }
    return take(RecvError::timeout);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  bool ready() const { return !state_->queue.empty() || state_->senders == 0; }

  // With the lock held: the front value, else disconnected or `nothing`.
  std::expected<T, RecvError> take(RecvError nothing) {
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::disconnected : nothing);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A new channel: one sender (copy it for more) and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace pelko::base
