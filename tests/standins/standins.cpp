// quillmoth-standins: local stand-ins of the maker's services for trying the
// client on one machine and for the end-to-end tests: the account service
// (a sample class roster with PINs, an activation code, credits, works
// storage and publishing), the model relay's "/v1/models", and the package
// host serving a runtime data package built from a harness folder.
//
//   quillmoth-standins --harness-dir DIR [--port N] [--balance N] [--state FILE]
//
// Prints "READY <port>" on standard output once it listens on 127.0.0.1.
#include <httplib.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// One roster entry: display name, four-digit PIN, and the class it is listed under.
struct Kid {
  std::string name;
  std::string pin;
  std::string klass;
};

// Keyed by child id. The ordered map makes the roster list each class's children in ascending id
// order.
const std::map<std::uint64_t, Kid> kKids{
    {101, {"小明", "1234", "彩虹班"}},
    {102, {"小红", "5678", "彩虹班"}},
    {103, {"乐乐", "2468", "彩虹班"}},
    {201, {"小刚", "0000", "星星班"}},
};
// Any session login with this code becomes child kActivatedKid. That id is not in kKids, so it
// cannot use PIN login.
constexpr const char* kActivationCode = "DEMO-CODE-2026-0001";
constexpr std::uint64_t kActivatedKid = 301;
constexpr const char* kActivatedName = "小华";

struct Login {
  std::uint64_t child_id;
  std::string name;
};

// Shared by every route handler. mu guards the maps and is also held while balance is read. port
// is set once, after binding and before listening starts.
struct State {
  std::mutex mu;
  std::map<std::string, Login> tokens;            // token -> child
  std::map<std::string, std::string> machines;    // machine_id -> token
  std::map<std::uint64_t, std::string> works;     // child -> works zip
  std::map<std::string, std::string> published;   // slug -> zip
  // Wrong PIN attempts per child id, reset to 0 on a right PIN. Ids outside the roster are counted
  // too.
  std::map<std::uint64_t, int> wrong_pins;
  // Starts at 300 unless --balance overrides it. It is only reported by /api/v1/status, never
  // changed.
  long long balance = 300;
  // The bound port, used to build base_url in login replies and the URLs of published works.
  int port = 0;
};

// A token is "qm-demo-", the child id, "-", and one 64-bit random value in hex, e.g.
// "qm-demo-101-1f3a…". The generator is seeded once per process.
std::string random_token(std::uint64_t child) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream s;
  s << "qm-demo-" << child << "-" << std::hex << rng();
  return s.str();
}

// The runtime data package: every file below dir under "qel-data/", links followed.
std::string build_package(const fs::path& dir) {
  auto tmp = fs::temp_directory_path() / ("qm-standin-package-" + std::to_string(::getpid()) + ".zip");
  fs::remove(tmp);
  int err = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("cannot create the package zip");
  // Directory links are followed, so a linked folder's files are packaged as if they were inside
  // dir.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    // is_regular_file follows links, so linked files are included and folders, sockets and the
    // like are skipped.
    if (!it->is_regular_file()) continue;
    auto rel = fs::relative(it->path(), dir).generic_string();
    // Only a relative path that itself starts with "." is skipped, such as ".git/config" or
    // ".env". A dotted name deeper down, like "src/.x", is kept.
    if (rel.starts_with(".")) continue;
    zip_source_t* src = zip_source_file(z, it->path().c_str(), 0, -1);
    auto idx = zip_file_add(z, ("qel-data/" + rel).c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    auto perms = fs::status(it->path()).permissions();
    // The Unix mode goes in the upper 16 bits of the external attributes. It is the regular-file
    // type bit 0100000 ORed with the permission bits, so 0755 becomes 0100755 << 16, and
    // extractors keep executable bits.
    zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX,
                                     (0100000u | static_cast<unsigned>(perms)) << 16);
  }
  // The archive is written to disk only here; reading tmp before zip_close would get an empty or
  // partial file.
  if (zip_close(z) != 0) throw std::runtime_error("cannot write the package zip");
  std::ifstream in(tmp, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  fs::remove(tmp);
  return bytes;
}

// Returns one entry's bytes from an in-memory zip. It returns an empty string when the archive
// cannot be opened or the entry is missing, which callers cannot tell apart from an empty file.
std::string zip_entry(const std::string& zip_bytes, const std::string& name) {
  zip_error_t error;
  // The buffer source reads zip_bytes in place (freep 0), so zip_bytes must outlive z until
  // zip_discard.
  zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!z) return {};
  std::string out;
  if (zip_file_t* f = zip_fopen(z, name.c_str(), 0)) {
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  }
  zip_discard(z);
  return out;
}

