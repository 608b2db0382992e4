// Finishing a class: upload the desk, stop the harness, archive the desk
// under the child's id and sign out.
#pragma once

#include <expected>
#include <string>

namespace qm::core {
struct App;
}

namespace qm::works {

std::expected<void, std::string> run_finish_class(qm::core::App& app);

}  // namespace qm::works
