// Compresses the small files of a zip on worker threads, a bounded amount of
// data ahead of the writer, which then copies the finished Deflate streams.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "works/zip_pack.h"

namespace qm::works {

struct DeflateJob {
  const PackItem* item = nullptr;
  bool precompress = false;  // false: the writer reads and compresses the file itself
  bool done = false;
  bool released = false;
  std::string data;  // raw Deflate stream
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::optional<std::string> error;  // the I/O error's text
};

class DeflatePool {
 public:
  explicit DeflatePool(const std::vector<PackItem>& items);
  ~DeflatePool();
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  // Waits until job i is compressed.
  DeflateJob& wait(size_t i);
  // The writer has copied job i; its data is dropped.
  void release(size_t i);

  static constexpr std::uint64_t kPrecompressMax = 8ull << 20;

 private:
  void run();
  std::vector<DeflateJob> jobs_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;     // next job a worker takes
  size_t granted_ = 0;  // jobs are started in index order
  std::uint64_t in_flight_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qm::works
