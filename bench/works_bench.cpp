// Packing, unpacking and re-anchoring a desk, side by side with the command
// line tools doing the same job. Run by hand: bench_works_bench [scratch-dir] [reanchor]
// QM_BENCH_NO_TOOLS=1 leaves out the tools' re-anchoring pipeline (slow), so
// that repeated runs time ours against the cp -r floor alone.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bench_desk.h"
#include "core/app_config.h"
#include "support/test_support.h"
#include "works/unpack.h"
#include "works/reanchor.h"
#include "works/works_zip.h"
#include "works/zstd_frames.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using qm::bench::make_desk;
using qm::bench::text_bytes;
using qm::bench::write;

double cpu_now() {
  rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double last_cpu = 0;

double seconds(const std::function<void()>& f) {
  double c0 = cpu_now();
  auto t0 = Clock::now();
  f();
  last_cpu = cpu_now() - c0;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
}

// 2,000 compressed session logs of 256 KiB plain content each, from another machine.
void make_sessions(const fs::path& home) {
  std::mt19937_64 rng(7);
  fs::create_directories(home / "workspace/game");
  nlohmann::json ws = {{"tables", {{"workspaces", {{"w", {{"path", (home / "workspace").string()}}}}}}}};
  write(home / "storages/workspace.json", ws.dump());
  write(home / "storages/session_projcache.json", R"({"tables":{"sessions":{}}})");
  for (int i = 0; i < 2000; ++i) {
    std::string id = "sess-" + std::to_string(i);
    std::string plain = nlohmann::json{{"cwd", "D:\\kid\\qel-home\\workspace\\game"}, {"id", id}}.dump() + "\n";
    while (plain.size() < 256 * 1024) {
      plain += R"({"type":"message","role":"assistant","text":")" + text_bytes(rng, 200) + "\",\"n\":" +
               std::to_string(rng() % 100000) + "}\n";
    }
    plain.resize(256 * 1024);
    write(home / "sessions" / ("--D-kid-qel-home-workspace-proj" + std::to_string(i % 40) + "--") / id /
              "session.jsonl.zstd",
          *qm::works::zstd_encode_frame(plain));
  }
}

