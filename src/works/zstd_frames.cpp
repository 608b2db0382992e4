#include "works/zstd_frames.h"

#include <zstd.h>

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fd_io.h"
#include "base/os_error.h"

namespace qm::works {

namespace {

// One context per thread, kept between logs.
ZSTD_DCtx* thread_dctx() {
  static thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  static thread_local bool bounded = ctx && !ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog));
  return bounded ? ctx.get() : nullptr;
}

ZSTD_CCtx* thread_cctx() {
  static thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  return ctx.get();
}

}  // namespace

std::expected<std::string, std::string> zstd_decode_all(std::string_view compressed) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) return std::unexpected("zstd: out of memory");
  // One frame that declares its size: decoded in one call.
  unsigned long long one = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (one < (1ull << 31) && one <= compressed.size() * 1024ull + (1u << 20) &&
      ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()) == compressed.size()) {
    std::string out(static_cast<size_t>(one), '\0');
    size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), compressed.data(), compressed.size());
    if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
  }
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  std::string out;
  // The first frame's declared size, when present, sizes the buffer.
  unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (declared < (1ull << 31)) out.reserve(static_cast<size_t>(declared) + 4096);
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  size_t ret = 1;
  for (;;) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const size_t taken = in.pos;
    ret = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
    out.append(chunk.data(), o.pos);
    // With all input taken the decoder may still hold the end of a frame (a
    // frame of unknown size ends one call later, though the output was not
    // filled): it is done when the frame ends or a call brings nothing.
    if (in.pos == in.size && (ret == 0 || (o.pos == 0 && in.pos == taken))) break;
  }
  if (ret != 0) return std::unexpected("zstd: truncated frame");
  return out;
}

std::expected<std::string, std::string> zstd_encode_frame(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  ZSTD_CCtx* cctx = thread_cctx();
  if (!cctx) return std::unexpected("zstd: out of memory");
  size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), plain.data(), plain.size(), 0);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

PlainReader::PlainReader(int fd, bool compressed) : fd_(fd), compressed_(compressed) {
  if (!compressed) return;
  dctx_ = thread_dctx();
  if (dctx_) ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  // Kept with the thread, so that no log pays for fresh pages.
  static thread_local std::string in(ZSTD_DStreamInSize(), '\0');
  in_ = &in;
}

PlainReader::~PlainReader() = default;

std::expected<std::size_t, std::string> PlainReader::read_some(std::string& out, std::size_t max) {
  const std::size_t start = out.size();
  out.resize(start + max);
  auto done = [&](std::size_t n) -> std::expected<std::size_t, std::string> {
    out.resize(start + n);
    return n;
  };
  if (!compressed_) {  // plain: straight from the file
    for (;;) {
      ssize_t n = ::read(fd_, out.data() + start, max);
      if (n >= 0) return done(static_cast<std::size_t>(n));
      if (errno != EINTR) {
        out.resize(start);
        return std::unexpected(base::os_error_text(errno));
      }
    }
  }
  if (!dctx_) {
    out.resize(start);
    return std::unexpected("zstd: out of memory");
  }
  ZSTD_outBuffer o{out.data() + start, max, 0};
  while (o.pos == 0) {
    if (in_buf_.pos == in_buf_.size && !eof_) {
      ssize_t n = ::read(fd_, in_->data(), in_->size());
      if (n < 0) {
        if (errno == EINTR) continue;
        out.resize(start);
        return std::unexpected(base::os_error_text(errno));
      }
      if (n == 0) eof_ = true;
      in_buf_ = {in_->data(), static_cast<std::size_t>(n), 0};
    }
    const bool drained = in_buf_.pos == in_buf_.size && eof_;
    if (drained && last_ == 0) break;
    std::size_t ret = ZSTD_decompressStream(dctx_, &o, &in_buf_);
    if (ZSTD_isError(ret)) {
      out.resize(start);
      return std::unexpected(std::string(ZSTD_getErrorName(ret)));
    }
    last_ = ret;
    // Nothing more to come out of an input that has ended: a cut frame.
    if (drained && o.pos == 0 && last_ != 0) {
      out.resize(start);
      return std::unexpected("zstd: truncated frame");
    }
  }
  return done(o.pos);
}

// The output buffer stays with the thread, so no log pays for fresh pages.
static std::string& thread_out() {
  static thread_local std::string out(ZSTD_CStreamOutSize(), '\0');
  return out;
}

FrameWriter::FrameWriter(int fd) : fd_(fd), out_(thread_out()) {
  cctx_ = thread_cctx();
  if (cctx_) {
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 0);
  }
}

FrameWriter::~FrameWriter() {
  if (cctx_) ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only);
}

std::expected<void, std::string> FrameWriter::pump(std::string_view plain, ZSTD_EndDirective mode) {
  if (!cctx_) return std::unexpected("zstd: out of memory");
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{out_.data(), out_.size(), 0};
    std::size_t left = ZSTD_compressStream2(cctx_, &o, &in, mode);
    if (ZSTD_isError(left)) return std::unexpected(std::string(ZSTD_getErrorName(left)));
    if (o.pos > 0) {
      if (auto w = base::write_all(fd_, out_.data(), o.pos); !w) return w;
    }
    if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return {};
  }
}

std::expected<void, std::string> FrameWriter::add(std::string_view plain) { return pump(plain, ZSTD_e_continue); }

std::expected<void, std::string> FrameWriter::finish(std::string_view last) { return pump(last, ZSTD_e_end); }

}  // namespace qm::works
