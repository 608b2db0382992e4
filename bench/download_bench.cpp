// download_qel_data against `curl -s -o FILE` on the same loopback URL: wall
// time of the transfer and the client's peak RSS above idle.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "harness/data_package.h"
#include "support/package_server.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::median;
using qm::bench::seconds_since;

namespace {

constexpr std::uint64_t kBigSize = 256ull << 20;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A stored (uncompressed) package of about 256 MiB: the entry script and one
// large random file.
void make_package(const fs::path& dir, const fs::path& zip) {
  const fs::path big = dir / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t done = 0; done < kBigSize; done += block.size() * 8) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  static const char bin[] = "console.log('qel')\n";
  zip_int64_t i = zip_file_add(za, "qel-data/apps/cli/src/bin.ts", zip_source_buffer(za, bin, sizeof bin - 1, 0), 0);
  zip_int64_t j = zip_file_add(za, "qel-data/blob/big.bin", zip_source_file(za, big.c_str(), 0, -1), 0);
  zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
  zip_set_file_compression(za, j, ZIP_CM_STORE, 0);
  if (zip_close(za) != 0) {
    std::cerr << "zip_close: " << zip_strerror(za) << "\n";
    std::exit(1);
  }
  fs::remove(big);
}

}  // namespace

int main() {
  qm::test::TempDir dir;
  const fs::path zip = dir / "package.zip";
  make_package(dir.path(), zip);
  std::cout << "package: " << fs::file_size(zip) << " bytes\n";

  // The server runs in its own process so its buffers do not count as ours.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::close(fds[0]);
    qm::test::PackageServer server(zip);
    std::string url = server.base_url() + "\n";
    (void)!::write(fds[1], url.data(), url.size());
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char buf[128] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  if (n <= 0) return 1;
  std::string base(buf, static_cast<std::size_t>(n));
  base.pop_back();
  const std::string url = base + "/downloads/Quillmoth-qel-data_x64.zip";

  auto settings = qm::test::loopback_settings("http://127.0.0.1:9", "http://127.0.0.1:9/v1", base);
  qm::test::TestApp t(settings);
  const fs::path target = dir / "install" / "qel-data";
  qm::test::EnvGuard env("QEL_DEV_BASE", target.string());

  Clock::time_point extract_at{};
  t.shell.on_event = [&](const qm::platform::RecordedEvent& e) {
    if (e.event == "qel-download-progress" && e.payload["stage"] == "extract") extract_at = Clock::now();
  };

  std::vector<double> ours_download, ours_total, curl_times;
  long peak_above_idle = 0;
  const fs::path curl_out = dir / "curl.zip";
  for (int round = 0; round < 3; ++round) {
    auto c0 = Clock::now();
    std::string cmd = "curl -s -o '" + curl_out.string() + "' '" + url + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "curl failed\n";
      return 1;
    }
    curl_times.push_back(seconds_since(c0));
    fs::remove(curl_out);

    fs::remove_all(target.parent_path());
    reset_peak_rss();
    long idle = status_kib("VmRSS:");
    auto t0 = Clock::now();
    auto r = qm::harness::download_qel_data(*t.app);
    double total = seconds_since(t0);
    long peak = status_kib("VmHWM:");
    if (!r) {
      std::cerr << "download_qel_data: " << r.error() << "\n";
      return 1;
    }
    ours_download.push_back(std::chrono::duration<double>(extract_at - t0).count());
    ours_total.push_back(total);
    peak_above_idle = std::max(peak_above_idle, peak - idle);
  }
  ::kill(server_pid, SIGTERM);
  ::waitpid(server_pid, nullptr, 0);

  double curl = median(curl_times), ours = median(ours_download);
  std::printf("curl -s -o:                   %.3f s (median of 3)\n", curl);
  std::printf("download_qel_data, transfer:  %.3f s (until the extract event)\n", ours);
  std::printf("download_qel_data, whole:     %.3f s (with unpacking and deployment)\n", median(ours_total));
  std::printf("transfer ratio ours/curl:     %.3f (target <= 1.05)\n", ours / curl);
  std::printf("peak RSS above idle:          %.1f MiB (target <= 32)\n", static_cast<double>(peak_above_idle) / 1024.0);
  return 0;
}
