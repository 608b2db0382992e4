#include "works/zstd_frames.h"

#include <zstd.h>

#include <memory>

namespace qm::works {

namespace {

// One context per thread, kept between logs.
ZSTD_DCtx* thread_dctx() {
  static thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  return ctx.get();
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
    ret = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
    out.append(chunk.data(), o.pos);
    // All input taken and the output not filled: nothing is held back.
    if (in.pos == in.size && o.pos < o.size) break;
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

}  // namespace qm::works
