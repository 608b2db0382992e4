// download_qel_data and the works download against `curl -s -o FILE` on the
// same loopback URL: wall time of the transfer and the client's peak RSS above
// idle. Arguments: "package", "works", or none for both.
#include <signal.h>
#include <sys/prctl.h>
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
#include <httplib.h>

#include "core/app_config.h"
#include "harness/data_package.h"
#include "works/download.h"
#include "support/package_server.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::median;
using qm::bench::seconds_since;

namespace {

constexpr std::uint64_t kBigSize = 256ull << 20;

// Takes the number after the key and returns -1 if no line starts with it. For "VmRSS:     5120
// kB", stol skips the spaces and stops at " kB", giving 5120 (KiB).
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void reset_peak_rss() {
  // Resets the kernel's peak-RSS mark (VmHWM) to the present, so a later VmHWM read covers only
  // what runs after this call.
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
    // Each pass writes 1 << 17 words of 8 bytes, which is 1 MiB, so 256 passes produce the 256 MiB
    // file.
    for (std::uint64_t done = 0; done < kBigSize; done += block.size() * 8) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  static const char bin[] = "console.log('qel')\n";
  // sizeof bin - 1 drops the terminating NUL. The buffer is static because libzip reads buffer
  // sources only when the archive is closed.
  zip_int64_t i = zip_file_add(za, "qel-data/apps/cli/src/bin.ts", zip_source_buffer(za, bin, sizeof bin - 1, 0), 0);
  zip_int64_t j = zip_file_add(za, "qel-data/blob/big.bin", zip_source_file(za, big.c_str(), 0, -1), 0);
  // Both entries are stored rather than deflated, so the archive is about as large as its
  // contents.
  zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
  zip_set_file_compression(za, j, ZIP_CM_STORE, 0);
  if (zip_close(za) != 0) {
    std::cerr << "zip_close: " << zip_strerror(za) << "\n";
    std::exit(1);
  }
  // The temporary file can be removed only after zip_close, because that is when zip_source_file
  // reads it.
  fs::remove(big);
}

int package_bench() {
  qm::test::TempDir dir;
  const fs::path zip = dir / "package.zip";
  make_package(dir.path(), zip);
  std::cout << "package: " << fs::file_size(zip) << " bytes\n";

  // The server runs in its own process so its buffers do not count as ours.
  int fds[2];
  // The child reports its URL through this pipe as one line ending in a newline.
  if (::pipe(fds) != 0) return 1;
  pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::close(fds[0]);
    qm::test::PackageServer server(zip);
    std::string url = server.base_url() + "\n";
    (void)!::write(fds[1], url.data(), url.size());
    ::close(fds[1]);
    // The child waits here until the SIGTERM sent after the rounds.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char buf[128] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  // A read of zero or less means the child ended or closed the pipe without sending a URL.
  if (n <= 0) return 1;
  std::string base(buf, static_cast<std::size_t>(n));
  // Drops the newline the child appended.
  base.pop_back();
  const std::string url = base + "/downloads/Quillmoth-qel-data_x64.zip";

  auto settings = qm::test::loopback_settings("http://127.0.0.1:9", "http://127.0.0.1:9/v1", base);
  qm::test::TestApp t(settings);
  const fs::path target = dir / "install" / "qel-data";
  qm::test::EnvGuard env("QEL_DEV_BASE", target.string());

  Clock::time_point extract_at{};
  // The lambda overwrites extract_at on every extract-stage progress event, so the transfer time
  // is measured up to the most recent one.
  t.shell.on_event = [&](const qm::platform::RecordedEvent& e) {
    if (e.event == "qel-download-progress" && e.payload["stage"] == "extract") extract_at = Clock::now();
  };

  std::vector<double> ours_download, ours_total, curl_times;
  long peak_above_idle = 0;
  const fs::path curl_out = dir / "curl.zip";
  // Each round times curl first and then ours, and the medians of the three rounds are reported.
  for (int round = 0; round < 3; ++round) {
    auto c0 = Clock::now();
    std::string cmd = "curl -s -o '" + curl_out.string() + "' '" + url + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "curl failed\n";
      return 1;
    }
    // This time includes starting the shell and curl, not just the transfer.
    curl_times.push_back(seconds_since(c0));
    fs::remove(curl_out);

    // Clears the whole install folder so every download starts from an empty tree.
    fs::remove_all(target.parent_path());
    reset_peak_rss();
    // Sampled after the reset, so peak - idle is the memory the download adds.
    long idle = status_kib("VmRSS:");
    auto t0 = Clock::now();
    auto r = qm::harness::download_qel_data(*t.app);
    double total = seconds_since(t0);
    long peak = status_kib("VmHWM:");
    if (!r) {
      std::cerr << "download_qel_data: " << r.error() << "\n";
      return 1;
    }
    // Transfer time runs from the start of the call to the extract event; total also includes
    // unpacking and deployment.
    ours_download.push_back(std::chrono::duration<double>(extract_at - t0).count());
    ours_total.push_back(total);
    // Both values are in KiB; the worst round is kept and later divided by 1024 to print MiB.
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

constexpr std::uint64_t kWorksSize = 512ull << 20;

// A works zip of about 512 MiB: one stored entry of random bytes below workspace.
void make_works_zip(const fs::path& dir, const fs::path& zip) {
  const fs::path big = dir / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t done = 0; done < kWorksSize; done += block.size() * 8) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // One stored entry of random bytes, so the archive is about 512 MiB on the wire and needs no
  // inflating.
  zip_int64_t j = zip_file_add(za, "workspace/big/blob.bin", zip_source_file(za, big.c_str(), 0, -1), 0);
  zip_set_file_compression(za, j, ZIP_CM_STORE, 0);
  if (zip_close(za) != 0) {
    std::cerr << "zip_close: " << zip_strerror(za) << "\n";
    std::exit(1);
  }
  fs::remove(big);
}

// The account service's works download, streamed from the file, in a process of its own.
pid_t serve_works(const fs::path& zip, std::string& base) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
    ::close(fds[0]);
    httplib::Server server;
    const std::uint64_t size = fs::file_size(zip);
    // Captures zip and size by reference. Both are locals of the child, which stays in
    // listen_after_bind for as long as the server runs.
    server.Get("/api/v1/works/download", [&](const httplib::Request&, httplib::Response& res) {
      // Each request opens its own stream. The shared_ptr keeps that stream alive for as long as
      // the provider copy holding it exists.
      auto in = std::make_shared<std::ifstream>(zip, std::ios::binary);
      res.set_content_provider(size, "application/zip", [in](size_t offset, size_t length, httplib::DataSink& sink) {
        // Reused per server thread. Each call sends at most 1 MiB of the requested range, and
        // httplib asks again for the rest.
        static thread_local std::vector<char> buf(1 << 20);
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
        // gcount is the number of bytes actually read. The result of sink.write tells httplib
        // whether to go on.
        return sink.write(buf.data(), static_cast<size_t>(in->gcount()));
      });
    });
    // The port is bound before the URL goes out, so the parent receives a real port number.
    int port = server.bind_to_any_port("127.0.0.1");
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "\n";
    (void)!::write(fds[1], url.data(), url.size());
    ::close(fds[1]);
    server.listen_after_bind();
    // _Exit skips stack unwinding and exit handlers, so the child never destroys its forked copies
    // of the caller's objects.
    std::_Exit(0);
  }
  ::close(fds[1]);
  char buf[128] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  if (n <= 0) std::exit(1);
  base.assign(buf, static_cast<std::size_t>(n));
  // Drops the trailing newline the child wrote.
  base.pop_back();
  return pid;
}

