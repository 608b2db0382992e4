/*
 * Reads a two-number port range from a small file and tells whether a given port falls inside it.
 * Used to refuse or warn about a harness port that outgoing connections may take.
 */
#include "harness/port_range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "core/app.h"
#include "core/app_config.h"

namespace qm::harness {

namespace {

// Skips spaces and tabs, parses one decimal number and moves text past its digits. "32768\t60999"
// yields 32768, then 60999. Values above 65535, or no digits at all, give none.
std::optional<std::uint16_t> read_port(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || value > 65535) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<PortRange> read_port_range(const std::filesystem::path& file) {
  // Never waits on a FIFO planted at the name, never reads more than a line.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char buf[64];
  ssize_t n = -1;
  // A non-regular file is never read, so n stays -1 and no range is returned.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One read of at most 64 bytes, repeated only when interrupted.
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  auto low = read_port(text);
  auto high = read_port(text);
  // A range whose low end exceeds its high end is refused.
  if (!low || !high || *low > *high) return std::nullopt;
  return PortRange{*low, *high};
}

std::optional<PortRange> port_in_source_range(const core::App& app, std::uint16_t port) {
  auto range = read_port_range(app.port_range_file);
  // Both bounds are inclusive.
  if (!range || port < range->low || port > range->high) return std::nullopt;
  return range;
}

void report_saved_port_in_source_range(core::App& app) {
  auto config = core::load_config(app);
  // Only warns. A missing or unreadable config says nothing.
  if (!config) return;
  if (auto range = port_in_source_range(app, config->port)) {
    std::fprintf(stderr,
                 "harness: port %u lies in the kernel's range of source ports %u-%u (%s): its start may fail "
                 "whenever an outgoing connection has just taken it\n",
                 config->port, range->low, range->high, app.port_range_file.c_str());
  }
}

}  // namespace qm::harness
