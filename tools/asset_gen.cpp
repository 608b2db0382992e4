// Page build: ui/ -> dist/ (the script and style sheet joined and named by a
// content hash) -> a C++ file with every dist file as one Brotli stream and a
// perfect-hash table over their keys.
//
//   qm_asset_gen --ui DIR --dist DIR --out FILE --relay-base URL --key-prefix TEXT
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../src/app/asset_table_data.h"

namespace fs = std::filesystem;

namespace {

template <typename T>
using Result = std::expected<T, std::string>;

struct Options {
  fs::path ui, dist, out;
  std::string relay_base, key_prefix;
};

Result<Options> parse_args(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return std::unexpected("missing value after " + flag);
    values[flag] = argv[++i];
  }
  for (const char* required : {"--ui", "--dist", "--out", "--relay-base", "--key-prefix"}) {
    if (!values.contains(required)) return std::unexpected(std::string("missing ") + required);
  }
  o.ui = values["--ui"];
  o.dist = values["--dist"];
  o.out = values["--out"];
  o.relay_base = values["--relay-base"];
  o.key_prefix = values["--key-prefix"];
  return o;
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return buffer.str();
}

// Written beside the target and renamed over it, so a failed run leaves no half file.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected("cannot rename " + tmp.string() + ": " + ec.message());
  return {};
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Eight letters and digits of the content's digest, as in "index-DnZw3Fda.js".
std::string content_tag(std::string_view content) {
  std::string tag;
  for (char c : base64(sha256(content))) {
    if (std::isalnum(static_cast<unsigned char>(c))) tag += c;
    if (tag.size() == 8) break;
  }
  return tag;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Inside a double-quoted script string literal.
std::string js_string_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

bool skipped_name(const std::string& name) {
  return name.empty() || name[0] == '.' || name == "node_modules" || name.starts_with("README") ||
         name.ends_with(".tmp") || name == "Thumbs.db";
}

Result<std::vector<std::string>> bundle_list(const fs::path& assets) {
  auto text = read_file(assets / "bundle.txt");
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> files;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.find("..") != std::string::npos || line[0] == '/') return std::unexpected("bad bundle entry " + line);
    files.push_back(line);
  }
  return files;
}

struct Page {
  std::string script, style;
};

Result<Page> join_sources(const Options& o) {
  const fs::path assets = o.ui / "assets";
  auto files = bundle_list(assets);
  if (!files) return std::unexpected(files.error());
  Page page;
  for (const auto& name : *files) {
    auto text = read_file(assets / name);
    if (!text) return std::unexpected(text.error());
    if (!name.ends_with(".js") && !name.ends_with(".css")) return std::unexpected("not a script or style: " + name);
    std::string& target = name.ends_with(".js") ? page.script : page.style;
    target += *text;
    if (!target.ends_with('\n')) target += '\n';
  }
  if (page.script.empty() || page.style.empty()) return std::unexpected("bundle.txt names no script or no style");
  replace_all(page.script, "__QM_RELAY_BASE__", js_string_escape(o.relay_base));
  replace_all(page.script, "__QM_KEY_PREFIX__", js_string_escape(o.key_prefix));
  return page;
}

Result<void> replace_once(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    return std::unexpected("index.html must name " + std::string(from) + " exactly once");
  }
  text.replace(at, from.size(), to);
  return {};
}

// Writes dist/ afresh: the document, its two assets, and every other ui/ file as it is.
Result<void> build_dist(const Options& o) {
  auto page = join_sources(o);
  if (!page) return std::unexpected(page.error());
  auto index = read_file(o.ui / "index.html");
  if (!index) return std::unexpected(index.error());
  const std::string script_path = "/assets/index-" + content_tag(page->script) + ".js";
  const std::string style_path = "/assets/index-" + content_tag(page->style) + ".css";
  if (auto r = replace_once(*index, "\"/assets/index.js\"", "\"" + script_path + "\""); !r) return r;
  if (auto r = replace_once(*index, "\"/assets/index.css\"", "\"" + style_path + "\""); !r) return r;
  replace_all(*index, "__QM_RELAY_BASE__", html_escape(o.relay_base));
  replace_all(*index, "__QM_KEY_PREFIX__", html_escape(o.key_prefix));

  std::error_code ec;
  fs::remove_all(o.dist, ec);
  if (ec) return std::unexpected("cannot clear " + o.dist.string() + ": " + ec.message());
  if (auto r = write_file(o.dist / "index.html", *index); !r) return r;
  if (auto r = write_file(o.dist / script_path.substr(1), page->script); !r) return r;
  if (auto r = write_file(o.dist / style_path.substr(1), page->style); !r) return r;

  for (auto it = fs::recursive_directory_iterator(o.ui, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(o.ui);
    const std::string name = it->path().filename().string();
    const bool top = it.depth() == 0;
    if (skipped_name(name) || (top && (name == "assets" || name == "index.html"))) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    if (auto r = write_file(o.dist / rel, *bytes); !r) return r;
  }
  if (ec) return std::unexpected("cannot list " + o.ui.string() + ": " + ec.message());
  return {};
}

struct DistFile {
  std::string key, bytes, compressed;
};

Result<std::vector<DistFile>> read_dist(const fs::path& dist) {
  std::vector<DistFile> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (skipped_name(it->path().filename().string())) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    files.push_back({"/" + it->path().lexically_relative(dist).generic_string(), std::move(*bytes), {}});
  }
  if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
  std::ranges::sort(files, {}, &DistFile::key);
  for (auto& f : files) {
    std::size_t size = BrotliEncoderMaxCompressedSize(f.bytes.size());
    if (size == 0) size = f.bytes.size() + 1024;
    f.compressed.resize(size);
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, f.bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(f.bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(f.compressed.data()))) {
      return std::unexpected("brotli failed on " + f.key);
    }
    f.compressed.resize(size);
  }
  return files;
}

