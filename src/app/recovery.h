// Start-up after a run that ended without warning (a kill, a power cut).
#pragma once

#include "core/app.h"

namespace qm::app {

// Settles the desk for the saved login (core::settle_desk) and removes what
// dead runs left: works and publish zips and their writers' temporaries in
// the temporary folder, the atomic writers' temporaries beside config.json,
// the token key, the provider file, settings.yaml and the harness stores, and ".part" logs in
// session folders. Runs before anything else touches these files.
void recover_after_dead_runs(core::App& app);

}  // namespace qm::app
