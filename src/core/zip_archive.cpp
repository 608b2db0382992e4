/*
 * Opens a zip archive from a file descriptor through a libzip function source that reads with
 * pread through its own buffer. open_zip_pread puts a PreadArchive on the heap, wraps it in a
 * source and hands that to zip_open_from_source. From then on libzip drives the object through
 * call, which forwards each command to command, until ZIP_SOURCE_FREE makes it delete itself and
 * close the descriptor. The read position lives in pos_, since pread never moves the descriptor's
 * own offset.
 */
#include "core/zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace qm::core {

namespace {

// The source behind open_zip_pread; frees itself when libzip is done with it.
class PreadArchive {
 public:
  explicit PreadArchive(int fd) : fd_(fd) { zip_error_init(&error_); }
  ~PreadArchive() {
    ::close(fd_);
    zip_error_fini(&error_);
  }

  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<PreadArchive*>(self)->command(data, len, cmd);
  }

 private:
  // Keeps the libzip code together with the current errno, so ZIP_SOURCE_ERROR can report both.
  zip_int64_t fail(int code) {
    zip_error_set(&error_, code, errno);
    return -1;
  }

  // libzip may ask for the size before it opens the source, and asks again
  // for every entry: one fstat serves them all.
  bool look() {
    if (looked_) return true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    size_ = static_cast<zip_uint64_t>(st.st_size);
    mtime_ = st.st_mtime;
    looked_ = true;
    return true;
  }

  zip_int64_t read(char* out, zip_uint64_t len) {
    zip_uint64_t done = 0;
    while (done < len && pos_ < size_) {
      // The window from held_at_ to held_at_ + held_ is refilled only when pos_ leaves it.
      // Example: reading a 3 MiB archive from 0 fills its first 1 MiB, later reads below 1 MiB
      // copy from memory, and a seek to 2 MiB refills from there.
      if (pos_ < held_at_ || pos_ >= held_at_ + held_) {
        // Up to 1 MiB, made at the first read: a small archive pays for no more.
        if (buffer_.empty()) buffer_.resize(static_cast<std::size_t>(std::min<zip_uint64_t>(size_, 1 << 20)));
        ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(pos_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ZIP_ER_READ);
        // A file shorter on disk than size_ ends the read early with the bytes copied so far.
        if (n == 0) break;
        held_at_ = pos_;
        held_ = static_cast<zip_uint64_t>(n);
      }
      // Copies what is still wanted or what the window holds past pos_, whichever is less.
      zip_uint64_t take = std::min(len - done, held_at_ + held_ - pos_);
      std::memcpy(out + done, buffer_.data() + (pos_ - held_at_), take);
      done += take;
      pos_ += take;
    }
    return static_cast<zip_int64_t>(done);
  }

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pos_ = 0;
        return look() ? 0 : fail(ZIP_ER_READ);
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        // The buffer libzip passes must fit a whole zip_stat_t.
        if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL);
        if (!look()) return fail(ZIP_ER_READ);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->mtime = mtime_;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SEEK: {
        // The helper checks the requested offset against size_ and fills error_ itself, so -1 is
        // returned without fail.
        zip_int64_t to = zip_source_seek_compute_offset(pos_, size_, data, len, &error_);
        if (to < 0) return -1;
        pos_ = static_cast<zip_uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is no archive, as with libzip's own file sources
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  zip_error_t error_;
  zip_uint64_t size_ = 0, pos_ = 0, held_at_ = 0, held_ = 0;
  time_t mtime_ = 0;
  bool looked_ = false;
};

}  // namespace

// The descriptor passes to the source here: the destructor closes it both when the source cannot
// be made and when zip_source_free drops the source after a failed open.
std::expected<zip_t*, std::string> open_zip_pread(int fd, int flags) {
  zip_error_t error;
  zip_error_init(&error);
  auto* archive = new PreadArchive(fd);
  zip_source_t* src = zip_source_function_create(PreadArchive::call, archive, &error);
  if (!src) {
    delete archive;
  } else if (zip_t* za = zip_open_from_source(src, flags, &error)) {
    zip_error_fini(&error);
    return za;
  } else {
    zip_source_free(src);
  }
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return std::unexpected(text);
}


}  // namespace qm::core
