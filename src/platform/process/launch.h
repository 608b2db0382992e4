// Starting one program in a process group of its own: everything is prepared
// before the fork, and the child makes only async-signal-safe calls.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace qm::platform {

// Everything a launch needs, built before any fork.
struct Launch {
  std::string path;               // resolved program
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;   // NAME=value
  std::string cwd;                // empty: unchanged
};

// Forks and execs in a process group of its own, with in/out/err as the
// child's descriptors 0/1/2 and the parent-death signal (SIGKILL) tied to the
// calling thread. The pid, or the errno of the step that failed.
std::expected<pid_t, int> launch(const Launch& l, int in, int out, int err);

}  // namespace qm::platform
