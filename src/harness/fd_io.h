// Writing through a raw file descriptor, for the streamed package files.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace qm::harness {

// The I/O error text of an errno value.
std::string errno_text(int err);
// Writes all bytes, retrying short writes and interrupted calls.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size);

}  // namespace qm::harness
