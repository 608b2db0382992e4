// The seven works commands. Each is called on a task thread of the runtime;
// it moves its whole body to the blocking pool and waits for it there.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace qm::core {
struct App;
}

namespace qm::works {

using Json = nlohmann::json;
using Result = std::expected<Json, std::string>;

Result finish_class(qm::core::App& app);
Result works_upload(qm::core::App& app);
Result works_download(qm::core::App& app);
Result works_meta(qm::core::App& app);
Result has_local_work(qm::core::App& app);
Result workspace_dirs(qm::core::App& app);
Result works_publish(qm::core::App& app, const std::string& dir, const std::string& title);

// The tray item `upload`: runs on a plain thread of its own and reports with
// the event works-uploaded.
void notify_works_uploaded(qm::core::App& app);

}  // namespace qm::works
