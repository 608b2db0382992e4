// The settings.yaml rewrite on the costliest shapes of a file within the
// size bound: time and peak memory of one rewrite, each in a child process
// of its own so its peak is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "bench_util.h"
#include "harness/settings_yaml.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using qm::bench::Clock;

namespace {

// Pieces up to `size` bytes; the rewrite adds the provider entries (under
// 1 KiB) and writes flow collections in block style.
std::string fill(std::size_t size, const std::function<std::string(int)>& piece) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += piece(i);
  return s;
}

}  // namespace

int main() {
  const std::size_t bound = qm::harness::kMaxSettingsBytes;
  const struct {
    const char* name;
    std::string text;
  } shapes[] = {
      {"unclosed brackets", std::string(bound, '[')},
      {"one flow sequence", "a: [" + fill(bound / 2 - 2048, [](int) { return std::string("a,"); }) + "a]\n"},
      {"many keys", fill(bound - 2048, [](int i) { return "k" + std::to_string(i) + ": v\n"; })},
      {"many complex keys", fill(bound / 2 - 2048, [](int i) { return "? [k" + std::to_string(i) + "]\n: v\n"; })},
      {"nested aliases", "a0: &a0 [x]\n" + fill(bound / 2 - 2048, [](int i) {
         std::string p = "*a" + std::to_string(i) + ", ";
         return "a" + std::to_string(i + 1) + ": &a" + std::to_string(i + 1) + " [" + p + p + p + p + p + p + p + p + "0]\n";
       })},
  };
  qm::test::TestApp t;
  const fs::path home = t.root / "home";
  fs::create_directories(home);
  std::printf("%-20s %9s %10s  %s\n", "shape", "seconds", "peak MiB", "result");
  for (const auto& s : shapes) {
    qm::test::write_file(home / "settings.yaml", s.text);
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto start = Clock::now();
      auto r = qm::harness::write_provider_settings(*t.app, home);
      double secs = qm::bench::seconds_since(start);
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      std::printf("%-20s %9.3f %10.1f  %s\n", s.name, secs, ru.ru_maxrss / 1024.0,
                  r ? "written" : r.error().substr(0, 60).c_str());
      std::fflush(stdout);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return 0;
}
