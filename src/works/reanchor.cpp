#include "works/reanchor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "core/console.h"
#include "core/crash_point.h"
#include "core/app.h"
#include "core/app_config.h"
#include "core/fd_io.h"
#include "platform/bounded_json.h"
#include "core/file_tree.h"
#include "core/text.h"
#include "harness/process.h"
#include "platform/os_error.h"
#include "platform/try.h"
#include "works/zip_pack.h"
#include "works/zstd_frames.h"

namespace qm::works {

namespace fs = std::filesystem;
using core::print_line;
using core::fill;
using nlohmann::json;

namespace {

constexpr const char* kLogNames[2] = {"session.jsonl.zstd", "session.jsonl"};

json* find_object_at(json& doc, const char* a, const char* b) {
  if (!doc.is_object()) return nullptr;
  auto t = doc.find(a);
  if (t == doc.end() || !t->is_object()) return nullptr;
  auto w = t->find(b);
  if (w == t->end() || !w->is_object()) return nullptr;
  return &*w;
}

std::optional<json> read_json_file(const fs::path& path) {
  auto text = core::read_regular_file(path, kMaxSessionFile);
  if (!text) return std::nullopt;
  auto doc = platform::parse_bounded_json(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::string pretty(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::replace); }

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

struct Candidate {
  fs::path project_dir;
  fs::path session_dir;
  const char* name;
  bool compressed;
};

// What a rewrite will do; worked out without touching the file system.
struct Plan {
  std::string id;
  std::string new_cwd;
  std::string content;
  fs::path new_session_dir;
};

struct Context {
  fs::path home;
  std::string home_lower;
  std::string local;  // the local workspace path, as stored
};

std::optional<Plan> plan_rewrite(const Context& ctx, const Candidate& c) {
  fs::path file = c.session_dir / c.name;
  auto raw = core::read_regular_file(file, kMaxSessionFile);
  if (!raw) return std::nullopt;
  std::string content;
  if (c.compressed) {
    auto plain = zstd_decode_all(*raw);
    if (!plain) return std::nullopt;
    content = std::move(*plain);
  } else {
    content = std::move(*raw);
  }
  raw->clear();
  auto nl = content.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  auto parsed = platform::parse_bounded_json(core::lossy_utf8(std::string_view(content).substr(0, nl)));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json& header = *parsed;
  auto id_it = header.find("id");
  auto cwd_it = header.find("cwd");
  if (id_it == header.end() || !id_it->is_string() || cwd_it == header.end() || !cwd_it->is_string())
    return std::nullopt;
  std::string id = id_it->get<std::string>();
  std::string cwd = cwd_it->get<std::string>();

  std::string written = cwd;
  core::replace_all(written, '\\', '/');
  if (core::iequals_ascii(written, ctx.local) || core::lower_unicode(written).starts_with(ctx.home_lower)) return std::nullopt;

  auto a = cwd.rfind("/workspace");
  auto b = cwd.rfind("\\workspace");
  size_t at = a == std::string::npos ? b : b == std::string::npos ? a : std::max(a, b);
  if (at == std::string::npos) return std::nullopt;
  std::string rest = cwd.substr(at + 10);
  std::string tail;
  std::string new_cwd;
  if (rest.empty()) {
    new_cwd = ctx.local;
  } else if (rest[0] == '/' || rest[0] == '\\') {
    tail = rest.substr(1);
    core::replace_all(tail, '\\', '/');
    new_cwd = tail.empty() ? ctx.local : ctx.local + "/" + tail;
  } else {
    return std::nullopt;
  }
  if (core::iequals_ascii(new_cwd, written)) return std::nullopt;
  if (!tail.empty()) {
    std::error_code ec;
    if (!fs::is_directory(new_cwd, ec)) return std::nullopt;
  }

  header["cwd"] = new_cwd;
  std::string line;
  try {
    line = header.dump() + "\n";
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string_view events = std::string_view(content).substr(nl + 1);
  Plan plan{std::move(id), std::move(new_cwd), {}, {}};
  if (c.compressed) {
    auto head = zstd_encode_frame(line);
    if (!head) return std::nullopt;
    plan.content = std::move(*head);
    if (!events.empty()) {
      auto body = zstd_encode_frame(events);
      if (!body) return std::nullopt;
      plan.content += *body;
    }
  } else {
    plan.content.reserve(line.size() + events.size());
    plan.content = line;
    plan.content.append(events);
  }
  plan.new_session_dir = ctx.home / "sessions" / project_folder_name(plan.new_cwd) / session_folder_name(plan.id);
  return plan;
}

// The plan and the state of the file it was read from.
struct Prepared {
  std::optional<FileStamp> stamp;
  std::optional<Plan> plan;
};

Prepared prepare(const Context& ctx, const Candidate& c) {
  Prepared p;
  p.stamp = stamp_of(c.session_dir / c.name);
  if (p.stamp) p.plan = plan_rewrite(ctx, c);
  return p;
}

std::expected<void, std::string> write_part(const fs::path& part, const std::string& bytes) {
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(platform::os_error_text(errno ? errno : EACCES));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return std::unexpected(platform::os_error_text(errno ? errno : EIO));
  return {};
}

struct Record {
  std::string id;
  std::string new_cwd;
};

unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

// An old log to delete once the logs of its window are in place, and the
// folders to remove when that leaves them empty.
struct Removal {
  fs::path file;
  FileStamp stamp;
  fs::path session_dir;
  fs::path project_dir;
};

// Deletes the old logs in parallel. A log whose path a later rewrite has
// taken over since (another inode) is left alone, as removing it in turn
// before that rewrite would have done.
void flush_removals(std::vector<Removal>& removals) {
  if (removals.empty()) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < removals.size();) {
      const Removal& r = removals[i];
      if (stamp_of(r.file) == r.stamp) ::unlink(r.file.c_str());
    }
  };
  std::vector<std::thread> pool;
  unsigned extra = std::min<unsigned>(worker_count(), static_cast<unsigned>(removals.size())) - 1;
  for (unsigned t = 0; t < extra; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  for (const Removal& r : removals) ::rmdir(r.session_dir.c_str());
  for (const Removal& r : removals) ::rmdir(r.project_dir.c_str());
  removals.clear();
}

std::expected<void, std::string> commit(const Candidate& c, const Plan& plan, const FileStamp& read_stamp,
                                        std::vector<Record>& records, std::vector<Removal>& removals) {
  std::error_code ec;
  // Most new session folders lie in a project folder that exists already.
  if (::mkdir(plan.new_session_dir.c_str(), 0777) != 0 && errno != EEXIST) fs::create_directories(plan.new_session_dir, ec);
  if (!ec && !fs::is_directory(plan.new_session_dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fill("创建会话目录失败({}):{}", core::display_path(plan.new_session_dir), platform::os_error_text(ec)));
  fs::path part = plan.new_session_dir / (std::string(c.name) + ".part");
  if (auto w = write_part(part, plan.content); !w)
    return std::unexpected(fill("写会话日志失败({}):{}", core::display_path(part), w.error()));
  core::crash_point("reanchor_part");
  fs::path final_path = plan.new_session_dir / c.name;
  fs::rename(part, final_path, ec);
  if (ec) return std::unexpected(fill("发布会话日志失败({}):{}", core::display_path(final_path), platform::os_error_text(ec)));
  core::crash_point("reanchor_log");
  // Names differing only in letter case are different folders here, so the
  // old folder is compared exactly.
  if (plan.new_session_dir != c.session_dir)
    removals.push_back({c.session_dir / c.name, read_stamp, c.session_dir, c.project_dir});
  records.push_back({plan.id, plan.new_cwd});
  return {};
}

std::vector<fs::path> list_dirs(const fs::path& folder, bool& listed) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  listed = !ec;
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_directory(e2)) out.push_back(it->path());
  }
  return out;
}


void update_session_store(const fs::path& path, const std::vector<Record>& records) {
  auto doc = read_json_file(path);
  if (!doc) return;
  if (json* sessions = find_object_at(*doc, "tables", "sessions")) {
    for (const Record& r : records) {
      auto it = sessions->find(r.id);
      if (it == sessions->end() || !it->is_object()) continue;
      auto identity = it->find("identity");
      if (identity != it->end() && identity->is_object()) (*identity)["cwd"] = r.new_cwd;
    }
  }
  (void)core::write_file_atomic(path, pretty(*doc));
}

void update_workspace_store(const fs::path& path, json doc, const std::string& local, const std::vector<Record>& records) {
  if (json* workspaces = find_object_at(doc, "tables", "workspaces")) {
    for (auto& [key, entry] : workspaces->items()) {
      (void)key;
      if (!entry.is_object()) continue;
      auto p = entry.find("path");
      if (p == entry.end() || !p->is_string() || p->get<std::string>() != local) continue;
      if (!entry.contains("sessionIds")) entry["sessionIds"] = json::array();
      json& ids = entry["sessionIds"];
      if (!ids.is_array()) continue;
      for (const Record& r : records) {
        bool present = std::any_of(ids.begin(), ids.end(),
                                   [&](const json& v) { return v.is_string() && v.get<std::string>() == r.id; });
        if (!present) ids.push_back(r.id);
      }
    }
  }
  (void)core::write_file_atomic(path, pretty(doc));
}

// Commits the candidates in order while workers prepare the ones ahead.
std::expected<void, std::string> scan_in_order(const Context& ctx, const std::vector<Candidate>& candidates,
                                               std::vector<Record>& records) {
  const size_t n = candidates.size();
  if (n == 0) return {};
  const size_t window = 128;
  struct Slot {
    Prepared p;
    bool ready = false;
  };
  std::vector<Slot> slots(n);
  std::mutex mu;
  std::condition_variable work_cv;  // workers: the window moved on, or stop
  std::condition_variable done_cv;  // the committing thread: a slot is ready
  size_t committed = 0;
  bool stop = false;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return stop || i < committed + window; });
        if (stop) return;
      }
      Prepared p = prepare(ctx, candidates[i]);
      {
        std::lock_guard lock(mu);
        slots[i].p = std::move(p);
        slots[i].ready = true;
      }
      done_cv.notify_one();
    }
  };
  std::vector<std::thread> pool;
  unsigned workers = std::min<unsigned>(worker_count(), static_cast<unsigned>(n));
  for (unsigned t = 0; t < workers; ++t) pool.emplace_back(work);
  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    work_cv.notify_all();
    for (auto& t : pool) t.join();
  };

  std::expected<void, std::string> result;
  std::vector<Removal> removals;
  for (size_t i = 0; i < n; ++i) {
    Prepared p;
    {
      std::unique_lock lock(mu);
      done_cv.wait(lock, [&] { return slots[i].ready; });
      p = std::move(slots[i].p);
    }
    const Candidate& c = candidates[i];
    // An earlier rewrite may have replaced the file since it was read.
    if (stamp_of(c.session_dir / c.name) != p.stamp) p = prepare(ctx, c);
    if (p.plan) {
      if (auto done = commit(c, *p.plan, *p.stamp, records, removals); !done) {
        result = done;
        break;
      }
    }
    if (removals.size() >= 64) flush_removals(removals);
    {
      std::lock_guard lock(mu);
      committed = i + 1;
    }
    if (committed % 16 == 0) work_cv.notify_all();
  }
  flush_removals(removals);
  finish();
  return result;
}

}  // namespace

