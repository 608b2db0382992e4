// Opening a ZIP archive from a descriptor, read with pread through a buffer
// of our own.
#pragma once

#include <zip.h>

#include <expected>
#include <string>

namespace qm::core {

// libzip reads an archive in small pieces, and a stdio stream adds an lseek
// to every seek even inside its buffer. Takes fd over, also on failure;
// flags as for zip_open. An empty file is no archive.
std::expected<zip_t*, std::string> open_zip_pread(int fd, int flags);

}  // namespace qm::core
