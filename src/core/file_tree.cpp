#include "core/file_tree.h"

#include "core/crash_point.h"
#include "platform/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace qm::core {

namespace fs = std::filesystem;

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return platform::os_error_text(ec.value());
  }
  return ec.message();
}

std::string display_path(const fs::path& path) { return path.string(); }

std::expected<void, std::string> copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error_text(ec));
    const fs::path& src = it->path();
    auto st = fs::symlink_status(src, ec);
    if (ec) return std::unexpected(io_error_text(ec));
    if (fs::is_symlink(st)) continue;
    auto dst = to / src.filename();
    if (fs::is_directory(st)) {
      auto r = copy_dir_all(src, dst);
      if (!r) return r;
    } else {
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(io_error_text(ec));
    }
  }
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

namespace {

// Components with "." and empty trailing parts dropped, so "a/b/" equals "a/b".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& element : p) {
    std::string s = element.string();
    if (s.empty() || (s == "." && !first)) {
      first = false;
      continue;
    }
    first = false;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::expected<void, std::string> move_dir(const fs::path& from, const fs::path& to) {
  if (components(from) == components(to)) return {};
  std::error_code ec;
  auto parent = to.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error_text(ec));
  }
  fs::rename(from, to, ec);
  if (!ec) return {};
  auto copied = copy_dir_all(from, to);
  if (!copied) return copied;
  fs::remove_all(from, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

namespace {

std::string temp_name_for(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rng() & 0xffffff);
}

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = dir / temp_name_for(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(io_error_text(last_error()));

  auto fail = [&](std::error_code ec) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(io_error_text(ec));
  };

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode) & 07777) != 0) return fail(last_error());
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    fd = -1;
    return fail(last_error());
  }
  fd = -1;
  if (points_armed() && crash_point("replace:" + path.filename().string())) {
    return fail(std::error_code(EACCES, std::system_category()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
  // Make the rename itself durable; a failure here does not undo the write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(io_error_text(last_error()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_text(last_error()));
  if (S_ISDIR(st.st_mode)) return std::unexpected(platform::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(io_error_text(last_error()));

  std::string out;
  // The size is only a hint (the file may change meanwhile), and never more than the limit.
  if (st.st_size > 0) out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file of exactly max_bytes from a longer one.
    std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(last_error()));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return std::unexpected(platform::os_error_text(EFBIG));
  }
}

}  // namespace qm::core