std::expected<bool, std::string> reanchor_logs(const fs::path& home) {
  const fs::path store_dir = home / "storages";
  auto ws_doc = read_json_file(store_dir / "workspace.json");
  if (!ws_doc) return false;
  json* workspaces = find_object_at(*ws_doc, "tables", "workspaces");
  if (!workspaces) return false;
  std::optional<std::string> local;
  for (auto& [key, entry] : workspaces->items()) {
    (void)key;
    if (!entry.is_object()) continue;
    auto p = entry.find("path");
    if (p == entry.end() || !p->is_string()) continue;
    const std::string& text = p->get_ref<const std::string&>();
    if (text.size() >= 10 && (text.ends_with("\\workspace") || text.ends_with("/workspace"))) {
      local = text;
      break;
    }
  }
  if (!local) return false;

  Context ctx{home, core::lower_unicode(core::lossy_utf8(home.string())), *local};

  bool listed = false;
  std::vector<fs::path> projects = list_dirs(home / "sessions", listed);
  if (!listed) return false;
  std::vector<Candidate> candidates;
  for (const fs::path& project : projects) {
    bool ok = false;
    for (const fs::path& session : list_dirs(project, ok)) {
      candidates.push_back({project, session, kLogNames[0], true});
      candidates.push_back({project, session, kLogNames[1], false});
    }
  }

  // Reading, decoding and re-encoding run on worker threads a bounded window
  // ahead; the file system changes are made here one by one in scan order.
  std::vector<Record> records;
  QM_TRY(scan_in_order(ctx, candidates, records));
  if (records.empty()) return false;

  update_session_store(store_dir / "session_projcache.json", records);
  update_workspace_store(store_dir / "workspace.json", std::move(*ws_doc), *local, records);
  print_line(fill("百宝箱取回: {} 个跨机会话已重锚定到本机工坊", std::to_string(records.size())));
  return true;
}

void restart_after_fetch(core::App& app) {
  core::AppConfig config = core::config_or_default(app, core::load_config(app));
  if (!harness::probe_qel_port(config.port)) return;
  if (auto started = harness::spawn_qel(app); !started)
    print_line(fill("取回后重启 QEL 失败(不影响取回结果):{}", started.error()));
}

std::expected<void, std::string> reanchor_sessions(core::App& app, const fs::path& home) {
  auto rewritten = QM_TRY(reanchor_logs(home));
  if (rewritten) restart_after_fetch(app);
  return {};
}

}  // namespace qm::works
