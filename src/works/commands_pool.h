// The hand-off of a command body to the blocking pool.
#pragma once

#include <utility>

#include "platform/tasks.h"
#include "works/commands.h"
#include "works/zip_pack.h"

namespace qm::works {

// Runs body on the blocking pool and waits; a job that failed on its own
// (an exception escaped it) gives job_text with the runtime's description.
template <class Body>
Result run_on_blocking_pool(const char* job_text, Body body) {
  auto done = platform::spawn_blocking(std::move(body)).get();
  if (!done) return std::unexpected(fill(job_text, done.error()));
  return std::move(*done);
}

}  // namespace qm::works
