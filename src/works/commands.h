// The seven works commands. Each blocks on the disk and the network, so the
// dispatcher runs it on the blocking pool, never on a worker.
#pragma once

#include <string>

#include "core/command_result.h"

namespace qm::works {

using core::Json;
using core::Result;

Result finish_class(qm::core::App& app);
Result works_upload(qm::core::App& app);
Result works_download(qm::core::App& app);
Result works_meta(qm::core::App& app);
Result has_local_work(qm::core::App& app);
Result workspace_dirs(qm::core::App& app);
Result works_publish(qm::core::App& app, const std::string& dir, const std::string& title);

// The tray item `upload`: runs on the blocking pool and reports with the event
// works-uploaded.
void notify_works_uploaded(qm::core::App& app);

}  // namespace qm::works
