// The keeper: one small process forked at start-up that spawns every child on
// the client's behalf. It is a child subreaper, so whatever a child leaves
// behind (its group, and processes that made a session of their own) is
// reparented to it and can always be ended; and it ends all of that when the
// client is gone, however the client went.
//
// The client talks to it over a socket pair: a spawn request carries the
// program, arguments, environment, working folder and the child's three
// standard descriptors, plus a channel of its own on which the keeper answers
// with the pid, the end of the child and the end of its whole tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// Forks the keeper. Call it first thing in main, while the process still has
// one thread (the keeper goes on as a copy of it). Without a keeper, children
// are spawned from this process and only their group can be ended.
std::expected<void, std::string> start_keeper();
bool keeper_started();

namespace keeper {

// Everything a launch needs, built before any fork.
struct Launch {
  std::string path;               // resolved program
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;   // NAME=value
  std::string cwd;                // empty: unchanged
};

// Forks and execs in a process group of its own, with in/out/err as the
// child's descriptors 0/1/2 and the parent-death signal tied to the calling
// thread. The pid, or the errno of the step that failed.
std::expected<pid_t, int> launch(const Launch& l, int in, int out, int err);

// What the keeper says on a child's channel.
enum class Note : std::uint32_t { Started = 1, Failed, Exited, Ended };
struct Message {
  Note note = Note::Started;
  std::int32_t a = 0;  // Started: pid; Failed: errno; Exited: 1 exit code, 2 signal
  std::int32_t b = 0;  // Exited: the code or the signal
};

// Asks the keeper to start a child. On success the channel (ours to close)
// has delivered Started; Exited and Ended follow on it. A keeper found gone
// is not asked again (keeper_started() turns false).
struct Spawned {
  pid_t pid = 0;
  int channel = -1;
};
std::expected<Spawned, std::string> spawn(const Launch& l, int in, int out, int err);

// Reads one message, waiting at most `bound`; none on time-out, end or error.
std::optional<Message> read_message(int channel, std::chrono::milliseconds bound);
// Asks the keeper to end the child's whole tree (answered with Ended).
bool request_end(int channel);
// Ends every tree and waits (bounded) until the keeper says so.
void end_all(std::chrono::milliseconds bound);

}  // namespace keeper
}  // namespace qm::platform
