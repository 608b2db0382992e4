/*
 * Serves one zip download path over loopback HTTP from a background thread and counts its
 * requests; it also writes zip files with libzip and gives SHA-256 digests as lowercase hex. The
 * body is held in memory or read from a file, and the mode picks the answer: 404, the full body
 * with a length, a body cut off halfway, or chunked pieces. Both constructors fill Impl before
 * start, so the handler only reads body and mode. start registers the route, binds a port the
 * system picks, runs the server on its own thread and returns only once it reports running. The
 * destructor stops the server and then joins that thread.
 */
#include "support/package_server.h"

#include "support/test_support.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <zip.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace qm::test {

namespace fs = std::filesystem;

struct PackageServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<int> hits{0};
  std::string body;
  fs::path body_file;
  Mode mode = Mode::Length;

  // The file's size is read again on each request, so a file that changes between requests changes
  // the length served.
  std::uint64_t size() const { return body_file.empty() ? body.size() : fs::file_size(body_file); }

  // Copies [offset, offset+length) of the body into sink.
  bool send_range(std::uint64_t offset, std::uint64_t length, httplib::DataSink& sink) const {
    if (body_file.empty()) return sink.write(body.data() + offset, length);
    // Each call opens the file anew and reads at most 1 MiB (1 << 20) of the requested length;
    // only the bytes actually read are written.
    std::ifstream in(body_file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> buf(std::min<std::uint64_t>(length, 1 << 20));
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    return sink.write(buf.data(), static_cast<std::size_t>(in.gcount()));
  }

  void start() {
    server.Get("/downloads/Quillmoth-qel-data_x64.zip", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the mode is checked, so 404 answers count as hits too.
      ++hits;
      const std::uint64_t total = size();
      switch (mode) {
        case Mode::NotFound:
          res.status = 404;
          res.set_content("missing", "text/plain");
          return;
        case Mode::Length:
          res.set_content_provider(total, "application/zip",
                                   [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return send_range(offset, length, sink);
                                   });
          return;
        case Mode::CutOff:
          // Announces the full length but serves only the first half; for a total of 1000, any
          // offset from 500 on returns false and ends the response early, so the client gets a
          // short body.
          res.set_content_provider(total, "application/zip",
                                   [this, total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     if (offset >= total / 2) return false;
                                     // The piece is clipped at the halfway point: offset 400 with
                                     // length 300 sends 100 bytes.
                                     return send_range(offset, std::min<std::uint64_t>(length, total / 2 - offset),
                                                       sink);
                                   });
          return;
        case Mode::Chunked:
          // No length is announced; the body goes out in pieces of at most 64 KiB, and done()
          // closes the stream once the offset reaches the total.
          res.set_chunked_content_provider("application/zip",
                                           [this, total](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset >= total) {
                                               sink.done();
                                               return true;
                                             }
                                             return send_range(offset, std::min<std::uint64_t>(64 * 1024, total - offset),
                                                               sink);
                                           });
          return;
      }
    });
    // A result of zero or less means no port could be bound.
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("package server: no port");
    thread = std::thread([this] { server.listen_after_bind(); });
    if (!wait_until([this] { return server.is_running(); })) throw std::runtime_error("package server: not running");
  }
};

PackageServer::PackageServer(std::string body, Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->body = std::move(body);
  impl_->mode = mode;
  impl_->start();
}

PackageServer::PackageServer(fs::path body_file, Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->body_file = std::move(body_file);
  impl_->mode = mode;
  impl_->start();
}

PackageServer::~PackageServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PackageServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int PackageServer::hits() const { return impl_->hits.load(); }

void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    // libzip copies nothing until close, so the buffers must outlive the loop.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    if (!src) throw std::runtime_error("zip_source_buffer failed");
    zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      throw std::runtime_error(std::string("zip_file_add failed: ") + zip_strerror(za));
    }
    // The upper 16 bits of the external attributes carry the Unix mode, with 0100000 marking a
    // regular file, so 0755 becomes 0100755 << 16. A zero unix_mode leaves libzip's default.
    if (e.unix_mode)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (0100000u | e.unix_mode) << 16);
  }
  if (zip_close(za) != 0) {
    // The message is taken before zip_discard frees the archive it comes from.
    std::string text = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close failed: " + text);
  }
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // len comes back as 32 for SHA-256; each byte becomes two hex digits, high nibble first, so 0xab
  // gives "ab".
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += d[out[i] >> 4];
    hex += d[out[i] & 15];
  }
  return hex;
}

}  // namespace qm::test
