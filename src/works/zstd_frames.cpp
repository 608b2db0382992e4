#include "works/zstd_frames.h"

#include <zstd.h>

#include <memory>

namespace qm::works {

std::expected<std::string, std::string> zstd_decode_all(std::string_view compressed) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return std::unexpected("zstd: out of memory");
  std::string out;
  // Sizes declared in the frame headers size the buffer when present.
  unsigned long long declared = ZSTD_decompressBound(compressed.data(), compressed.size());
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared < (1ull << 31)) out.reserve(static_cast<size_t>(declared));
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  size_t ret = 1;
  for (;;) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    ret = ZSTD_decompressStream(dctx.get(), &o, &in);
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
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 0);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace qm::works
