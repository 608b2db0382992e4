#include "works/reanchor.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <optional>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bounded_json.h"
#include "base/console.h"
#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"
#include "core/app.h"
#include "core/app_config.h"
#include "core/crash_point.h"
#include "core/file_tree.h"
#include "harness/process.h"
#include "platform/tasks.h"
#include "works/zip_pack.h"
#include "works/zstd_frames.h"

namespace qm::works {

namespace fs = std::filesystem;
using base::print_line;
using base::fill;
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
  auto text = base::read_regular_file(path, kMaxStoreFile);
  if (!text) {
    if (text.error() == base::os_error_text(EFBIG))
      print_line(fill("重锚定跳过过大的文件({}):超过 {} 字节", core::display_path(path), std::to_string(kMaxStoreFile)));
    return std::nullopt;
  }
  auto doc = base::parse_bounded_json(*text);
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

FileStamp stamp_from(const struct stat& st) { return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_from(st);
}

struct Candidate {
  fs::path project_dir;
  fs::path session_dir;
  const char* name;
  bool compressed;
};

// What a rewrite does, worked out from the header alone.
struct Plan {
  std::string id;
  std::string new_cwd;
  std::string line;  // the new header line, line feed included
  fs::path new_session_dir;
};

struct Context {
  fs::path home;
  std::string home_lower;
  std::string local;  // the local workspace path, as stored
};

constexpr std::size_t kChunk = std::size_t{128} << 10;
constexpr std::size_t kWholeBody = std::size_t{1} << 20;

// The header line and what was read past it, both in the thread's buffer
// until its next log.
struct Head {
  std::string_view line;
  std::string_view rest;
};

// Reads only as far as the first line feed, at most kMaxHeaderLine bytes
// before it, so no header costs more than that. The buffer stays with the
// thread, so no log pays for fresh pages.
std::optional<Head> read_head(PlainReader& reader, const fs::path& file) {
  static thread_local std::string buf;
  buf.clear();
  std::size_t scanned = 0;
  for (;;) {
    auto n = reader.read_some(buf, kChunk);
    if (!n) return std::nullopt;  // unreadable or undecodable: left as it is
    std::size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos && nl <= kMaxHeaderLine) {
      std::string_view all(buf);
      return Head{all.substr(0, nl), all.substr(nl + 1)};
    }
    if (nl != std::string::npos || buf.size() > kMaxHeaderLine || *n == 0) {
      print_line(fill("会话日志的首行缺失或长于 {} 字节,保持原样({})", std::to_string(kMaxHeaderLine),
                      core::display_path(file)));
      return std::nullopt;
    }
    scanned = buf.size();
  }
}

std::optional<Plan> plan_rewrite(const Context& ctx, std::string_view header_line) {
  auto parsed = base::parse_bounded_json(base::lossy_utf8(header_line));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json& header = *parsed;
  auto id_it = header.find("id");
  auto cwd_it = header.find("cwd");
  if (id_it == header.end() || !id_it->is_string() || cwd_it == header.end() || !cwd_it->is_string())
    return std::nullopt;
  std::string id = id_it->get<std::string>();
  std::string cwd = cwd_it->get<std::string>();

  std::string written = cwd;
  base::replace_all(written, '\\', '/');
  if (base::iequals_ascii(written, ctx.local) || base::lower_unicode(written).starts_with(ctx.home_lower)) return std::nullopt;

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
    base::replace_all(tail, '\\', '/');
    new_cwd = tail.empty() ? ctx.local : ctx.local + "/" + tail;
  } else {
    return std::nullopt;
  }
  if (base::iequals_ascii(new_cwd, written)) return std::nullopt;
  if (!tail.empty()) {
    std::error_code ec;
    if (!fs::is_directory(new_cwd, ec)) return std::nullopt;
  }

  header["cwd"] = new_cwd;
  std::string line;
  try {
    line = header.dump() + "\n";
  } catch (const json::exception&) {
    return std::nullopt;
  }
  Plan plan{std::move(id), std::move(new_cwd), std::move(line), {}};
  plan.new_session_dir = ctx.home / "sessions" / project_folder_name(plan.new_cwd) / session_folder_name(plan.id);
  return plan;
}

// Copies the rest of a plain log in the kernel where it can.
std::expected<bool, std::string> copy_rest(int in, int out) {
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    return std::unexpected(base::os_error_text(errno));
  }
  std::string buf;
  for (;;) {
    buf.resize(kChunk);
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    QM_TRY(base::write_all(out, buf.data(), static_cast<std::size_t>(n)));
  }
}

