/*
 * Writes a zip archive with libzip from walked PackItems, making one function source per entry and
 * then closing the archive. Items up to DeflatePool::kPrecompressMax take their Deflate data, CRC
 * and sizes from the pool, and libzip copies that data unchanged. Larger items are read from disk
 * and compressed by libzip at level 6. No file data is read until zip_close, so a source that
 * fails records its entry and text in a shared CopyFailure, and write_zip reports that instead of
 * libzip's own text. An empty item list ends with a hand-written end record.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/os_error.h"
#include "base/text.h"
#include "core/crash_point.h"
#include "core/file_tree.h"
#include "works/deflate_pool.h"
#include "works/zip_pack.h"

namespace qm::works {

namespace fs = std::filesystem;
using base::fill;

// Example: a size of 4,294,000,000 adds (262,084+1)*5+64 = 1,310,489 to reach 4,295,310,489, which
// is above 4,294,967,295. So a file about 1 MB short of 4 GiB is already refused.
bool too_large_for_zip32(std::uint64_t size) {
  // The writer reserves room for Deflate's worst case; beyond 4 GiB it would
  // have to mark the entry as ZIP64.
  std::uint64_t worst = size + (size / 16384 + 1) * 5 + 64;
  return worst > 0xFFFFFFFFull;
}

namespace {

// Filled with the entry name and then the reason.
constexpr const char* kPackEntry = "打包失败({}):{}";
// Filled with the reason alone, for failures that belong to no entry.
constexpr const char* kPackFinish = "打包收尾失败:{}";

// The first failure while the writer copied file data, with its entry.
struct CopyFailure {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> first;
  // Only the first failure is kept and later ones are dropped. The same mutex is taken again when
  // write_zip reads first after zip_close.
  void record(const std::string& entry, std::string text) {
    std::lock_guard lock(mu);
    if (!first) first.emplace(entry, std::move(text));
  }
};

// A file read from disk only while the writer copies it, so that no more
// than one file is open at a time.
struct FileSource {
  // Points into the caller's items vector, which has to outlive zip_close because that is when the
  // callbacks run.
  const PackItem* item;
  CopyFailure* failure;
  int fd = -1;
  // Answers libzip's ZIP_SOURCE_ERROR query after a callback returns -1.
  zip_error_t error;
  // Set when the data comes compressed from the pool.
  DeflatePool* pool = nullptr;
  // The item's position in items, which is also its job index in the pool, since the pool is built
  // from the same vector.
  size_t index = 0;
  // Read offset into the job's compressed data.
  size_t pos = 0;
};

// Handles OPEN, READ, CLOSE and STAT for pooled items. The -2 return is not a libzip value; it
// sends the command on to the shared switch in file_source_cb.
zip_int64_t precompressed_cb(FileSource* s, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // Blocks until the pool has finished compressing this item.
      DeflateJob& job = s->pool->wait(s->index);
      if (job.error) {
        s->failure->record(s->item->name, *job.error);
        zip_error_set(&s->error, ZIP_ER_READ, 0);
        return -1;
      }
      s->pos = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      DeflateJob& job = s->pool->wait(s->index);
      // Example: with 10,000 compressed bytes and len 4096, the reads return 4096, 4096 and 1808,
      // then 0, which ends the entry.
      size_t n = std::min<size_t>(len, job.data.size() - s->pos);
      std::memcpy(data, job.data.data() + s->pos, n);
      s->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      // Gives the job's memory back once libzip has copied it.
      s->pool->release(s->index);
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (!st) return -1;
      DeflateJob& job = s->pool->wait(s->index);
      zip_stat_init(st);
      if (job.error) {
        // On a failed job only the plain size is reported; OPEN then fails and records the job's
        // text.
        st->valid = ZIP_STAT_SIZE;
        st->size = s->item->size;
        return sizeof(zip_stat_t);
      }
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
      st->size = job.size;
      st->comp_size = job.data.size();
      st->crc = job.crc;
      st->comp_method = ZIP_CM_DEFLATE;
      return sizeof(zip_stat_t);
    }
    default:
      return -2;  // handled by the common part
  }
}

// FileSource is owned by the source from the moment it is created; FREE deletes it.
zip_int64_t file_source_cb(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(userdata);
  if (s->pool) {
    zip_int64_t r = precompressed_cb(s, data, len, cmd);
    if (r != -2) return r;
  }
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
    {
      // The walk saw a regular file; what is there now may be a FIFO put in its place.
      auto file = base::open_regular_file(s->item->path);
      if (!file) {
        // The recorded text is what users see; libzip only learns that the open failed.
        s->failure->record(s->item->name, file.error());
        zip_error_set(&s->error, ZIP_ER_OPEN, 0);
        return -1;
      }
      // Takes the descriptor out of its owner so that CLOSE or FREE closes it.
      s->fd = file->release();
    }
#ifdef POSIX_FADV_SEQUENTIAL
      ::posix_fadvise(s->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
      return 0;
    case ZIP_SOURCE_READ: {
      for (;;) {
        ssize_t n = ::read(s->fd, data, len);
        // A return of 0 at end of file ends the entry's data.
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        int e = errno;
        s->failure->record(s->item->name, base::os_error_text(e));
        zip_error_set(&s->error, ZIP_ER_READ, e);
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE;
      st->size = s->item->size;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      if (s->fd >= 0) ::close(s->fd);
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Tells libzip which commands this source answers; anything else reaches the default case.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string zip_error_text(zip_error_t* e) { return zip_error_strerror(e); }

// The end record alone: an archive without entries.
std::expected<void, std::string> write_empty_archive(const fs::path& zip_path) {
  static const unsigned char kEnd[22] = {'P', 'K', 5, 6};
  int fd = ::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fill(kPackFinish, base::os_error_text(errno)));
  ssize_t n = ::write(fd, kEnd, sizeof kEnd);
  int e = errno;
  ::close(fd);
  // A short write without an error number is reported as EIO.
  if (n != static_cast<ssize_t>(sizeof kEnd))
    return std::unexpected(fill(kPackFinish, base::os_error_text(n < 0 ? e : EIO)));
  return {};
}

}  // namespace

std::expected<void, std::string> write_zip(const fs::path& zip_path, const std::vector<PackItem>& items,
                                           std::string_view create_text) {
  // Creating the file first means a folder that cannot take it is reported with create_text and
  // the OS reason.
  int fd = ::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fill(create_text, base::os_error_text(errno)));
  ::close(fd);

  int zerr = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = fill(create_text, zip_error_text(&e));
    zip_error_fini(&e);
    return std::unexpected(text);
  }
  CopyFailure failure;
  // Built from the same vector, so job k belongs to items[k].
  DeflatePool pool(items);
  for (size_t k = 0; k < items.size(); ++k) {
    const PackItem& item = items[k];
    // Discarding leaves the archive unwritten.
    auto fail = [&](std::string text) {
      zip_discard(za);
      return std::unexpected(fill(kPackEntry, item.name, text));
    };
    if (too_large_for_zip32(item.size)) return fail("Entry too large for an archive without ZIP64 (4 GiB or more)");
    auto* fs_src = new FileSource{&item, &failure};
    // Larger items keep pool null and are read from disk during zip_close.
    if (item.size <= DeflatePool::kPrecompressMax) {
      fs_src->pool = &pool;
      fs_src->index = k;
    }
    zip_error_init(&fs_src->error);
    zip_error_t serr;
    zip_error_init(&serr);
    zip_source_t* src = zip_source_function_create(file_source_cb, fs_src, &serr);
    // No source owns fs_src yet, so it is freed here. After zip_file_add fails, zip_source_free
    // sends FREE, which deletes it instead.
    if (!src) {
      std::string text = zip_error_text(&serr);
      zip_error_fini(&serr);
      zip_error_fini(&fs_src->error);
      delete fs_src;
      return fail(text);
    }
    zip_error_fini(&serr);
    zip_int64_t idx = zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      std::string text = zip_strerror(za);
      zip_source_free(src);
      return fail(text);
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // Data from the pool is Deflate already and is copied as it is.
    if ((!fs_src->pool && zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) < 0) || zip_file_set_dostime(za, i, 0, 0x0021, 0) < 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) < 0) {
      return fail(zip_strerror(za));
    }
  }
  if (core::points_armed()) {
    // Called while libzip writes its temporary beside zip_path.
    zip_register_progress_callback_with_state(
        za, 0.5, [](zip_t*, double, void*) { core::crash_point("zip_progress"); }, nullptr, nullptr);
  }
  // Every source is opened and read inside this call, so per-file failures surface here.
  if (zip_close(za) < 0) {
    std::string text = zip_strerror(za);
    zip_discard(za);
    std::lock_guard lock(failure.mu);
    // The recorded entry and OS text are more telling than libzip's text, so they win.
    if (failure.first) return std::unexpected(fill(kPackEntry, failure.first->first, failure.first->second));
    return std::unexpected(fill(kPackFinish, text));
  }
  // Reached only after zip_close succeeded with no entries.
  if (items.empty()) return write_empty_archive(zip_path);
  return {};
}

}  // namespace qm::works