void json_reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Takes the token after the exact, case-sensitive "Bearer " prefix (7 characters). It returns a
// copy of the login, so the caller can use it after the lock is released.
std::optional<Login> bearer(State& st, const httplib::Request& req) {
  auto auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  std::lock_guard lock(st.mu);
  auto it = st.tokens.find(auth.substr(7));
  if (it == st.tokens.end()) return std::nullopt;
  return it->second;
}

// Every login issues a new token. The machine's entry points to the newest one, while older tokens
// stay valid in tokens.
Json login_reply(State& st, std::uint64_t child, const std::string& name, const std::string& machine) {
  auto token = random_token(child);
  std::lock_guard lock(st.mu);
  st.tokens[token] = Login{child, name};
  st.machines[machine] = token;
  return Json{{"token", token},
              {"child_id", child},
              {"name", name},
              {"base_url", "http://127.0.0.1:" + std::to_string(st.port) + "/v1"}};
}

void routes(httplib::Server& srv, State& st, const std::string& package) {
  // Groups children by class name under "classes"; nlohmann::json orders those class keys by
  // sorting them.
  srv.Get("/api/v1/roster", [](const httplib::Request&, httplib::Response& res) {
    Json classes = Json::object();
    for (const auto& [id, kid] : kKids) classes[kid.klass].push_back({{"name", kid.name}, {"child_id", id}});
    json_reply(res, 200, {{"classes", classes}});
  });
  srv.Post("/api/v1/pin-login", [&st](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    // A body that fails to parse yields a discarded value, not an object, and is refused with 400.
    // child_id must be a non-negative integer, and operator[] on a missing key gives null, which
    // also fails the check.
    if (!body.is_object() || !body["child_id"].is_number_unsigned() || !body["pin"].is_string())
      return json_reply(res, 400, {{"error", "请求格式不对"}});
    auto id = body["child_id"].get<std::uint64_t>();
    auto kid = kKids.find(id);
    {
      std::lock_guard lock(st.mu);
      // The lockout is checked before the PIN, so after 5 wrong tries even the right PIN gets 429
      // until the count is reset, which only a right PIN does.
      if (st.wrong_pins[id] >= 5) return json_reply(res, 429, {{"error", "试太多次啦"}});
      // An unknown child id and a wrong PIN both answer 404 and both count as a wrong try.
      if (kid == kKids.end() || kid->second.pin != body["pin"].get<std::string>()) {
        ++st.wrong_pins[id];
        return json_reply(res, 404, {{"error", "口令不对"}});
      }
      st.wrong_pins[id] = 0;
    }
    // login_reply takes st.mu itself, so it must run after the block above releases the lock;
    // std::mutex is not recursive. kid stays valid because kKids is constant.
    json_reply(res, 200, login_reply(st, id, kid->second.name, body.value("machine_id", "")));
  });
  srv.Post("/api/v1/session-login", [&st](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    // The !is_object() check runs first, because value() on a non-object would throw. A missing
    // code falls back to "" and is refused.
    if (!body.is_object() || body.value("code", "") != kActivationCode)
      return json_reply(res, 404, {{"error", "激活码无效"}});
    json_reply(res, 200, login_reply(st, kActivatedKid, kActivatedName, body.value("machine_id", "")));
  });
  srv.Get("/api/v1/status", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(st.mu);
    // Reports activated only when the machine id maps to a token that is still in tokens.
    auto m = st.machines.find(req.get_param_value("machine_id"));
    if (m == st.machines.end() || !st.tokens.count(m->second)) return json_reply(res, 200, {{"activated", false}});
    // operator[] cannot insert here, because the count check above proved the key exists.
    const auto& login = st.tokens[m->second];
    json_reply(res, 200,
               {{"activated", true}, {"credit_balance", st.balance}, {"name", login.name},
                {"child_id", login.child_id}, {"sub_plan_until", "2027-06-30T00:00:00Z"}});
  });
  srv.Get("/v1/models", [&st](const httplib::Request& req, httplib::Response& res) {
    // The model list needs a token issued by a login; any other key gets 401.
    if (!bearer(st, req)) return json_reply(res, 401, {{"error", {{"message", "invalid api key"}}}});
    json_reply(res, 200, {{"object", "list"}, {"data", {{{"id", "demo-model"}, {"object", "model"}}}}});
  });
  srv.Post("/api/v1/works/upload", [&st](const httplib::Request& req, httplib::Response& res) {
    auto login = bearer(st, req);
    if (!login) return json_reply(res, 401, {{"error", "请先登录"}});
    std::lock_guard lock(st.mu);
    // Each upload replaces the child's previous works zip whole.
    st.works[login->child_id] = req.body;
    json_reply(res, 200, {{"ok", true}, {"size", req.body.size()}});
  });
  srv.Get("/api/v1/works/meta", [&st](const httplib::Request& req, httplib::Response& res) {
    auto login = bearer(st, req);
    if (!login) return json_reply(res, 401, {{"error", "请先登录"}});
    std::lock_guard lock(st.mu);
    auto it = st.works.find(login->child_id);
    // Reports size 0 when the child has uploaded nothing.
    json_reply(res, 200, {{"size", it == st.works.end() ? 0 : it->second.size()}});
  });
  srv.Get("/api/v1/works/download", [&st](const httplib::Request& req, httplib::Response& res) {
    auto login = bearer(st, req);
    if (!login) return json_reply(res, 401, {{"error", "请先登录"}});
    std::lock_guard lock(st.mu);
    auto it = st.works.find(login->child_id);
    if (it == st.works.end()) return json_reply(res, 404, {{"error", "百宝箱是空的"}});
    res.set_content(it->second, "application/zip");
  });
  srv.Post("/api/v1/works/publish", [&st](const httplib::Request& req, httplib::Response& res) {
    auto login = bearer(st, req);
    if (!login) return json_reply(res, 401, {{"error", "请先登录"}});
    auto slug = req.get_param_value("slug");
    // The slug is stored as given, but the serving route below only matches lowercase letters,
    // digits and hyphens.
    if (slug.empty()) return json_reply(res, 400, {{"error", "缺少 slug"}});
    std::lock_guard lock(st.mu);
    st.published[slug] = req.body;
    json_reply(res, 200, {{"url", "http://127.0.0.1:" + std::to_string(st.port) + "/p/" + slug + "/"}});
  });
  // matches[1] is the slug and matches[2] the rest of the path; an empty rest serves "index.html".
  srv.Get(R"(/p/([a-z0-9-]+)/(.*))", [&st](const httplib::Request& req, httplib::Response& res) {
    std::string zip;
    {
      std::lock_guard lock(st.mu);
      auto it = st.published.find(req.matches[1]);
      if (it == st.published.end()) return json_reply(res, 404, {{"error", "not published"}});
      // The zip is copied out under the lock so unzipping runs without holding mutex.
      zip = it->second;
    }
    std::string name = req.matches[2];
    if (name.empty()) name = "index.html";
    auto bytes = zip_entry(zip, name);
    if (bytes.empty()) return json_reply(res, 404, {{"error", "not found"}});
    // The content type is chosen by extension, e.g. "app.js" gets text/javascript. Unknown
    // extensions are served as application/octet-stream.
    auto ext = fs::path(name).extension().string();
    res.set_content(bytes, ext == ".html" ? "text/html; charset=utf-8"
                           : ext == ".js" ? "text/javascript"
                           : ext == ".css" ? "text/css"
                                           : "application/octet-stream");
  });
  // The package is built once before the server starts. It is captured by reference, which holds
  // because package lives in main until listen_after_bind returns.
  srv.Get("/downloads/Quillmoth-qel-data_x64.zip", [&package](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/zip");
  });
}

}  // namespace

