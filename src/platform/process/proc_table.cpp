/*
 * Reads /proc/<pid>/stat into pid, parent, group and zombie flag, for one process or all; also
 * sleeps through signals.
 */
#include "platform/process/proc_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace qm::platform {

std::optional<ProcEntry> read_proc_entry(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold anything, brackets too: fields follow the last ')'.
  char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  char state = 0;
  long ppid = 0, pgrp = 0;
  // After ')' come state, ppid and pgrp; e.g. ") S 1 1234" gives state 'S', ppid 1, pgrp 1234.
  if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return std::nullopt;
  return ProcEntry{pid, static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp), state == 'Z'};
}

std::vector<ProcEntry> scan_proc() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    // Skips non-numeric names such as "self"; a process gone between readdir and its read is
    // simply left out.
    if (pid <= 0 || *end != '\0') continue;
    if (auto e = read_proc_entry(static_cast<pid_t>(pid))) out.push_back(*e);
  }
  ::closedir(dir);
  return out;
}

void nap_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the remaining time back into ts, so a retry after EINTR sleeps only the rest.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace qm::platform
