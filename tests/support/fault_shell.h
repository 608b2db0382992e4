// The client's real start-up on the in-memory shell with its servers pointed
// at test stand-ins, plus many-calls-at-once and size-limited-disk helpers
// for the load and fault tests. Header only: it needs the shell layer, which
// only the shell test program links.
#pragma once

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/credit_watcher.h"
#include "app/startup.h"
#include "app/windows.h"
#include "core/app.h"
#include "core/app_config.h"
#include "platform/memory/memory_shell.h"
#include "support/test_support.h"

namespace qm::test {

class FaultShell {
 public:
  explicit FaultShell(core::BuildSettings settings)
      : xdg_config_("XDG_CONFIG_HOME", (root / "config").string()),
        xdg_data_("XDG_DATA_HOME", (root / "data").string()),
        xdg_state_("XDG_STATE_HOME", (root / "state").string()),
        tmpdir_("TMPDIR", (root / "tmp").string()),
        home_("HOME", (root / "home").string()),
        autostart_("QUILLMOTH_AUTOSTART", std::nullopt),
        dev_home_("QEL_DEV_HOME", std::nullopt),
        dev_base_("QEL_DEV_BASE", std::nullopt) {
    std::filesystem::create_directories(root / "tmp");
    std::filesystem::create_directories(root / "resources");
    app::set_process_end([this](int status) { ends.fetch_add(1); });
    app::StartOptions options;
    options.settings = std::move(settings);
    options.resource_dir = root / "resources";
    options.single_instance = false;
    auto prepared = app::prepare(shell, options);
    if (!prepared) throw std::runtime_error("start-up handed over to another instance");
    app = prepared->app;
    auto started = shell.start(std::move(prepared->config));
    if (!started) throw std::runtime_error(started.error());
  }
  ~FaultShell() {
    core::decide_exit(*app);
    EXPECT_TRUE(app->jobs.drain(std::chrono::seconds(30))) << "a job of the App still ran";
    app::set_process_end(nullptr);
  }

  // One call, answered (bounded) while the main thread is pumped.
  platform::Reply invoke(const std::string& command, const std::string& args_json = "{}",
                         int bound_ms = 30000) {
    auto promise = std::make_shared<std::promise<platform::Reply>>();
    auto future = promise->get_future();
    platform::Invocation inv;
    inv.command = command;
    inv.args = platform::OrderedJson::parse(args_json);
    inv.window_label = "main";
    inv.url = "qm://app/index.html";
    inv.reply = [promise](platform::Reply r) { promise->set_value(std::move(r)); };
    shell.deliver_invoke(std::move(inv));
    if (!shell.pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          bound_ms))
      return std::unexpected(std::string("TEST: no reply to ") + command + " within the bound");
    return future.get();
  }

  void save(const core::AppConfig& config) {
    auto saved = core::save_config(*app, config);
    if (!saved) throw std::runtime_error(saved.error());
  }
  std::string config_bytes() const { return read_file(app->folders.config_dir / "config.json"); }

  // Still alive: a main-thread command answers and nothing asked the process to end.
  bool running() {
    auto state = invoke("get_app_state", "{}", 5000);
    return state.has_value() && ends.load() == 0 && shell.exit_requests().empty();
  }

  TempDir root;
  platform::MemoryShell shell;
  core::App* app = nullptr;
  std::atomic<int> ends{0};

 private:
  EnvGuard xdg_config_, xdg_data_, xdg_state_, tmpdir_, home_, autostart_, dev_home_, dev_base_;
};

// A size-limited tmpfs on a folder for the life of the object; mounted() is
// false (and the reason says why) where mounting is not permitted.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::string opts = "size=" + size;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string reason_;
};

// Bytes that do not compress (a simple generator is enough for deflate).
inline std::string incompressible(std::size_t n, std::uint32_t seed = 12345) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace qm::test
