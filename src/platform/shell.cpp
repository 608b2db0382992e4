// The rules both backends share: where main-thread work and window
// operations run, and the one road of a second launch.
#include "platform/shell.h"

namespace qm::platform {

// Stores the config before the loop starts, so config() already answers inside run_impl and inside
// any work it runs.
int Shell::run(RunConfig config) {
  config_ = std::move(config);
  return run_impl();
}

// Empty work is dropped. Otherwise it is always queued, even on the main thread.
void Shell::run_on_main(std::function<void()> work) {
  if (work) post_impl(std::move(work));
}

void Shell::on_main(std::function<void()> work) {
  // Runs inline only when the caller is on the main thread and the loop can take window work.
  // Otherwise it is queued.
  if (on_main_thread_impl() && loop_ready_impl()) return work();
  post_impl(std::move(work));
}

std::expected<void, std::string> Shell::run_on_main_and_wait(std::function<std::expected<void, std::string>()> work) {
  // On the main thread, posting and then waiting would block the only thread that could run the
  // work, so the work runs inline instead.
  if (on_main_thread_impl()) {
    // The main thread cannot wait for itself.
    if (!loop_ready_impl()) return std::unexpected(std::string("the shell is not running"));
    return work();
  }
  struct Slot {
    bool done = false;
    std::expected<void, std::string> result;
  };
  // Shared ownership keeps the slot alive for the posted work even after the waiter has given up
  // because the loop ended.
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(wait_mu_);
    if (loop_ended_) return std::unexpected(std::string("the shell is no longer running"));
  }
  post_impl([this, slot, work = std::move(work)] {
    auto result = work();
    std::lock_guard lock(wait_mu_);
    slot->result = std::move(result);
    slot->done = true;
    wait_cv_.notify_all();
  });
  std::unique_lock lock(wait_mu_);
  // Wakes on a result or on end_main_loop. If the loop ends before the work ran, done stays false
  // and the caller gets an error.
  wait_cv_.wait(lock, [&] { return slot->done || loop_ended_; });
  if (!slot->done) return std::unexpected(std::string("the shell is no longer running"));
  return std::move(slot->result);
}

void Shell::end_main_loop() {
  std::lock_guard lock(wait_mu_);
  loop_ended_ = true;
  wait_cv_.notify_all();
}

std::expected<void, std::string> Shell::create_window(const WindowSpec& spec) {
  return run_on_main_and_wait([this, spec] { return create_window_impl(spec); });
}

void Shell::window_op(std::string_view label, WindowOp op) {
  // The label is copied into a string because queued work may run after the caller's view is gone.
  on_main([this, label = std::string(label), op] { window_op_impl(label, op); });
}

void Shell::set_window_title(std::string_view label, std::string_view title) {
  on_main([this, label = std::string(label), title = std::string(title)] { set_window_title_impl(label, title); });
}

void Shell::add_window_listener(std::string_view label, WindowListener listener) {
  on_main([this, label = std::string(label), listener = std::move(listener)]() mutable {
    add_window_listener_impl(label, std::move(listener));
  });
}

void Shell::deliver_second_launch(std::vector<std::string> args, std::string cwd) {
  run_on_main([this, args = std::move(args), cwd = std::move(cwd)] {
    if (config_.on_second_instance) config_.on_second_instance(args, cwd);
  });
}

}  // namespace qm::platform
