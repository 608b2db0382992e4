#include "app/startup.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <unistd.h>

#include "app/app_context.h"
#include "app/asset_table.h"
#include "app/dispatcher.h"
#include "app/permissions.h"
#include "app/recovery.h"
#include "app/setup.h"
#include "app/windows.h"
#include "base/console.h"
#include "platform/process/process.h"
#include "platform/single_instance.h"
#include "platform/tasks.h"

namespace qm::app {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message, int status) {
  base::print_line(message);
  ::_exit(status);
}

// The context is built on a thread of its own with a fixed 8 MiB stack: the
// main thread's stack is whatever limit the launching shell set (ulimit -s),
// and a start-up that works in one terminal must not fail in another. A thread
// that cannot be started ends the process with 101, as a failed build does.
AppContext build_context_on_thread() {
  struct Job {
    std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        // Nothing thrown may leave the thread: it ends the start-up with its text.
        try {
          static_cast<Job*>(p)->result = build_app_context();
        } catch (...) {
          static_cast<Job*>(p)->result = std::unexpected(platform::failure_text(std::current_exception()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc), 101);
  pthread_join(thread, nullptr);
  if (!job.result) fatal("the application context failed during its creation: " + job.result.error(), 101);
  return std::move(*job.result);
}

// The context and the App live until the process ends (threads and handlers
// hold references to them); keeping them reachable from here says so to leak
// checkers.
struct ReachableNode {
  const void* object;
  ReachableNode* next;
};
std::atomic<ReachableNode*> g_reachable{nullptr};

template <class T>
T* keep_alive(T* object) {
  auto* node = new ReachableNode{object, g_reachable.load()};
  while (!g_reachable.compare_exchange_weak(node->next, node)) {
  }
  return object;
}

}  // namespace

std::optional<Prepared> prepare(platform::Shell& shell, StartOptions options) {
  if (options.single_instance) {
    // A launch that arrives while we still start waits in the shell's queue
    // until the loop runs, and then takes the road every launch takes.
    auto instance = platform::acquire_single_instance(
        core::kIdentifier, options.args, [&shell](const std::vector<std::string>& args, const std::string& cwd) {
          shell.deliver_second_launch(args, cwd);
        });
    if (!instance) {
      // Without the lock another client may run: never a second one.
      base::print_line("single instance: " + instance.error());
      return std::nullopt;
    } else if (instance->role != platform::InstanceRole::Primary) {
      if (!instance->note.empty()) base::print_line("single instance: " + instance->note);
      return std::nullopt;
    } else {
      keep_alive(instance->lock.release());  // keeps listening until the process ends
    }
  }

  auto* context = keep_alive(new AppContext(build_context_on_thread()));

  auto resource_dir = options.resource_dir.value_or(platform::executable_dir());
  auto folders = platform::resolve_folders(core::kIdentifier, resource_dir);
  if (!folders) fatal("error while building the application: " + folders.error(), 101);

  auto* app = keep_alive(new core::App(shell, options.settings, *folders));
  app->watch_interval = options.watch_interval;
  // The only instance: whatever a dead run left is ours to put right.
  recover_after_dead_runs(*app);

  platform::RunConfig config;
  config.identifier = core::kIdentifier;
  config.app_name = context->package.name;
  const SemVer& v = context->package.version;
  config.app_version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  config.main_window = context->main_window;
  config.default_icon = platform::IconImage{context->default_icon_size, context->default_icon_size, context->default_icon};
  config.assets = [](std::string_view key) { return lookup_asset(key); };
  config.guard = [](std::string_view command, std::string_view label, bool remote, std::string_view url) {
    return command_allowed(command, label, remote, url);
  };
  config.invoke_handler = [app](platform::Invocation& inv) { return invoke_handler(*app, inv); };
  config.setup = [app, context] { return setup_app(*app, *context); };
  config.on_run_event = [app](const platform::RunEvent& e) { on_run_event(*app, e); };
  config.on_second_instance = [app](const std::vector<std::string>& args, const std::string& cwd) {
    on_second_instance(*app, args, cwd);
  };
  return Prepared{app, std::move(config)};
}

int run(platform::Shell& shell, StartOptions options) {
  auto prepared = prepare(shell, std::move(options));
  if (!prepared) return 0;
  return shell.run(std::move(prepared->config));
}

}  // namespace qm::app
