// A snapshot of the system's processes from /proc: the fields the keeper and
// the client need to find the processes of a tree.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace qm::platform {

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  bool zombie = false;
};

std::vector<ProcEntry> scan_proc();
// One process's entry now; none when it is gone.
std::optional<ProcEntry> read_proc_entry(pid_t pid);
// Sleeps for ms milliseconds, also through signals.
void nap_ms(long ms);

}  // namespace qm::platform
