/*
 * Collects each ZIP entry's stored name bytes by reading the archive's directory with pread. It
 * scans the file's tail backwards for the end record, switches to the Zip64 end record when any
 * classic field is saturated, bounds the directory against the file, then walks the
 * central-directory records in order, cutting each name at its first NUL. entry_name matches these
 * to libzip's names by index and falls back to libzip's name whenever they disagree.
 */
#include "core/zip_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace qm::core {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kMaxComment = 0xFFFF;

// Little-endian value of `bytes` bytes at `at`, built from the last byte down: 0x34 then 0x12 give
// 0x1234. The caller keeps at + bytes within b.
std::uint64_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Fills out with exactly size bytes or fails. Any n <= 0, including end of file before size bytes,
// gives false.
bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> zip_stored_names(int fd) {
  struct stat st {};
  // Only regular files are searched, so a pipe or device gives no names.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kEndSize) return std::nullopt;

  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  std::uint64_t tail_start = file_size > kEndSize + kMaxComment ? file_size - kEndSize - kMaxComment : 0;
  std::string tail;
  if (!read_at(fd, tail_start, static_cast<std::size_t>(file_size - tail_start), tail)) return std::nullopt;
  // The comment may itself hold the signature: the end record is the one
  // whose comment length reaches exactly the end of the file.
  std::size_t end = std::string::npos;
  // Runs i from the last spot where a whole 22-byte record fits down to 0. A tail of exactly 22
  // bytes checks only i = 0.
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    // Offset 20 holds the comment length: a record at i = 100 with a 10-byte comment matches a
    // 132-byte tail, since 100 + 22 + 10 = 132.
    if (le(tail, i, 4) == kEndSignature && i + kEndSize + le(tail, i + 20, 2) == tail.size()) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return std::nullopt;
  std::uint64_t end_at = tail_start + end;
  // Offsets 10, 12 and 16 of the end record hold the entry count, the directory size and the
  // directory offset.
  std::uint64_t count = le(tail, end + 10, 2);
  std::uint64_t cd_size = le(tail, end + 12, 4);
  std::uint64_t cd_offset = le(tail, end + 16, 4);

  // A saturated field means the real values live in the Zip64 end record.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // The 20-byte locator lies directly before the end record.
    if (end_at < kLocatorSize) return std::nullopt;
    std::string locator;
    if (!read_at(fd, end_at - kLocatorSize, kLocatorSize, locator) || le(locator, 0, 4) != kZip64LocatorSignature)
      return std::nullopt;
    // Offset 8 of the locator holds the Zip64 end record's absolute offset.
    std::uint64_t z64_at = le(locator, 8, 8);
    std::string z64;
    if (z64_at > file_size || file_size - z64_at < kZip64EndSize || !read_at(fd, z64_at, kZip64EndSize, z64) ||
        le(z64, 0, 4) != kZip64EndSignature)
      return std::nullopt;
    count = le(z64, 32, 8);
    cd_size = le(z64, 40, 8);
    cd_offset = le(z64, 48, 8);
  }
  // Sizes come from the file: never trust them past the file itself.
  if (cd_offset > end_at || cd_size > end_at - cd_offset || count > cd_size / kCentralSize) return std::nullopt;

  std::string cd;
  if (!read_at(fd, cd_offset, static_cast<std::size_t>(cd_size), cd)) return std::nullopt;
  std::vector<std::string> names;
  // The bounds check caps count at cd_size / 46, which limits this reservation.
  names.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // A short or unsigned record rejects the whole list, so no partial list is returned.
    if (cd.size() - at < kCentralSize || le(cd, at, 4) != kCentralSignature) return std::nullopt;
    std::size_t name_len = le(cd, at + 28, 2);
    // Name, extra-field and comment lengths sit at offsets 28, 30 and 32. All three must fit
    // before the next record.
    std::size_t rest = name_len + le(cd, at + 30, 2) + le(cd, at + 32, 2);
    if (cd.size() - at - kCentralSize < rest) return std::nullopt;
    std::string_view name(cd.data() + at + kCentralSize, name_len);
    names.emplace_back(name.substr(0, name.find('\0')));
    at += kCentralSize + rest;
  }
  return names;
}

// Stored "a" against libzip's "a b" gives "a"; against "ab" it gives "ab". The view points into
// stored or libzip_name, so both must outlive it.
std::string_view entry_name(const std::optional<std::vector<std::string>>& stored, std::size_t index,
                            std::string_view libzip_name) {
  if (!stored || index >= stored->size()) return libzip_name;
  std::string_view mine = (*stored)[index];
  if (!libzip_name.starts_with(mine)) return libzip_name;
  if (libzip_name.size() != mine.size() && libzip_name[mine.size()] != ' ') return libzip_name;
  return mine;
}

}  // namespace qm::core
