/*
 * Precompresses files of at most 8 MiB on up to eight worker threads, never more than there are
 * such files, while the zip writer takes them in index order through wait and release. Workers
 * claim indices in order and start each job only on its turn, while the data held by running or
 * uncopied streams stays within a 96 MiB budget. release returns a job's bytes to that budget. The
 * destructor stops and joins the workers, and each job points into items, so items must outlive
 * the pool.
 */
#include "works/deflate_pool.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "core/file_tree.h"
#include "platform/tasks.h"

namespace qm::works {

namespace {

constexpr std::uint64_t kBudget = 96ull << 20;


void compress_file(DeflateJob& job) {
  // The walk saw a regular file; what is there now may be a FIFO put in its place.
  auto file = base::open_regular_file(job.item->path);
  if (!file) {
    job.error = file.error();
    return;
  }
  // The descriptor is taken out of its owner, so every return path below closes it itself.
  int fd = file->release();
  // The buffer is sized from the walk and grows in 64 KiB steps if the file grew. It then shrinks
  // to what was read, so size and crc describe exactly the bytes compressed.
  std::string plain(job.item->size, '\0');
  size_t have = 0;
  for (;;) {
    if (have == plain.size()) plain.resize(plain.size() + 65536);
    ssize_t n = ::read(fd, plain.data() + have, plain.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      job.error = base::os_error_text(errno);
      ::close(fd);
      return;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  plain.resize(have);
  job.size = have;
  job.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(plain.data()), plain.size()));
  z_stream z{};
  // Window bits -15 give a raw Deflate stream with no zlib header or trailer, which is what a zip
  // entry holds. The level is 6 and the memory level 8.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    job.error = "deflate: out of memory";
    return;
  }
  // deflateBound leaves room for the whole output, so a single Z_FINISH call is expected to reach
  // Z_STREAM_END.
  job.data.resize(deflateBound(&z, plain.size()));
  z.next_in = reinterpret_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(job.data.data());
  z.avail_out = static_cast<uInt>(job.data.size());
  int rc = deflate(&z, Z_FINISH);
  job.data.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) job.error = "deflate failed";
}

}  // namespace

DeflatePool::DeflatePool(const std::vector<PackItem>& items) {
  jobs_.resize(items.size());
  size_t small = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    jobs_[i].item = &items[i];
    jobs_[i].precompress = items[i].size <= kPrecompressMax;
    small += jobs_[i].precompress;
  }
  // hardware_concurrency may report 0, hence the lower bound of 1.
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  n = static_cast<unsigned>(std::min<size_t>(n, small));
  for (unsigned t = 0; t < n; ++t) workers_.emplace_back([this] { run(); });
}

DeflatePool::~DeflatePool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

void DeflatePool::run() {
  for (;;) {
    size_t i;
    {
      std::unique_lock lock(mu_);
      if (stop_ || next_ >= jobs_.size()) return;
      i = next_++;
      // Started in index order, within the budget, so the job the writer waits
      // for always gets going.
      cv_.wait(lock, [&] {
        // For example, with 8 MiB jobs twelve fit the 96 MiB budget, and the thirteenth waits for
        // a release. A job larger than the remaining budget still starts once nothing is in
        // flight.
        return stop_ || (granted_ == i && (in_flight_ == 0 || in_flight_ + jobs_[i].item->size <= kBudget));
      });
      if (stop_) return;
      ++granted_;
      if (jobs_[i].precompress) in_flight_ += jobs_[i].item->size;
    }
    cv_.notify_all();
    if (jobs_[i].precompress) {
      // A job that throws (out of memory) fails that entry, not the process.
      try {
        compress_file(jobs_[i]);
      } catch (...) {
        jobs_[i].data = {};
        jobs_[i].error = "deflate failed: " + platform::failure_text(std::current_exception());
      }
    }
    {
      std::lock_guard lock(mu_);
      jobs_[i].done = true;
    }
    cv_.notify_all();
  }
}

DeflateJob& DeflatePool::wait(size_t i) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return jobs_[i].done; });
  return jobs_[i];
}

void DeflatePool::release(size_t i) {
  {
    std::lock_guard lock(mu_);
    DeflateJob& j = jobs_[i];
    // Releasing a job the writer compresses itself, or releasing a job a second time, changes
    // nothing.
    if (!j.precompress || j.released) return;
    j.released = true;
    in_flight_ -= std::min(in_flight_, j.item->size);
    std::string().swap(j.data);
  }
  cv_.notify_all();
}

}  // namespace qm::works
