// Reading and writing through raw file descriptors. Every read of a file in a
// folder that others can write (the harness home, the desk, the session
// stores, the machine identity's sources) goes through open_regular_file, so
// that no FIFO, device or socket put in a file's place can block a read, and
// no size a file claims is believed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace qm::base {

// Writes all bytes, retrying short writes and interrupted calls.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size);

// An open regular file, closed with the value.
class RegularFile {
 public:
  RegularFile() = default;
  explicit RegularFile(int fd) : fd_(fd) {}
  RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens a file for reading without ever blocking in the open: links are
// followed, then anything but a regular file is refused, a folder with
// EISDIR's text and a FIFO, device or socket with "not a regular file".
// Reads from the descriptor block as usual.
std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path);

// Creates or truncates a file for writing, as unpacking into a folder others
// can write needs: a link in the last component is refused (ELOOP), and so,
// without blocking in the open, is a FIFO, device or socket in its place.
std::expected<RegularFile, std::string> create_regular_file(const std::filesystem::path& path, unsigned mode);

// Reads a regular file whole, at most max_bytes (opened as open_regular_file
// does); a longer file gives EFBIG's text, so nothing is allocated from a
// size the file claims.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qm::base