struct Slots {
  std::uint64_t seed = 0;
  std::vector<std::int32_t> slots;
};

Result<Slots> perfect_hash(const std::vector<DistFile>& files) {
  std::size_t size = 8;
  while (size < 2 * files.size()) size *= 2;
  for (;; size *= 2) {
    for (std::uint64_t seed = 0; seed < 100000; ++seed) {
      Slots s{seed, std::vector<std::int32_t>(size, -1)};
      bool clash = false;
      for (std::size_t i = 0; i < files.size() && !clash; ++i) {
        auto& slot = s.slots[qm::app::detail::asset_key_hash(files[i].key, seed) & (size - 1)];
        clash = slot != -1;
        slot = static_cast<std::int32_t>(i);
      }
      if (!clash) return s;
    }
    if (size > (1u << 20)) return std::unexpected("no perfect hash found");
  }
}

std::string cpp_literal(std::string_view bytes) {
  std::string out = "\n    \"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 40 == 0) out += "\"\n    \"";
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  return out + "\"";
}

std::string generate_table(const std::vector<DistFile>& files, const Slots& slots) {
  std::ostringstream o;
  o << "// Generated by qm_asset_gen from the page build; do not edit.\n"
    << "#include \"app/asset_table_data.h\"\n\n"
    << "namespace qm::app::detail {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    o << "// " << files[i].key << ": " << files[i].bytes.size() << " bytes, " << files[i].compressed.size()
      << " compressed\n"
      << "constexpr char kData" << i << "[] =" << cpp_literal(files[i].compressed) << ";\n\n";
  }
  o << "constexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    o << "    {std::string_view(\"" << files[i].key << "\"), std::string_view(kData" << i << ", "
      << files[i].compressed.size() << ")},\n";
  }
  o << "};\n\nconstexpr std::int32_t kSlots[] = {";
  for (std::size_t i = 0; i < slots.slots.size(); ++i) o << (i ? ", " : "") << slots.slots[i];
  o << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  std::size_t scripts = 0;
  for (const auto& f : files) {
    if (!f.key.ends_with(".js")) continue;
    o << "    \"'sha256-" << base64(sha256(f.bytes)) << "'\",\n";
    ++scripts;
  }
  if (scripts == 0) o << "    \"\",\n";  // keeps the array valid; the span below is empty then
  o << "};\n\n}  // namespace\n\n"
    << "constinit const AssetTable kAssetTable{\n"
    << "    std::span<const AssetEntry>(kEntries), std::span<const std::int32_t>(kSlots), " << slots.seed
    << "ull,\n    std::span<const std::string_view>(kScriptHashes, " << scripts << ")};\n\n"
    << "}  // namespace qm::app::detail\n";
  return o.str();
}

Result<void> run(const Options& o) {
  std::error_code ec;
  const fs::path ui = fs::weakly_canonical(o.ui, ec);
  const fs::path dist = fs::weakly_canonical(o.dist, ec);
  const auto outside = [](const fs::path& a, const fs::path& b) { return a.lexically_relative(b).native().starts_with(".."); };
  if (ec || dist == dist.root_path() || !outside(ui, dist) || !outside(dist, ui)) {
    return std::unexpected("the dist and ui folders must lie apart");
  }
  if (auto r = build_dist(o); !r) return r;
  auto files = read_dist(o.dist);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) return std::unexpected("nothing to embed");
  auto slots = perfect_hash(*files);
  if (!slots) return std::unexpected(slots.error());
  return write_file(o.out, generate_table(*files, *slots));
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr, "qm_asset_gen: %s\n", options.error().c_str());
    return 2;
  }
  if (auto r = run(*options); !r) {
    std::fprintf(stderr, "qm_asset_gen: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
