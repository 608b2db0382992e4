// Files that a run of this program leaves behind only when it dies mid-step.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace qm::core {

// Removes the files in dir whose name is one of the prefixes followed by the
// id of a process that no longer runs (or by our own id: at start-up nothing
// of ours exists yet), e.g. "quillmoth-works-" for quillmoth-works-812.zip.
// Files of processes still running, or of other users, stay.
void remove_leftovers_of_dead_runs(const std::filesystem::path& dir, std::initializer_list<std::string_view> prefixes);

// The temporary prefix write_file_atomic uses for a file of that name.
std::string atomic_temp_prefix(std::string_view file_name);

}  // namespace qm::core