// Writes the new log: the new header, then the rest of the plain content as
// it is read (a compressed log decoded and encoded again piece by piece).
// False when the old log turns out not to read or decode: it stays as it is.
std::expected<bool, std::string> write_new_log(int in, int out, bool compressed, PlainReader& reader, const Plan& plan,
                                               std::string_view rest) {
  if (!compressed) {
    QM_TRY(base::write_all(out, plan.line.data(), plan.line.size()));
    QM_TRY(base::write_all(out, rest.data(), rest.size()));
    return copy_rest(in, out);
  }
  auto head = zstd_encode_frame(plan.line);
  if (!head) return false;
  QM_TRY(base::write_all(out, head->data(), head->size()));
  // Events up to kWholeBody go to the encoder in one call: it then knows
  // their size, takes its settings for it and records it in the frame, as
  // for a log read whole. Larger ones stream with the settings for any size.
  // The buffer stays with the thread, so no log pays for fresh pages.
  static thread_local std::string events;
  events.clear();
  events.append(rest);
  bool ended = false;
  while (!ended && events.size() < kWholeBody) {
    auto n = reader.read_some(events, kChunk);
    if (!n) return false;
    ended = *n == 0;
  }
  if (ended) {
    if (events.empty()) return true;
    FrameWriter whole(out);
    QM_TRY(whole.finish(events));
    return true;
  }
  // The events make one frame of their own.
  FrameWriter body(out);
  for (;;) {
    if (!events.empty()) {
      QM_TRY(body.add(events));
      events.clear();
    }
    auto n = reader.read_some(events, kChunk);
    if (!n) return false;
    if (*n == 0) break;
  }
  QM_TRY(body.finish());
  return true;
}

// The outcome of the file work for one candidate.
struct Outcome {
  std::optional<FileStamp> stamp;  // the file as it was read; none: no file
  std::optional<Plan> plan;        // set: the .part is written and waits for its rename
  fs::path part;
  bool made_dirs = false;          // the session folder (and its project folder) are new
  bool redo = false;               // the file work is to be done again in scan order
  bool thrown = false;             // the job threw: the log stays as it is
  std::string error;               // only in scan order: stops the call
};

// Takes back what a written-ahead outcome put down.
void discard(const Outcome& o) {
  if (!o.part.empty()) ::unlink(o.part.c_str());
  if (o.made_dirs && o.plan) {
    ::rmdir(o.plan->new_session_dir.c_str());
    ::rmdir(o.plan->new_session_dir.parent_path().c_str());
  }
}

// Asked before a .part is written: false when another log holds that path.
using ClaimPart = std::function<bool(const fs::path& part)>;

// Reads the header, works out the rewrite and writes the .part. Ahead of
// scan order a failure only asks for the work to be done again in order,
// where it stops the call with its text.
Outcome run_job(const Context& ctx, const Candidate& c, bool ahead, const ClaimPart& claim) {
  Outcome o;
  const fs::path file = c.session_dir / c.name;
  auto in = base::open_regular_file(file);
  if (!in) return o;
  if (core::crash_point("reanchor_read")) return o;
  struct stat st {};
  if (::fstat(in->fd(), &st) != 0) return o;
  o.stamp = stamp_from(st);
  PlainReader reader(in->fd(), c.compressed);
  auto head = read_head(reader, file);
  if (!head) return o;
  auto plan = plan_rewrite(ctx, head->line);
  if (!plan) return o;

  const fs::path& dir = plan->new_session_dir;
  fs::path part = dir / (std::string(c.name) + ".part");
  if (!claim(part)) {  // an earlier log writes the same file
    o.redo = true;
    return o;
  }
  std::error_code ec;
  // Most new session folders lie in a project folder that exists already.
  if (::mkdir(dir.c_str(), 0777) == 0) {
    o.made_dirs = true;
  } else if (errno == ENOENT) {
    o.made_dirs = fs::create_directories(dir, ec);
  }
  if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  o.plan = std::move(plan);
  if (ec) {
    if (ahead) o.redo = true;
    else o.error = fill("创建会话目录失败({}):{}", core::display_path(dir), base::os_error_text(ec));
    return o;
  }
  auto out = base::create_regular_file(part, 0666);
  if (!out) {
    if (ahead) o.redo = true;
    else o.error = fill("写会话日志失败({}):{}", core::display_path(part), out.error());
    return o;
  }
  o.part = part;
  std::expected<bool, std::string> written = std::unexpected(std::string());
  try {
    written = write_new_log(in->fd(), out->fd(), c.compressed, reader, *o.plan, head->rest);
  } catch (...) {
    discard(o);
    throw;
  }
  int close_error = ::close(out->release()) != 0 ? errno : 0;
  if (written && *written && close_error != 0) written = std::unexpected(base::os_error_text(close_error));
  if (!written || !*written) {
    discard(o);
    o.part.clear();
    if (!written) {
      if (ahead) o.redo = true;
      else o.error = fill("写会话日志失败({}):{}", core::display_path(part), written.error());
    } else {
      o.plan.reset();  // the old log does not decode: it stays as it is
    }
  }
  return o;
}

