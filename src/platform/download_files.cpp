/*
 * Turns a name suggested by a server or page into one plain file name inside the download folder,
 * then creates that file under the first free numbered variant. download_file_name cleans the name
 * once, numbered_name derives the n-th candidate from it, and create_fresh_file tries candidates
 * in order against a descriptor of the folder. Each attempt creates exclusively, so finding a free
 * name and taking it are one step.
 */
#include "platform/download_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace qm::platform {

namespace {

constexpr std::size_t kMaxNameBytes = 200;  // leaves room for " (999)" below NAME_MAX
constexpr int kMaxTries = 1000;

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
  // Past this point size exceeds max, so text[max] exists and is the first byte that would be cut
  // off.
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
  // Both separators count, so "..\\x/report.pdf" keeps "report.pdf", and "dir/" keeps "", which
  // ends as "download".
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (char c : suggested) {
    auto byte = static_cast<unsigned char>(c);
    name += byte < 0x20 || byte == 0x7f ? '_' : c;
  }
  // Strips leading dots and blanks, so ".." becomes "" and ".bashrc" becomes "bashrc".
  std::size_t start = name.find_first_not_of(". ");
  name = start == std::string::npos ? std::string() : name.substr(start);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  name = std::string(cut_utf8(name, kMaxNameBytes));
  return name.empty() ? std::string("download") : name;
}

std::string numbered_name(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  std::string_view stem = name, ext;
  // Splits at the last dot, so "a.tar.gz" with n 2 gives "a.tar (2).gz"; a name without a dot gets
  // the number at its end.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

std::expected<std::filesystem::path, std::string> create_fresh_file(const std::filesystem::path& folder,
                                                                   std::string_view suggested) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(folder.string() + ": " + base::os_error_text(errno));
  std::string name = download_file_name(suggested);
  for (int n = 0; n < kMaxTries; ++n) {
    std::string candidate = numbered_name(name, n);
    // The path is relative to dir, so a renamed or replaced folder cannot redirect it; O_EXCL
    // fails with EEXIST on any existing entry, dangling links included.
    int fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      ::close(dir);
      return folder / candidate;
    }
    // Only a taken name moves on to the next number; any other error ends the search.
    if (errno != EEXIST) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(dir);
      return std::unexpected((folder / candidate).string() + ": " + base::os_error_text(err));
    }
  }
  ::close(dir);
  // Reached after names 0 to 999 were all taken.
  return std::unexpected(folder.string() + ": no free name for " + name);
}

}  // namespace qm::platform
