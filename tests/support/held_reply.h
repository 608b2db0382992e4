// A stand-in reply that waits until the test lets it go, so a test can act
// while a request of the client is in flight. Letting go also happens when
// the object ends, so an early test failure leaves nobody blocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "support/account_standin.h"

namespace qm::test {

class HeldReply {
 public:
  explicit HeldReply(CannedReply reply) : state_(std::make_shared<State>()) { state_->reply = std::move(reply); }
  ~HeldReply() { release(); }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;

  // For AccountStandIn::set_handler; it keeps the state alive while it waits.
  std::function<CannedReply(const RecordedRequest&)> handler() const {
    return [state = state_](const RecordedRequest&) {
      std::unique_lock lock(state->mu);
      ++state->arrived;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
      return state->reply;
    };
  }

  // True once n requests are being held (bounded wait).
  bool wait_arrived(int n, std::chrono::milliseconds bound = std::chrono::seconds(60)) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, bound, [&] { return state_->arrived >= n; });
  }
  int arrived() const {
    std::lock_guard lock(state_->mu);
    return state_->arrived;
  }

  void release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    CannedReply reply;
    int arrived = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qm::test
