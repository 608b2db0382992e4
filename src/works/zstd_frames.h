// zstd for the compressed session logs.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qm::works {

// Frames needing a larger window than this are refused, so that no log can
// make the decoder allocate more (level 19 of the command line tool stays
// below it).
inline constexpr int kMaxWindowLog = 23;

// Decodes every concatenated frame (skippable frames ignored).
std::expected<std::string, std::string> zstd_decode_all(std::string_view compressed);
// One frame at level 0, the library's default level.
std::expected<std::string, std::string> zstd_encode_frame(std::string_view plain);

// The plain content of a log, read from a descriptor piece by piece; a
// compressed log is decoded as it is read, frame after frame. Its decoder
// and input buffer stay with the thread: one reader at a time per thread.
class PlainReader {
 public:
  PlainReader(int fd, bool compressed);
  ~PlainReader();
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;

  // Appends at most max plain bytes to out: how many, 0 at the end of the
  // content, or why it cannot be read or decoded.
  std::expected<std::size_t, std::string> read_some(std::string& out, std::size_t max);

 private:
  int fd_;
  bool compressed_;
  ZSTD_DCtx* dctx_ = nullptr;
  std::string* in_ = nullptr;
  ZSTD_inBuffer in_buf_{nullptr, 0, 0};
  bool eof_ = false;
  std::size_t last_ = 0;  // the decoder's last hint: 0 once a frame is whole
};

// One zstd frame at level 0, written to a descriptor as the plain bytes come.
class FrameWriter {
 public:
  explicit FrameWriter(int fd);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  std::expected<void, std::string> add(std::string_view plain);
  // Ends the frame, with last as its final piece. A frame given whole here
  // records its size and is encoded with the settings for that size.
  std::expected<void, std::string> finish(std::string_view last = {});

 private:
  std::expected<void, std::string> pump(std::string_view plain, ZSTD_EndDirective mode);
  int fd_;
  ZSTD_CCtx* cctx_ = nullptr;
  std::string& out_;
};

}  // namespace qm::works
