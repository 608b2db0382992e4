// Session-log re-anchoring on any log content: no crash, nothing written
// outside the home, and a rewritten log keeps every byte after its header
// line while its header points into this machine's workspace. An input
// starting with 'Z' is stored zstd-compressed (the rest of it, as one frame).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "works/reanchor.h"
#include "works/zstd_frames.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string after_header(const std::string& text) {
  auto nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  static fs::path app_root = qm::fuzz::fresh_dir("app");
  static qm::fuzz::FuzzApp fa(app_root);
  static bool configured = [] {
    fs::create_directories(fa.app->folders.config_dir);
    // A port nobody answers on: no harness restart after a rewrite.
    qm::fuzz::write_bytes(fa.app->folders.config_dir / "config.json", R"({"token":"","server":"","port":9})");
    return true;
  }();
  (void)configured;

  fs::path parent = qm::fuzz::fresh_dir("reanchor");
  fs::path home = parent / "home";
  fs::path local = home / "workspace";
  fs::create_directories(local / "proj");
  fs::create_directories(home / "storages");
  json ws = {{"tables", {{"workspaces", {{"w1", {{"path", local.string()}}}}}}}};
  qm::fuzz::write_bytes(home / "storages" / "workspace.json", ws.dump());
  qm::fuzz::write_bytes(home / "storages" / "session_projcache.json", R"({"tables":{"sessions":{}}})");

  bool compressed = !input.empty() && input[0] == 'Z';
  std::string plain = compressed ? input.substr(1) : input;
  std::string stored = plain;
  if (compressed) {
    auto frame = qm::works::zstd_encode_frame(plain);
    if (!frame) return 0;
    stored = *frame;
  }
  const char* log_name = compressed ? "session.jsonl.zstd" : "session.jsonl";
  fs::path session_dir = home / "sessions" / "--other--" / "s1";
  fs::create_directories(session_dir);
  qm::fuzz::write_bytes(session_dir / log_name, stored);

  auto done = qm::works::reanchor_sessions(*fa.app, home);
  (void)done;

  auto out = qm::fuzz::strays(parent, home, {});
  if (!out.empty()) qm::fuzz::fail("written outside the home: " + out.front().string());

  if (fs::exists(session_dir / log_name) && qm::fuzz::read_bytes(session_dir / log_name) == stored) return 0;
  // Rewritten: find it and check the header and the rest.
  int logs = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != log_name) continue;
    ++logs;
    std::string now = qm::fuzz::read_bytes(it->path());
    if (compressed) {
      auto decoded = qm::works::zstd_decode_all(now);
      if (!decoded) qm::fuzz::fail("rewritten log does not decode: " + decoded.error());
      now = *decoded;
    }
    if (after_header(now) != after_header(plain)) qm::fuzz::fail("events changed by the rewrite");
    json header = json::parse(now.substr(0, now.find('\n')), nullptr, false);
    if (!header.is_object() || !header.contains("cwd") || !header["cwd"].is_string())
      qm::fuzz::fail("rewritten header is not an object with cwd");
    std::string cwd = header["cwd"].get<std::string>();
    if (cwd.rfind(local.string(), 0) != 0) qm::fuzz::fail("rewritten cwd outside the workspace: " + cwd);
  }
  if (logs != 1) qm::fuzz::fail("expected exactly one log after a rewrite, found " + std::to_string(logs));
  return 0;
}
