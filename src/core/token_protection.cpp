// The token at rest: AES-256-GCM under a random per-user key kept in a file
// only the user can read. Stored form: "qmdp1:" + base64(nonce | ciphertext | tag).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "base/os_error.h"
#include "base/try.h"
#include "core/app_config.h"
#include "core/crash_point.h"
#include "core/file_tree.h"

namespace qm::core {

namespace fs = std::filesystem;

namespace {

// A stored value without this prefix is treated as plain text by unprotect_token and given back
// unchanged.
constexpr std::string_view kMarker = "qmdp1:";
constexpr std::size_t kKeySize = 32;
// The blob is nonce, then ciphertext as long as the token, then tag, so every valid blob holds at
// least 12 + 16 = 28 bytes.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Given to GCM as additional data: authenticated but never stored, so a blob made with other
// additional data fails the tag check.
constexpr std::string_view kAad = "com.tesk.qelclient token";
using Key = std::array<unsigned char, kKeySize>;

// Standard padded base64, three bytes to four characters. Example: the single byte 0xFF gives v =
// 0xFF0000, indexes 63 and 48, and so "/w==".
std::string base64_encode(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict reverse of base64_encode: the length must be a multiple of four and '=' is accepted only
// in the last two places of the last group; whitespace, stray padding or any other character gives
// nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Example: "QQ==" gives values 16, 16, 0, 0, so n = 0x410000, and with pad 2 only the byte
      // 0x41 is kept.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Must be taken right after the failing call, before close or unlink can overwrite errno.
std::error_code errno_code() { return {errno, std::system_category()}; }

fs::path key_path(const fs::path& dir) { return dir / "token.key"; }

// Only ENOENT counts as Missing, so only an absent file leads to a new key; any other failure is
// Bad and leaves the file as it is.
enum class KeyRead { Ok, Missing, Bad };

// Succeeds only on a file of exactly 32 bytes; O_NOFOLLOW makes a link at that name fail as Bad.
// On Bad, ec holds the reason and key may be partly filled.
KeyRead read_key(const fs::path& path, Key& key, std::error_code& ec) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    ec = errno_code();
    return errno == ENOENT ? KeyRead::Missing : KeyRead::Bad;
  }
  std::size_t got = 0;
  unsigned char extra;
  for (;;) {
    // After 32 bytes one more byte is asked for: getting it means the file is longer, e.g. a
    // 33-byte file gives got = 33 and Bad.
    ssize_t n = got < kKeySize ? ::read(fd, key.data() + got, kKeySize - got) : ::read(fd, &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = errno_code();
      ::close(fd);
      return KeyRead::Bad;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kKeySize) break;
  }
  ::close(fd);
  if (got != kKeySize) {
    ec = std::make_error_code(std::errc::illegal_byte_sequence);
    return KeyRead::Bad;
  }
  return KeyRead::Ok;
}

std::expected<Key, std::string> key_failure(const fs::path& path, const std::error_code& ec) {
  return std::unexpected("无法创建登录令牌密钥(" + display_path(path) + "):" + base::os_error_text(ec));
}

// The key is written to a private temporary file and linked into place, so
// of two processes making it at once, one key wins and both use it.
std::expected<Key, std::string> load_or_create_key(const fs::path& dir) {
  auto path = key_path(dir);
  std::error_code ec;
  // Errors making the parents are not checked here because the mkdir below then fails and reports;
  // the key folder itself is made 0700.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return key_failure(path, errno_code());

  Key key{};
  // An existing key is reused and a Bad one is never replaced, since a new key would leave every
  // token stored under the old one unreadable.
  switch (read_key(path, key, ec)) {
    case KeyRead::Ok:
      return key;
    case KeyRead::Bad:
      return key_failure(path, ec);
    case KeyRead::Missing:
      break;
  }

  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    return key_failure(path, std::make_error_code(std::errc::io_error));
  }
  unsigned char tag[4] = {};
  RAND_bytes(tag, sizeof tag);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x", tag[0], tag[1], tag[2], tag[3]);
  // The pid and 32 random bits keep the temporary names of concurrent makers apart, and O_EXCL
  // makes a clash fail instead of writing into another's file.
  auto tmp = dir / (".token.key.tmp-" + std::to_string(::getpid()) + "-" + suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return key_failure(path, errno_code());
  // One write call, so a short write counts as failure; its errno is taken before close can change
  // it.
  bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
  std::error_code write_ec = ok ? std::error_code{} : errno_code();
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return key_failure(path, write_ec ? write_ec : errno_code());
  }
  crash_point("replace:token.key");
  // Unlike rename, link never replaces an existing name: if another process linked its key first
  // this fails with EEXIST and that key stays. The temporary name is removed either way.
  int linked = ::link(tmp.c_str(), path.c_str());
  std::error_code link_ec = linked == 0 ? std::error_code{} : errno_code();
  ::unlink(tmp.c_str());
  if (linked != 0 && link_ec != std::errc::file_exists) return key_failure(path, link_ec);
  // The key is read back from its place instead of returning fresh, so a process that lost the
  // race returns the winner's key.
  switch (read_key(path, key, ec)) {
    case KeyRead::Ok:
      return key;
    default:
      return key_failure(path, ec);
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

// An empty token stays empty and needs no key. Otherwise, a 20-byte token gives a 48-byte blob, 64
// base64 characters and 70 in all with the marker.
std::expected<std::string, std::string> protect_token(const fs::path& key_dir, std::string_view token) {
  if (token.empty()) return std::string();
  if (key_dir.empty()) return std::unexpected(std::string("无法确定登录令牌密钥的位置"));
  auto key = QM_TRY(load_or_create_key(key_dir));

  std::string blob(kNonceSize + token.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  auto* cipher = nonce + kNonceSize;
  auto* tag = cipher + token.size();
  const char* failure = "登录令牌加密失败";
  // A fresh random nonce on each call, so protecting one token twice gives two different stored
  // texts.
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::unexpected(std::string(failure));

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Order matters: the cipher is chosen first, the 12-byte IV length set before key and nonce are
  // given, and the additional data passed with a null output before the token.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(token.data()),
                        static_cast<int>(token.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return std::unexpected(std::string(failure));
  }
  return std::string(kMarker) + base64_encode(blob);
}

// No error is returned: each decryption failure gives an empty string. The key is only read here,
// never created.
std::string unprotect_token(const fs::path& key_dir, std::string_view stored) {
  if (!stored.starts_with(kMarker)) return std::string(stored);
  if (key_dir.empty()) return {};
  auto blob = base64_decode(stored.substr(kMarker.size()));
  if (!blob || blob->size() < kNonceSize + kTagSize) return {};
  Key key{};
  std::error_code ec;
  if (read_key(key_path(key_dir), key, ec) != KeyRead::Ok) return {};

  auto* nonce = reinterpret_cast<unsigned char*>(blob->data());
  std::size_t cipher_len = blob->size() - kNonceSize - kTagSize;
  auto* cipher = nonce + kNonceSize;
  auto* tag = cipher + cipher_len;
  std::string plain(cipher_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_len)) != 1) {
    return {};
  }
  total = len;
  // The expected tag must be set before EVP_DecryptFinal_ex, which compares it; a mismatch rejects
  // the whole result.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + total, &len) != 1) {
    return {};  // another user's or machine's key, or a damaged value
  }
  total += len;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

}  // namespace qm::core
