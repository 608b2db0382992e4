#include "harness/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/try.h"
#include "core/app.h"
#include "core/app_config.h"
#include "core/desk.h"
#include "core/exit_log.h"
#include "harness/data_package.h"
#include "harness/qel_home.h"

namespace qm::harness {

namespace fs = std::filesystem;

namespace {

// Starts run one at a time: the stop, the preparation and the spawn of two
// starts never interleave, so the child left stored is always the one of the
// newest start and its companions are the ones that report.
std::mutex& start_mutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// A new generation: the companions of every earlier start fall silent.
std::uint64_t take_generation(core::QelState& state) {
  std::lock_guard lock(state.status.mu);
  return ++state.start_generation;
}

// Sets the status only while no newer start exists.
void set_status_if_current(core::QelState& state, std::uint64_t generation, core::RunStatus status) {
  std::lock_guard lock(state.status.mu);
  if (state.start_generation.load() == generation) state.status.value = std::move(status);
}

// The node beside the client; never looked up on PATH.
std::expected<fs::path, std::string> resolve_node(const core::App& app) {
  const fs::path node = app.folders.resource_dir / "node";
  std::error_code ec;
  if (app.folders.resource_dir.empty() || !fs::is_regular_file(node, ec) || ::access(node.c_str(), X_OK) != 0) {
    return std::unexpected("找不到 node 程序: " + node.string());
  }
  return node;
}

void kill_handle(platform::ChildProcess& child) {
  auto outcome = child.kill();
  core::log_exit_debug("child.kill() -> " + debug_outcome(outcome));
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_outcome(const std::expected<void, std::string>& outcome) {
  if (outcome) return "Ok(())";
  return "Err(" + debug_quoted(outcome.error()) + ")";
}

void kill_child(core::App& app) {
  core::log_exit_debug("kill_child enter");
  // A child stopped on purpose has not ended unexpectedly: its start's
  // companions report nothing from here on.
  take_generation(app.state);
  std::unique_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(app.state.child.mu);
    child = std::move(app.state.child.value);
  }
  core::log_exit_debug(std::string("child handle present: ") + (child ? "true" : "false"));
  if (child) kill_handle(*child);
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(app.state.port.mu);
    port = app.state.port.value;
  }
  core::log_exit_debug(port ? "port: Some(" + std::to_string(*port) + ")" : std::string("port: None"));
  core::log_exit_debug("kill_child done");
}

namespace {

// Ends the harness this client runs, and, after a pause, whatever still
// answers on the port once more.
void stop_running_harness(core::App& app, std::uint16_t port) {
  kill_child(app);
  if (probe_qel_port(port)) {
    std::this_thread::sleep_for(start_timing().second_stop_pause);
    kill_child(app);
  }
}

// A failure before the spawn: the child the status may still speak of is gone
// and no companion reports any more, so a "starting" left now would never
// change.
std::unexpected<std::string> fail_before_spawn(core::QelState& state, std::uint64_t generation, std::string text) {
  std::lock_guard lock(state.status.mu);
  if (state.start_generation.load() == generation && state.status.value.kind == core::RunStatus::Kind::Starting) {
    state.status.value = core::RunStatus::error(text);
  }
  return std::unexpected(std::move(text));
}

platform::SpawnSpec harness_spawn_spec(core::App& app, const fs::path& node, const fs::path& data_dir,
                                       const fs::path& home, const core::AppConfig& config) {
  platform::SpawnSpec spec;
  spec.program = node;
  spec.args = {"--import", "tsx/esm", kQelEntryScript, "web", "--port", std::to_string(config.port), "--no-open"};
  spec.cwd = data_dir;
  spec.env_add = {{"QEL_HOME", home.string()}, {"NUVET_RELAY_KEY", config.token}, {"MODLENS_NO_VARIANTS", "1"}};
  spec.jobs = &app.jobs;
  return spec;
}

// Keeps the new child's handle and port in the state; a handle found there
// is ended, so no harness runs without its handle stored.
void store_child(core::QelState& state, std::unique_ptr<platform::ChildProcess> child, std::uint16_t port) {
  core::log_exit_debug("spawn: about to store child, port " + std::to_string(port));
  std::unique_ptr<platform::ChildProcess> previous;
  {
    std::lock_guard lock(state.child.mu);
    previous = std::move(state.child.value);
    state.child.value = std::move(child);
  }
  if (previous) kill_handle(*previous);
  {
    std::lock_guard lock(state.port.mu);
    state.port.value = port;
  }
  char state_ptr[32];
  std::snprintf(state_ptr, sizeof state_ptr, "%p", static_cast<const void*>(&state));
  core::log_exit_debug("spawn: stored (port " + std::to_string(port) + "); state_ptr=" + state_ptr);
}

}  // namespace

std::expected<void, std::string> spawn_qel(core::App& app) {
  // Desk lock before the start lock, always: logins and fetches already hold
  // the desk when they start the harness, and a start restores the desk.
  std::lock_guard desk(core::desk_lock());
  std::lock_guard start_lock(start_mutex());
  core::QelState& state = app.state;

  auto loaded = QM_TRY(core::load_config(app));
  const core::AppConfig config = std::move(loaded);
  if (!core::has_token(config)) {
    state.set_status(core::RunStatus::idle());
    return std::unexpected(std::string("尚未设置令牌"));
  }

  const std::uint16_t port = config.port;
  stop_running_harness(app, port);
  // This start owns the status from here on.
  const std::uint64_t generation = take_generation(state);

  auto data_dir = find_qel_data_dir(app);
  if (!data_dir) return fail_before_spawn(state, generation, data_dir.error());
  auto home = ensure_qel_home(app);
  if (!home) return fail_before_spawn(state, generation, home.error());

  ensure_desk_restored(app, *home, config);
  ensure_provider_settings(app, *home);
  ensure_profile_bundles(app, *home);
  write_modlens_config(app, config);

  if (!has_qel_entry(*data_dir)) {
    set_status_if_current(state, generation, core::RunStatus::error("缺少 QEL 运行数据"));
    return std::unexpected("QEL 运行数据目录不存在: " + data_dir->string());
  }

  set_status_if_current(state, generation, core::RunStatus::starting());

  // Neither companion runs after a failed spawn, so its text is the status.
  auto fail_spawn = [&](std::string text) -> std::expected<void, std::string> {
    set_status_if_current(state, generation, core::RunStatus::error(text));
    return std::unexpected(std::move(text));
  };
  auto node = resolve_node(app);
  if (!node) return fail_spawn(node.error());

  auto child_end = std::make_shared<ChildEnd>();
  auto spawned = platform::spawn_child(harness_spawn_spec(app, *node, *data_dir, *home, config),
                                       watch_qel_process(app, generation, child_end));
  if (!spawned) return fail_spawn(spawned.error());
  store_child(state, std::move(*spawned), port);

  // Refused only once the exit is decided: nobody waits for the start then.
  start_readiness_wait(app, port, generation, std::move(child_end));
  return {};
}

void autostart(core::App& app) {
  if (std::getenv("QUILLMOTH_AUTOSTART") == nullptr) return;
  auto loaded = core::load_config(app);
  if (loaded && core::has_token(*loaded)) {
    auto outcome = spawn_qel(app);
    core::log_exit_debug("AUTOSTART spawn_qel \u2192 " + debug_outcome(outcome));
  } else {
    core::log_exit_debug("AUTOSTART: config 无 token,跳过");
  }
}

}  // namespace qm::harness