int works_bench() {
  qm::test::TempDir dir;
  const fs::path zip = dir / "works.zip";
  make_works_zip(dir.path(), zip);
  std::cout << "works zip: " << fs::file_size(zip) << " bytes\n";
  std::string base;
  pid_t server_pid = serve_works(zip, base);
  const std::string url = base + "/api/v1/works/download";

  qm::test::TestApp t(qm::test::loopback_settings(base));
  qm::test::EnvGuard home_env("QEL_DEV_HOME", (dir / "qel-home").string());
  qm::test::EnvGuard tmp_env("TMPDIR", dir.path().string());
  qm::core::AppConfig config = qm::core::default_config(*t.app);
  // This token is the one passed to fetch_works_zip below.
  config.token = "tok-bench";
  config.port = 1;
  if (!qm::core::save_config(*t.app, config)) return 1;
  fs::create_directories(dir / "qel-home");

  std::vector<double> ours_times, curl_times;
  long transfer_peak = 0;
  const fs::path curl_out = dir / "curl.zip", ours_out = dir / "ours.zip";
  // Five rounds alternate curl and fetch_works_zip against the same server. Each output file is
  // removed before the next round.
  for (int round = 0; round < 5; ++round) {
    auto c0 = Clock::now();
    std::string cmd = "curl -s -o '" + curl_out.string() + "' '" + url + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "curl failed\n";
      ::kill(server_pid, SIGTERM);
      return 1;
    }
    curl_times.push_back(seconds_since(c0));
    fs::remove(curl_out);

    reset_peak_rss();
    long idle = status_kib("VmRSS:");
    auto t0 = Clock::now();
    auto got = qm::works::fetch_works_zip(t.app->settings, "tok-bench", ours_out);
    ours_times.push_back(seconds_since(t0));
    // Recorded before the result is checked, so a failed round still counts toward the peak.
    transfer_peak = std::max(transfer_peak, status_kib("VmHWM:") - idle);
    if (!got) {
      std::cerr << "fetch_works_zip: " << got.error() << "\n";
      ::kill(server_pid, SIGTERM);
      return 1;
    }
    fs::remove(ours_out);
  }
  double curl = median(curl_times), ours = median(ours_times);
  std::printf("works: curl -s -o:                    %.3f s (median of 5)\n", curl);
  std::printf("works: fetch_works_zip (to file):     %.3f s (median of 5)\n", ours);
  std::printf("works: transfer ratio ours/curl:      %.3f (target <= 1.05)\n", ours / curl);
  std::printf("works: peak RSS above idle, transfer: %.1f MiB (target <= 32)\n", static_cast<double>(transfer_peak) / 1024.0);
  std::fflush(stdout);

  // The whole command once: transfer, backup, unpack.
  reset_peak_rss();
  long idle = status_kib("VmRSS:");
  auto w0 = Clock::now();
  // Runs once, after the transfer rounds, under the same QEL_DEV_HOME and TMPDIR set by the guards
  // above.
  auto whole = qm::works::works_download_blocking(*t.app);
  double whole_time = seconds_since(w0);
  // Both values are in KiB.
  long whole_peak = status_kib("VmHWM:") - idle;
  ::kill(server_pid, SIGTERM);
  ::waitpid(server_pid, nullptr, 0);
  if (!whole) {
    std::cerr << "works_download_blocking: " << whole.error() << "\n";
    return 1;
  }
  std::printf("works: works_download_blocking:       %.3f s (with backup and unpacking)\n", whole_time);
  std::printf("works: peak RSS above idle, whole:    %.1f MiB\n", static_cast<double>(whole_peak) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "";
  // With no argument both benches run, but a failing package bench stops here. An unknown argument
  // runs neither and returns 0.
  if (which.empty() || which == "package")
    if (int rc = package_bench(); rc != 0) return rc;
  if (which.empty() || which == "works") return works_bench();
  return 0;
}
