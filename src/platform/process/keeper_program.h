// The keeper program: the client's own executable started again in keeper
// mode (see platform/keeper.h). It spawns every child on the client's behalf
// and, as a child subreaper, ends each child's whole tree on request, when the
// client lets go of it, and when the client is gone.
#pragma once

namespace qm::platform {

// The arguments that select keeper mode: argv[1] is this flag, argv[2] the
// control socket's descriptor, argv[3] the client's pid, argv[4] whether
// trees are held in namespaces of their own (where the system allows).
inline constexpr const char* kKeeperFlag = "--qm-keeper";
inline constexpr const char* kKeeperContain = "contain";
inline constexpr const char* kKeeperNoContain = "sweep";

// Runs the keeper and never returns when argv asks for keeper mode; returns
// at once otherwise. Every program that starts a keeper calls it first in
// main, before anything else happens.
void run_keeper_if_asked(int argc, char** argv);

}  // namespace qm::platform
