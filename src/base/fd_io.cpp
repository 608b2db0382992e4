#include "base/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/os_error.h"
#include "base/try.h"

namespace qm::base {

using base::os_error_text;

std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one;
  // O_NOCTTY: a terminal put here never becomes ours.
  RegularFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd() < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
  return file;
}

std::expected<RegularFile, std::string> create_regular_file(const std::filesystem::path& path, unsigned mode) {
  // A file this call makes is a fresh, empty regular file: none of the checks
  // below applies, which spares an unpack of thousands three system calls a file.
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                      static_cast<mode_t>(mode));
      fd >= 0)
    return RegularFile(fd);
  // No O_TRUNC in the open: a FIFO or device must not be touched at all.
  RegularFile file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (file.fd() < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Only a file that holds something is cut: on ext4 a truncate marks the
  // file so that its close starts writing it back, which a fresh file of an
  // unpack of thousands must not pay for.
  if (st.st_size > 0 && ::ftruncate(file.fd(), 0) != 0) return std::unexpected(os_error_text(errno));
  int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
  return file;
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = QM_TRY(open_regular_file(path));
  const int fd = file.fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  // A file already longer than the limit fails before a byte is read.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(os_error_text(EFBIG));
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
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return std::unexpected(os_error_text(EFBIG));
  }
}

}  // namespace qm::base
