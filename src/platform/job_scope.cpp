#include "platform/job_scope.h"

#include <utility>

namespace qm::platform {

void JobScope::Slot::reset() {
  if (auto* scope = std::exchange(scope_, nullptr)) scope->release();
}

JobScope::~JobScope() {
  close();
  (void)drain(std::chrono::seconds(30));
}

std::optional<JobScope::Slot> JobScope::reserve() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  ++running_;
  return Slot(this);
}

void JobScope::start(Slot slot, std::function<void()> job, OnThrow on_throw) {
  // The slot rides with the job and is let go of with it, after the job and
  // its on_throw have run (or at once, when there is nothing to run).
  auto held_slot = std::make_shared<Slot>(std::move(slot));
  if (!job) return;
  run_on_pool([held_slot, job = std::move(job)] { job(); }, std::move(on_throw));
}

bool JobScope::spawn(std::function<void()> job, OnThrow on_throw) {
  auto slot = reserve();
  if (!slot) return false;
  start(std::move(*slot), std::move(job), std::move(on_throw));
  return true;
}

void JobScope::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool JobScope::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int JobScope::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool JobScope::drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, bound, [&] { return running_ == 0; });
}

void JobScope::release() {
  // Notified under the lock: a drain that sees the count reach zero may end
  // the scope at once, and nothing here touches it after the unlock.
  std::lock_guard lock(mu_);
  --running_;
  ended_.notify_all();
}

}  // namespace qm::platform
