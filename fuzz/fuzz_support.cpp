/*
 * Implements the shared fuzz helpers. fail prints and aborts. scratch makes one mkdtemp folder on
 * first use, fresh_dir wipes and recreates a subfolder of it for each input, and FuzzApp builds an
 * App over folders below a given root. entries_from turns fuzz text into ZipEntry records that
 * stored_zip lays out as an uncompressed archive, and strays walks the tree afterwards to list any
 * path that landed outside a destination.
 */
#include "fuzz_support.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qm::fuzz {

namespace fs = std::filesystem;

// The message goes to stderr before abort, which runs no static destructors, so the scratch folder
// is left behind on this path.
void fail(const std::string& what) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what.c_str());
  std::abort();
}

namespace {

// mkdtemp replaces the trailing XXXXXX of base in place, which is why base must be a writable
// string and path is set only after the call succeeds.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string base = (fs::temp_directory_path() / "qm-fuzz-XXXXXX").string();
    if (!::mkdtemp(base.data())) fail("mkdtemp");
    path = base;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// The static is built on the first call and removed by Scratch's destructor at normal exit;
// removal errors are swallowed there.
const fs::path& scratch() {
  static Scratch s;
  return s.path;
}

fs::path fresh_dir(const std::string& name) {
  fs::path p = scratch() / name;
  std::error_code ec;
  // Removal errors are ignored: create_directories clears ec on success, so only a failure to
  // create the folder reaches fail.
  fs::remove_all(p, ec);
  fs::create_directories(p, ec);
  if (ec) fail("cannot make " + p.string() + ": " + ec.message());
  return p;
}

FuzzApp::FuzzApp(const fs::path& root) {
  platform::Folders f;
  f.config_dir = root / "config";
  f.data_dir = root / "data";
  f.log_dir = root / "state/logs";
  f.resource_dir = root / "resources";
  f.temp_dir = root / "tmp";
  std::error_code ec;
  fs::create_directories(f.resource_dir, ec);
  fs::create_directories(f.temp_dir, ec);
  // Nothing listens on port 9: every account or relay call fails at once.
  core::BuildSettings settings{"http://127.0.0.1:9", "http://127.0.0.1:9/v1", "http://127.0.0.1:9", ""};
  app = std::make_unique<core::App>(shell, std::move(settings), std::move(f));
}

std::vector<ZipEntry> entries_from(std::string_view input) {
  std::vector<ZipEntry> out;
  // At most 64 records are read and any rest is dropped. For "a\tb\nc" the loop yields {a, b} then
  // {c, empty data}, and a single trailing newline adds no record because the loop stops on empty
  // input.
  while (!input.empty() && out.size() < 64) {
    auto nl = input.find('\n');
    std::string_view rec = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    auto tab = rec.find('\t');
    ZipEntry e;
    e.name = std::string(rec.substr(0, tab));
    if (tab != std::string_view::npos) e.data = std::string(rec.substr(tab + 1));
    if (e.name.size() > 1024) e.name.resize(1024);
    out.push_back(std::move(e));
  }
  return out;
}

std::string stored_zip(const std::vector<ZipEntry>& entries) {
  std::string body;
  std::string central;
  for (const ZipEntry& e : entries) {
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // The offset is taken before the local header is written, so the central record can point back
    // at it.
    auto offset = static_cast<std::uint32_t>(body.size());
    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, 0);
    put16(body, 0);  // stored
    put16(body, 0);
    put16(body, 0x21);
    put32(body, crc);
    put32(body, static_cast<std::uint32_t>(e.data.size()));
    put32(body, static_cast<std::uint32_t>(e.data.size()));
    put16(body, static_cast<std::uint16_t>(e.name.size()));
    put16(body, 0);
    body += e.name;
    body += e.data;

    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made on unix
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0100644u << 16);
    put32(central, offset);
    central += e.name;
  }
  // The end record's central-directory offset equals body.size() because the central directory
  // starts right after the last local entry.
  std::string out = body + central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

// Lead bytes C0, C1 and F5 to FF are refused outright. Tracing E2 82 AC: cp starts at 0x2, becomes
// 0x82, then 0x20AC, which passes the range checks, so i advances by 3.
bool valid_utf8(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    auto c = static_cast<unsigned char>(t[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xc2 && c <= 0xdf) { n = 1; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { n = 2; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { n = 3; cp = c & 0x07; }
    else return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= t.size()) return false;
      auto d = static_cast<unsigned char>(t[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Three-byte values below 0x800 and four-byte values below 0x10000 are overlong, and F4 leads
    // can exceed 0x10FFFF. ED A0 80 decodes to 0xD800 and is refused as a surrogate.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> strays(const fs::path& parent, const fs::path& inside, const std::vector<fs::path>& allowed) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(parent, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // inside is neither reported nor entered, but its ancestors still are, so they must be in
    // allowed; allowed matches exact paths only, so an allowed folder's contents are still
    // checked.
    if (p == inside) {
      it.disable_recursion_pending();
      continue;
    }
    bool ok = false;
    for (const auto& a : allowed) ok = ok || p == a;
    if (!ok) out.push_back(p);
  }
  return out;
}

}  // namespace qm::fuzz
