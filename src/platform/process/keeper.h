// The keeper, from the client's side. The keeper is one small process, the
// client's own executable started again in keeper mode (platform/
// keeper_program.h), that spawns every child on the client's behalf and ends
// each child's whole tree: its group and every descendant that left it.
//
// It is started before the first spawn and, when it died (killed from
// outside), it is reaped at once and a new one is started before the next
// spawn. The client is a child subreaper too: the trees of a dead keeper are
// reparented to it, and it ends them as soon as it sees the keeper gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/process/keeper_wire.h"
#include "platform/process/launch.h"

namespace qm::platform {

// How the keeper holds each child's tree. Namespace: in a PID namespace of
// its own (with a user namespace mapping the user to itself when we are not
// root), so the kernel ends the whole tree with the keeper, however both
// ended; where the system refuses that, one line says so and the keeper
// falls back to Sweeps. Sweeps: the tree is found and ended through /proc
// by a live keeper or by the client; tests ask for it to keep that road
// covered.
enum class TreeContainment { Namespace, Sweeps };

// From now on children are spawned through a keeper. Call it early in main
// (any thread may run by then); run_keeper_if_asked must come first. Without
// it, children are spawned from this process and only their group can be
// ended.
std::expected<void, std::string> start_keeper(TreeContainment how = TreeContainment::Namespace);
bool keeper_started();

namespace keeper {

using Message = keeper_wire::Message;
using Note = keeper_wire::Note;

// Asks the keeper to start a child, starting a keeper first when none runs.
// On success the channel (ours to close) has delivered Started; Exited and
// Ended follow on it.
struct Spawned {
  pid_t pid = 0;
  int channel = -1;
  std::uint64_t keeper = 0;  // which keeper holds the tree
  int pidfd = -1;            // the leader's, ours to close (-1 when none came)
};
std::expected<Spawned, std::string> spawn(const Launch& l, int in, int out, int err);

// How long the client waits for any answer of the keeper. A keeper that
// does not answer in time (stopped by a debugger, a frozen cgroup) is killed
// and replaced; its trees end with it.
inline constexpr std::chrono::milliseconds kAnswerBound{2000};
// How long a new keeper may take to say it is ready. It is this whole
// executable started again, which on a loaded machine takes seconds; one not
// ready by then is killed, and the client goes on without it.
inline constexpr std::chrono::milliseconds kStartBound{10000};

// Reads one message, waiting at most `bound`; none on time-out, end or error.
// A descriptor sent with it goes to *fd (ours to close), else -1.
std::optional<Message> read_message(int channel, std::chrono::milliseconds bound, int* fd = nullptr);
// Asks the keeper to end the child's whole tree (answered with Ended).
bool request_end(int channel);
// The keeper that held a tree is gone: returns once its trees are ended.
void settle(std::uint64_t keeper);
// The keeper did not answer in time: kills it, if it still runs, and
// returns once its trees are ended; the next spawn starts a new one.
void give_up_on(std::uint64_t keeper);
// Ends every tree and waits (bounded) until the keeper says so.
void end_all(std::chrono::milliseconds bound);

// The running keeper's pid, if one runs; and how many keepers died and had
// their trees ended. For tests.
std::optional<pid_t> current_pid();
// Whether the running keeper holds its trees in namespaces; none when no keeper runs.
std::optional<bool> contained();
int deaths();

}  // namespace keeper
}  // namespace qm::platform