void report(const char* what, double ours, double ours_cpu, double theirs, double target) {
  std::printf("%-44s ours %7.3f s (cpu of ours %6.2f s)   tool %7.3f s   ratio %5.2f (target <= %.2f)\n", what,
              ours, ours_cpu, theirs, ours / theirs, target);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("qm-works-bench-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  fs::path home = scratch / "home";
  std::printf("nproc %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  bool only_reanchor = argc > 2 && std::string(argv[2]) == "reanchor";
  if (!only_reanchor) {
  make_desk(home);
  sh("sync");

  fs::path ours_zip = scratch / "ours.zip", tool_zip = scratch / "tool.zip";
  double pack_tool = seconds([&] { sh("cd '" + home.string() + "' && zip -r -6 -q -X '" + tool_zip.string() + "' workspace sessions pastes"); });
  double pack_ours = seconds([&] {
    if (auto r = qm::works::pack_works(home, ours_zip); !r) std::fprintf(stderr, "%s\n", r.error().c_str());
  });
  double pack_cpu = last_cpu;
  report("pack_works vs zip -r -6 -q -X (5,000 files)", pack_ours, pack_cpu, pack_tool, 1.0);
  std::printf("  sizes: ours %llu bytes, zip %llu bytes\n", (unsigned long long)fs::file_size(ours_zip),
              (unsigned long long)fs::file_size(tool_zip));
  sh("unzip -tq '" + ours_zip.string() + "'");

  fs::path out_tool = scratch / "unzip-tool", out_ours = scratch / "unzip-ours";
  fs::create_directories(out_tool);
  fs::create_directories(out_ours);
  double unpack_tool = seconds([&] { sh("unzip -q -o '" + ours_zip.string() + "' -d '" + out_tool.string() + "'"); });
  double unpack_ours = seconds([&] {
    if (auto r = qm::works::unpack_works(ours_zip, out_ours); !r) std::fprintf(stderr, "%s\n", r.error().c_str());
  });
  double unpack_cpu = last_cpu;
  report("unpack_works vs unzip -q -o", unpack_ours, unpack_cpu, unpack_tool, 1.0);
  fs::remove_all(home);
  fs::remove_all(out_tool);
  fs::remove_all(out_ours);
  }

  // Re-anchoring decodes and encodes every log again, so the fair anchor is
  // the same job done by the standard tools on all cores; cp -r of the logs
  // is the floor of the file work alone and has no target.
  qm::test::TestApp t;
  fs::path pristine = scratch / "pristine";
  make_sessions(pristine);
  auto cfg = qm::core::default_config(*t.app);
  cfg.port = 1;  // nothing to restart
  (void)qm::core::save_config(*t.app, cfg);

  fs::path ours_home = scratch / "ours-home", tool_home = scratch / "tool-home";
  sh("cp -a '" + pristine.string() + "' '" + ours_home.string() + "'");
  const bool tools = !std::getenv("QM_BENCH_NO_TOOLS");
  if (tools) sh("cp -a '" + pristine.string() + "' '" + tool_home.string() + "'");
  sh("sync");
  double cp_floor = seconds([&] { sh("cp -r '" + (pristine / "sessions").string() + "' '" + (scratch / "sessions-copy").string() + "'"); });

  // The tools' job per log: zstd -dc, the header's cwd rewritten, zstd -3 to
  // a .part file in the new session folder, the rename, the old file removed.
  const std::string new_cwd = (tool_home / "workspace").string() + "\\game";
  const std::string new_project = (tool_home / "sessions" / qm::works::project_folder_name(new_cwd)).string();
  std::string cwd_json = nlohmann::json(new_cwd).dump();
  std::string sed_value;
  for (char c : cwd_json) {
    if (c == '\\' || c == '|' || c == '&') sed_value += '\\';
    sed_value += c;
  }
  const fs::path job = scratch / "reanchor-one.sh";
  write(job,
        "set -e\n"
        "f=\"$1\"; id=$(basename \"$(dirname \"$f\")\"); d=\"$NEW_PROJECT/$id\"; mkdir -p \"$d\"\n"
        "zstd -dc \"$f\" | { IFS= read -r h; printf '%s\\n' \"$h\" | sed 's|\"cwd\":\"[^\"]*\"|\"cwd\":" + sed_value +
            "|'; cat; } | zstd -3 -q -f -o \"$d/session.jsonl.zstd.part\"\n"
        "mv \"$d/session.jsonl.zstd.part\" \"$d/session.jsonl.zstd\"\n"
        "rm \"$f\"\n");
  double re_tool = !tools ? 0.0 : seconds([&] {
    sh("cd '" + tool_home.string() + "' && find sessions -name session.jsonl.zstd -print0 | NEW_PROJECT='" + new_project +
       "' xargs -0 -n 1 -P \"$(nproc)\" sh '" + job.string() + "'");
  });

  double re_ours = seconds([&] {
    if (auto r = qm::works::reanchor_sessions(*t.app, ours_home); !r) std::fprintf(stderr, "%s\n", r.error().c_str());
  });
  double re_cpu = last_cpu;
  if (tools)
    report("reanchor_sessions vs zstd/sed/xargs -P (2,000)", re_ours, re_cpu, re_tool, 0.25);
  else
    std::printf("%-44s ours %7.3f s (cpu of ours %6.2f s)\n", "reanchor_sessions (2,000)", re_ours, re_cpu);
  std::printf("  floor: cp -r of the logs %.3f s (no target); ours / floor %.2f\n", cp_floor, re_ours / cp_floor);

  // Both jobs must have done the whole work: every log moved, none left behind.
  auto count_logs = [](const fs::path& sessions) {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(sessions))
      if (e.path().filename() == "session.jsonl.zstd") ++n;
    return n;
  };
  std::printf("  logs after: ours %zu, tools %zu (2000 each expected)\n", count_logs(ours_home / "sessions"),
              tools ? count_logs(tool_home / "sessions") : std::size_t{2000});
  fs::remove_all(scratch);
  return 0;
}