// A job that throws leaves its log as it is; it never ends the thread.
Outcome guarded_job(const Context& ctx, const Candidate& c, bool ahead, const ClaimPart& claim) {
  try {
    return run_job(ctx, c, ahead, claim);
  } catch (...) {
    Outcome o;
    o.thrown = true;
    try {
      print_line(fill("重锚定会话日志失败,保持原样({}):{}", core::display_path(c.session_dir / c.name),
                      platform::failure_text(std::current_exception())));
    } catch (...) {
    }
    return o;
  }
}

struct Record {
  std::string id;
  std::string new_cwd;
};

unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp(n, 1, 8));
}

// An old log to delete, and the folders to remove when that leaves them empty.
struct Removal {
  fs::path file;
  FileStamp stamp;
  fs::path session_dir;
  fs::path project_dir;
};

void remove_old(const Removal& r) {
  // A log whose path a later rewrite has taken over since (another inode) is
  // left alone, as removing it in turn before that rewrite would have done.
  if (stamp_of(r.file) == r.stamp && !core::crash_point("reanchor_remove")) ::unlink(r.file.c_str());
  ::rmdir(r.session_dir.c_str());
  ::rmdir(r.project_dir.c_str());
}

// Deletes the old logs on threads of its own for the whole scan. A deletion
// mostly waits on the disk (the freed blocks may be discarded before the
// call returns) and removals in one folder wait on its lock, so several run
// at once. They are taken in the order they were handed in; a rename onto a
// file whose removal is still pending waits for it first.
class Remover {
 public:
  explicit Remover(unsigned threads) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    // They need little stack; small ones keep the scan's address space small.
    ::pthread_attr_setstacksize(&attr, kStack);
    for (unsigned k = 0; k < threads; ++k) {
      pthread_t t;
      if (::pthread_create(&t, &attr, &Remover::entry, this) != 0) break;  // fewer, or none
      threads_.push_back(t);
    }
    ::pthread_attr_destroy(&attr);
  }
  ~Remover() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : threads_) ::pthread_join(t, nullptr);
  }
  void push(Removal r) {
    if (threads_.empty()) return remove_old(r);
    {
      std::lock_guard lock(mu_);
      pending_.insert(r.file.native());
      queue_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  // Returns once every removal handed in is done.
  void drain() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  }
  // Returns once no removal of this file waits or runs.
  void settle(const fs::path& file) {
    std::unique_lock lock(mu_);
    if (!pending_.contains(file.native())) return;
    lock.unlock();
    (void)core::crash_point("reanchor_settle");
    lock.lock();
    done_cv_.wait(lock, [&] { return !pending_.contains(file.native()); });
  }

 private:
  static constexpr std::size_t kStack = std::size_t{512} << 10;
  static void* entry(void* self) {
    static_cast<Remover*>(self)->loop();
    return nullptr;
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Removal r = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      try {
        remove_old(r);
      } catch (...) {
      }
      lock.lock();
      --busy_;
      pending_.erase(pending_.find(r.file.native()));
      done_cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<Removal> queue_;
  std::unordered_multiset<std::string> pending_;  // the files of the removals not yet done
  unsigned busy_ = 0;
  bool stop_ = false;
  std::vector<pthread_t> threads_;
};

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
      // A set, not a search of the array per record: thousands of records
      // would make that quadratic.
      std::unordered_set<std::string> present;
      for (const json& v : ids)
        if (v.is_string()) present.insert(v.get<std::string>());
      for (const Record& r : records)
        if (present.insert(r.id).second) ids.push_back(r.id);
    }
  }
  (void)core::write_file_atomic(path, pretty(doc));
}

// Puts one log in place, in scan order: the rename and the old log's removal.
std::expected<void, std::string> publish(const Candidate& c, const Outcome& o, std::vector<Record>& records,
                                         Remover& remover) {
  const Plan& plan = *o.plan;
  core::crash_point("reanchor_part");
  fs::path final_path = plan.new_session_dir / c.name;
  // An earlier log's old file at this path goes first, as in scan order.
  remover.settle(final_path);
  std::error_code ec;
  fs::rename(o.part, final_path, ec);
  if (ec) return std::unexpected(fill("发布会话日志失败({}):{}", core::display_path(final_path), base::os_error_text(ec)));
  core::crash_point("reanchor_log");
  // Names differing only in letter case are different folders here, so the
  // old folder is compared exactly.
  if (plan.new_session_dir != c.session_dir)
    remover.push({c.session_dir / c.name, *o.stamp, c.session_dir, c.project_dir});
  records.push_back({plan.id, plan.new_cwd});
  return {};
}