int main(int argc, char** argv) {
  fs::path harness_dir;
  int port = 0;
  State st;
  // Options are read in name-value pairs; a lone final argument is ignored and an unknown name
  // exits with 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--harness-dir") harness_dir = v;
    else if (a == "--port") port = std::stoi(v);
    else if (a == "--balance") st.balance = std::stoll(v);
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  // Requires a harness folder holding apps/cli/src/bin.ts; otherwise it prints usage and exits
  // with 2.
  if (harness_dir.empty() || !fs::exists(harness_dir / "apps/cli/src/bin.ts")) {
    std::cerr << "usage: quillmoth-standins --harness-dir DIR (holding apps/cli/src/bin.ts) [--port N] [--balance N]\n";
    return 2;
  }
  std::string package;
  try {
    package = build_package(harness_dir);
  } catch (const std::exception& e) {
    std::cerr << "standins: " << e.what() << "\n";
    return 1;
  }
  httplib::Server srv;
  // Allows request bodies up to 4 GiB (1 << 32 bytes) for large works uploads.
  srv.set_payload_max_length(1ull << 32);
  routes(srv, st, package);
  // Port 0 lets the system choose a free port. A failed bind to a chosen port becomes -1, which
  // the check below rejects.
  if (port == 0) {
    st.port = srv.bind_to_any_port("127.0.0.1");
  } else {
    st.port = srv.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (st.port <= 0) {
    std::cerr << "standins: cannot listen on 127.0.0.1\n";
    return 1;
  }
  // std::endl flushes, so a parent reading standard output sees the READY line before the server
  // blocks in listen.
  std::cout << "READY " << st.port << std::endl;
  std::cerr << "stand-ins on http://127.0.0.1:" << st.port << "  roster PINs: 小明 1234, 小红 5678, 乐乐 2468, 小刚 0000;"
            << " activation code " << kActivationCode << std::endl;
  // Blocks here serving requests until the server stops.
  srv.listen_after_bind();
  return 0;
}
