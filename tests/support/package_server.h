// A loopback stand-in of the package download host, and a zip writer for
// building packages and bundles in tests and benchmarks.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

// Serves GET /downloads/Quillmoth-qel-data_x64.zip from 127.0.0.1.
class PackageServer {
 public:
  enum class Mode {
    Length,    // Content-Length declared
    Chunked,   // no declared length
    NotFound,  // 404
    CutOff,    // full length declared, half sent, connection closed
  };
  // The body is read from file (streamed, never held whole) when body_file is set.
  PackageServer(std::string body, Mode mode);
  explicit PackageServer(std::filesystem::path body_file, Mode mode = Mode::Length);
  ~PackageServer();
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  int hits() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ZipEntry {
  std::string name;     // a name ending in "/" is a folder
  std::string content;  // files only
  unsigned unix_mode = 0;  // when set, stored as the entry's Unix mode
};

// Writes a zip (deflated entries) with the names exactly as given.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// SHA-256 of a byte string, lower-case hex.
std::string sha256_hex(const std::string& bytes);

}  // namespace qm::test