// Workers a bounded window ahead read, rewrite and write each log to its
// .part; this thread then renames them in scan order and hands the old logs
// to the remover.
std::expected<void, std::string> scan_in_order(const Context& ctx, const std::vector<Candidate>& candidates,
                                               std::vector<Record>& records) {
  const size_t n = candidates.size();
  if (n == 0) return {};
  const size_t window = 128;
  struct Slot {
    Outcome o;
    bool ready = false;
  };
  std::vector<Slot> slots(n);
  std::mutex mu;
  std::condition_variable work_cv;  // workers: the window moved on, or stop
  std::condition_variable done_cv;  // the committing thread: a slot is ready
  size_t committed = 0;
  bool stop = false;
  std::atomic<size_t> next{0};
  // The .part paths in use, each by the slot that writes it until its rename.
  std::map<fs::path, size_t> held;
  auto claim_ahead = [&](size_t i) {
    return [&, i](const fs::path& part) {
      std::lock_guard lock(mu);
      return held.try_emplace(part, i).second;
    };
  };
  // In scan order the path is taken from a later slot that holds it: its
  // work is waited for, taken back, and done again in its turn.
  auto claim_in_order = [&](size_t i) {
    return [&, i](const fs::path& part) {
      std::unique_lock lock(mu);
      auto it = held.find(part);
      if (it != held.end() && it->second != i) {
        Slot& later = slots[it->second];
        done_cv.wait(lock, [&] { return later.ready; });
        discard(later.o);
        later.o.part.clear();
        later.o.made_dirs = false;
        later.o.redo = true;
      }
      held[part] = i;
      return true;
    };
  };
  auto give_back = [&](size_t i) {
    std::lock_guard lock(mu);
    std::erase_if(held, [&](const auto& e) { return e.second == i; });
  };
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return stop || i < committed + window; });
        if (stop) {
          slots[i].ready = true;  // never taken: nothing written
          return;
        }
      }
      Outcome o = guarded_job(ctx, candidates[i], true, claim_ahead(i));
      {
        std::lock_guard lock(mu);
        slots[i].o = std::move(o);
        slots[i].ready = true;
      }
      done_cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  // Joins the workers however this call ends.
  struct Joiner {
    std::vector<std::thread>& pool;
    std::mutex& mu;
    bool& stop;
    std::condition_variable& cv;
    ~Joiner() {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      cv.notify_all();
      for (auto& t : pool) t.join();
    }
  } joiner{pool, mu, stop, work_cv};
  const unsigned workers = std::min<unsigned>(worker_count(), static_cast<unsigned>(n));
  for (unsigned t = 0; t < workers; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers, or this thread alone
    }
  }

  std::expected<void, std::string> result;
  // Twice the workers: they sleep on the disk, not on the cores.
  Remover remover(std::clamp(2 * workers, 2u, 8u));
  size_t i = 0;
  for (; i < n; ++i) {
    const Candidate& c = candidates[i];
    Outcome o;
    if (pool.empty()) {
      o = guarded_job(ctx, c, false, claim_in_order(i));
    } else {
      std::unique_lock lock(mu);
      done_cv.wait(lock, [&] { return slots[i].ready; });
      o = std::move(slots[i].o);
    }
    // An earlier rewrite may have replaced the file since it was read, or the
    // work ahead may have met a folder still in use by earlier logs.
    if (!o.thrown && !pool.empty() && (o.redo || stamp_of(c.session_dir / c.name) != o.stamp)) {
      discard(o);
      remover.drain();
      o = guarded_job(ctx, c, false, claim_in_order(i));
    }
    if (!o.error.empty()) {
      result = std::unexpected(o.error);
      break;
    }
    if (o.plan && !o.part.empty()) {
      std::expected<void, std::string> done;
      try {
        done = publish(c, o, records, remover);
      } catch (...) {
        print_line(fill("重锚定会话日志失败,保持原样({}):{}", core::display_path(c.session_dir / c.name),
                        platform::failure_text(std::current_exception())));
      }
      if (!done) {
        result = done;
        break;
      }
    }
    give_back(i);
    {
      std::lock_guard lock(mu);
      committed = i + 1;
    }
    if (committed % 16 == 0) work_cv.notify_all();
  }
  remover.drain();
  if (!pool.empty()) {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    work_cv.notify_all();
    for (auto& t : pool) t.join();
    pool.clear();
    // What was written ahead of a stop is taken back.
    for (size_t j = i + 1; j < n; ++j)
      if (slots[j].ready) discard(slots[j].o);
  }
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

  Context ctx{home, base::lower_unicode(base::lossy_utf8(home.string())), *local};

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
