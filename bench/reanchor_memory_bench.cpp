// Peak memory of a works fetch whose zip holds a hostile session log or
// store, above the memory of the idle process just before the fetch. Run by
// hand: bench_reanchor_memory_bench
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "works/download.h"
#include "works/reanchor.h"
#include "works/works_test_util.h"
#include "works/zstd_frames.h"

namespace fs = std::filesystem;
using namespace qm::test;
using namespace qm::test::works;

namespace {

// Reads whitespace-separated tokens. When the key matches, the next token is its KiB value;
// otherwise getline skips the rest of that line. Returns -1 if the key never appears.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  long v = -1;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    std::getline(in, k);
  }
  return v;
}

// 1 GiB of zeros after a header line, compressed piece by piece.
std::string bomb_log(const std::string& header_line) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 19);
  std::string out, buf(ZSTD_CStreamOutSize(), '\0');
  // With ZSTD_e_continue, feed loops until all input is consumed. With ZSTD_e_end, it loops until
  // compressStream2 reports 0 bytes left, which means the frame is complete.
  auto feed = [&](std::string_view plain, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{plain.data(), plain.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      size_t left = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
      out.append(buf.data(), o.pos);
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return;
    }
  };
  // The first line carries the foreign cwd that re-anchoring reads.
  feed(header_line + "\n", ZSTD_e_continue);
  const std::string block(1 << 20, '\0');
  // 1024 blocks of 1 MiB make the 1 GiB of zeros.
  for (int i = 0; i < 1024; ++i) feed(block, ZSTD_e_continue);
  feed({}, ZSTD_e_end);
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The zip is made in a child process, so that none of its making stays in
// this one's memory.
void run(const char* title, const std::function<Entries()>& make_entries, const std::string& check) {
  Desk desk;
  fs::create_directories(desk.home / "workspace/game");
  // Registers the desk's own workspace folder, so the logs have a local path to be re-anchored to.
  std::string ws = nlohmann::json{{"tables", {{"workspaces", {{"w", {{"path", (desk.home / "workspace").string()}}}}}}}}.dump();
  write_file(desk.home / "storages/workspace.json", ws);
  {
    fs::path zip = desk.t.root / "w.zip";
    pid_t pid = ::fork();
    if (pid == 0) {
      // Every case also receives an ordinary session log and a page under workspace/game, so the
      // printout can show whether normal work survived.
      Entries entries = make_entries();
      entries.push_back({"sessions/--o--/good/session.jsonl",
                         nlohmann::json{{"cwd", "D:\\k\\workspace\\game"}, {"id", "good"}}.dump() + "\n{}\n"});
      entries.push_back({"workspace/game/index.html", "<p>game</p>"});
      make_zip(zip, entries);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The parent reads the finished zip whole. Its copy is held before the idle sample, so it is
    // not counted in the peak above idle.
    std::ifstream in(zip, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    std::printf("%-40s zip %zu bytes\n", title, body.size());
    desk.account.set_reply("GET", "/api/v1/works/download", {200, body, "application/zip"});
  }
  // Returns freed heap to the system so the idle RSS is as low as possible.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // peak back to the present
  long idle = status_kib("VmRSS:");
  auto r = qm::works::works_download_blocking(desk.app());
  long peak = status_kib("VmHWM:");
  // The ordinary log counts as re-anchored only if it now sits under the project folder named for
  // this desk's workspace/game path.
  bool good = fs::exists(desk.home / "sessions" / qm::works::project_folder_name((desk.home / "workspace/game").string()) /
                         "good/session.jsonl");
  std::printf("  idle %ld KiB, peak %ld KiB, peak above idle %.1f MiB; answered %s; %s; the ordinary log %s; %s\n", idle,
              peak, (peak - idle) / 1024.0, r ? "ok" : r.error().c_str(), check.c_str(),
              good ? "re-anchored" : "not re-anchored", fs::exists(desk.home / "workspace/game") ? "desk whole" : "desk damaged");
}

}  // namespace

int main() {
  const std::string foreign = nlohmann::json{{"cwd", "D:\\k\\workspace\\game"}, {"id", "bomb"}}.dump();
  run("a log decoding to 1 GiB (level 19)",
      [&] { return Entries{{"sessions/--o--/bomb/session.jsonl.zstd", bomb_log(foreign)}}; }, "the bomb log streamed");
  run("a log with a 200 MiB first line", [] {
    // resize pads the open "x" string with 'x' up to 200 MiB, and the closing quote and brace are
    // added after it.
    std::string line = "{\"cwd\":\"D:\\\\k\\\\workspace\\\\game\",\"id\":\"long\",\"x\":\"";
    line.resize(std::size_t{200} << 20, 'x');
    return Entries{{"sessions/--o--/long/session.jsonl", line + "\"}\n{}\n"}};
  }, "long line left");
  run("a 200 MiB workspace.json", [] {
    // The padding is spaces inside the "pad" string, so the file stays valid JSON at 200 MiB.
    std::string ws = "{\"tables\":{\"workspaces\":{\"w\":{\"path\":\"/x/workspace\"}}},\"pad\":\"";
    ws.resize(std::size_t{200} << 20, ' ');
    return Entries{{"storages/workspace.json", ws + "\"}"}};
  }, "store passed over");
  return 0;
}
