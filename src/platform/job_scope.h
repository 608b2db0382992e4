// The background jobs of one owner (the client's App): each runs on the
// blocking pool and is counted from the moment it is accepted until it has
// ended. Once the scope is closed no new job is accepted, so a bounded drain
// then tells whether every job the owner started is over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/tasks.h"

namespace qm::platform {

class JobScope {
 public:
  // One counted place for a job, taken before the work that needs the job is
  // started (a child whose output reader must run, say). Letting go of a slot
  // that was never started gives its place back.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : scope_(std::exchange(other.scope_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        scope_ = std::exchange(other.scope_, nullptr);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    ~Slot() { reset(); }

   private:
    void reset();
    friend class JobScope;
    explicit Slot(JobScope* scope) : scope_(scope) {}
    JobScope* scope_;
  };

  JobScope() = default;
  // Closes the scope and waits (bounded) for its jobs; owners drain first.
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

  // A slot, or none once the scope is closed.
  std::optional<Slot> reserve();
  // Runs job on the blocking pool in the slot's place; the place is given
  // back once the job (and on_throw, when it threw) has ended.
  void start(Slot slot, std::function<void()> job, OnThrow on_throw = {});
  // reserve() and start(); false, and the job is never run, once closed. The
  // caller answers for a refused job: whoever waits for its outcome must
  // still hear one.
  bool spawn(std::function<void()> job, OnThrow on_throw = {});

  // From now on every job is refused; the running ones go on.
  void close();
  bool closed() const;
  int running() const;
  // Waits until no job of the scope runs; true when none does, false when
  // the bound passed first.
  bool drain(std::chrono::milliseconds bound);

 private:
  // The blocking pool's one door, so that every job on it is some scope's;
  // nothing waits for the job. Defined beside the pool (platform/tasks.cpp).
  static void run_on_pool(std::function<void()> job, OnThrow on_throw);
  void release();

  mutable std::mutex mu_;
  std::condition_variable ended_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace qm::platform
