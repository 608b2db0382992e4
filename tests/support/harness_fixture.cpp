#include "support/harness_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fd_wait.h"
#include "core/app_config.h"
#include "platform/process/pidfd.h"
#include "platform/process/proc_table.h"

namespace qm::test {

namespace fs = std::filesystem;

fs::path standin_source_dir() { return fs::path(QM_SOURCE_DIR) / "tests/fixtures/harness"; }

namespace {

// The first port the kernel hands out on its own (bind to port 0, outgoing
// connections).
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  in >> low;
  return low;
}

bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// A port from bind(0) is free only until it is closed: before the stand-in
// listens on it, another test process could get the same one, and then one
// harness cannot listen and the start never gets ready. So the port comes
// from below the kernel's own range, where nothing is handed out on its own,
// and is reserved for the life of this process by a lock that every test
// process honours.
std::uint16_t free_port() {
  const int high = std::min(ephemeral_low(), 65536) - 1;
  const int low = std::max(1024, high - 12000);
  // Not below TMPDIR: tests point that at folders of their own.
  const fs::path dir = fs::path("/tmp") / ("qm-test-ports-" + std::to_string(::getuid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  const int span = high - low + 1;
  const int start = static_cast<int>((::getpid() * 7919L + std::chrono::steady_clock::now().time_since_epoch().count()) % span);
  for (int i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(low + (start + i) % span);
    const fs::path lock = dir / (std::to_string(port) + ".lock");
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      continue;
    }
    // Held (never closed) until this process ends.
    return port;
  }
  return 0;
}

void lay_out_standin_data(const fs::path& dir) {
  const fs::path src = standin_source_dir();
  if (!fs::is_directory(src / "node_modules/tsx")) {
    ADD_FAILURE() << "the stand-in harness has no node_modules/tsx; run scripts/setup (npm install in " << src << ")";
  }
  std::error_code ec;
  fs::create_directories(dir / "apps/cli/src", ec);
  fs::copy_file(src / "package.json", dir / "package.json", fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "copy package.json: " << ec.message();
  fs::copy_file(src / "apps/cli/src/bin.ts", dir / "apps/cli/src/bin.ts", fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "copy bin.ts: " << ec.message();
  fs::remove(dir / "node_modules", ec);
  fs::create_directory_symlink(src / "node_modules", dir / "node_modules", ec);
  if (ec) ADD_FAILURE() << "link node_modules: " << ec.message();
}

void link_node_beside(const core::App& app) {
  std::error_code ec;
  fs::create_directories(app.folders.resource_dir, ec);
  fs::remove(app.folders.resource_dir / "node", ec);
  fs::create_symlink(fs::path(QM_NODE_BIN), app.folders.resource_dir / "node", ec);
  if (ec) ADD_FAILURE() << "link node: " << ec.message();
}

std::optional<nlohmann::json> wait_for_standin_record(const fs::path& file, std::chrono::milliseconds bound) {
  if (!wait_until([&] { return fs::exists(file); }, bound)) return std::nullopt;
  auto parsed = nlohmann::json::parse(read_file(file), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::vector<std::string> exit_log_lines(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  const std::string prefix = "[" + std::to_string(::getpid()) + "] ";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

namespace {

// State and process group of /proc/<pid>/stat, or none when it is gone.
std::optional<std::pair<std::string, long>> proc_stat(const fs::path& dir) {
  std::ifstream in(dir / "stat");
  if (!in) return std::nullopt;
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  long ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return std::make_pair(state, pgrp);
}

}  // namespace

std::optional<int> parent_of(int pid) {
  auto entry = platform::read_proc_entry(pid);
  if (!entry) return std::nullopt;
  return entry->ppid;
}

namespace {

// The NSpid line of /proc/<pid>/status: the pid in each namespace, outermost first.
std::vector<int> namespace_pids(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::vector<int> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream fields(line.substr(6));
    for (int p; fields >> p;) out.push_back(p);
  }
  return out;
}

}  // namespace

int host_pid(int printed) {
  const std::size_t depth = namespace_pids("self").size();
  const int self = ::getpid();
  for (const auto& p : platform::scan_proc()) {
    const auto ids = namespace_pids(std::to_string(p.pid));
    if (ids.size() != depth + 1 || ids.back() != printed) continue;
    // One of ours: other test programs may run trees with the same numbers.
    for (std::optional<int> up = p.ppid; up && *up > 1; up = parent_of(*up))
      if (*up == self) return p.pid;
  }
  return printed;
}

ProcessWatch::ProcessWatch(int p) : pid(p), fd_(platform::open_pidfd(p)) {}

ProcessWatch::~ProcessWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessWatch::ended_within(std::chrono::milliseconds bound) const {
  return fd_ >= 0 && base::wait_readable(fd_, bound);
}

bool all_ended_within(const std::vector<ProcessWatch>& watches, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& w : watches) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!w.ended_within(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

bool process_gone(int pid) {
  auto stat = proc_stat(fs::path("/proc") / std::to_string(pid));
  return !stat || stat->first == "Z";
}

bool process_group_gone(int pgid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = proc_stat(entry.path());
    if (stat && stat->second == pgid && stat->first != "Z") return false;
  }
  return true;
}

StandinHarness::StandinHarness(TestApp& t, std::string token, bool follow_wall_clock) : t_(t) {
  // The readiness wait is paced by the shell's timers.
  if (follow_wall_clock) {
    t.shell.follow_real_time();
    pump_while_waiting(&t.shell);
  }
  const fs::path root = t.root.path();
  home = root / "home";
  record = root / "standin-record.json";
  const fs::path tmp = root / "tmp";
  exit_log = tmp / "quillmoth-exit-debug.log";
  fs::create_directories(home);
  fs::create_directories(tmp);
  fs::create_directories(t.app->folders.log_dir);

  auto set = [&](const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<EnvGuard>(name, std::move(value)));
  };
  set("HOME", home.string());
  set("TMPDIR", tmp.string());
  set("QM_STANDIN_RECORD", record.string());
  for (const char* name : {"QEL_DEV_BASE", "QEL_DEV_HOME", "QUILLMOTH_AUTOSTART", "QM_STANDIN_EXIT_EARLY",
                           "QM_STANDIN_DELAY_MS", "QM_STANDIN_NEVER_ANSWER", "QM_STANDIN_GRANDCHILD"}) {
    set(name, std::nullopt);
  }

  link_node_beside(*t.app);
  data_dir = t.app->folders.resource_dir / "qel-data";
  lay_out_standin_data(data_dir);

  port = free_port();
  core::AppConfig config = core::default_config(*t.app);
  config.token = std::move(token);
  config.port = port;
  if (auto saved = core::save_config(*t.app, config); !saved) ADD_FAILURE() << "save config: " << saved.error();
}

}  // namespace qm::test
