// The one entry point for the commands the pages invoke: one table with a row
// per command, naming where its body runs, the page arguments it takes and
// the reply when its body throws.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/invocation_args.h"
#include "platform/shell.h"

namespace qm::core {
struct App;
}

namespace qm::app {

enum class RunsOn {
  // Short work, answered before the next event is handled.
  MainThread,
  // Anything that may wait on the disk, the network or the desk lock; the
  // reply is sent from the job itself, so no thread waits for it.
  BlockingPool,
};

// A command's body, given its page arguments as its row declares them
// (read, checked and defaulted on the main thread before it is called).
using Run = platform::Reply (*)(core::App& app, const platform::ArgValues& args);

struct Command {
  std::string_view name;
  RunsOn runs_on;
  platform::ArgList args;
  Run run;
  // The reply when the body throws; "{}" stands for the failure's description.
  std::string_view crash_text;
};

std::span<const Command> client_commands();
// Exact, case-sensitive; nullptr when the name is not one of ours.
const Command* find_client_command(std::string_view name);
std::span<const std::string_view> client_command_names();

// The reply of a blocking-pool command invoked once the exit is decided: its
// body never runs.
inline constexpr std::string_view kClosingReply = "the client is shutting down";

// Handled (true) when the name is one of ours; the reply then arrives exactly
// once through inv.reply, from this call or from the command's job, also when
// the body throws.
bool invoke_handler(core::App& app, platform::Invocation& inv);

// Reads the arguments and runs the body where the row says; the reply goes
// out exactly once. invoke_handler's work once the name is found.
void run_command(core::App& app, platform::Invocation& inv, const Command& command);

// The crash text with its "{}" filled by the failure's description.
std::string crash_reply(const Command& command, std::string_view failure);

}  // namespace qm::app
