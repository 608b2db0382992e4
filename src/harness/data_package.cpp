// Locating the runtime data folder and installing the package into it.
#include "base/console.h"
#include "base/fd_io.h"
#include "core/account_api.h"
#include "harness/data_package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"
#include "core/app.h"
#include "core/file_tree.h"
#include "platform/folders.h"
#include "platform/http.h"

namespace qm::harness {

namespace fs = std::filesystem;
using base::print_line;

namespace {

constexpr const char* kPackagePath = "/downloads/Quillmoth-qel-data_x64.zip";
constexpr const char* kProgressEvent = "qel-download-progress";
constexpr const char* kBadPackage = "数据包内容异常(bin.ts 缺失),请重新下载";

void emit_progress(core::App& app, unsigned percent, const char* stage) {
  // A lost progress event never ends the download.
  try {
    platform::OrderedJson payload = platform::OrderedJson::object();
    payload["percent"] = percent;
    payload["stage"] = stage;
    app.shell.emit(kProgressEvent, payload);
  } catch (...) {
  }
}


void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::expected<void, std::string> check_package_url(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::unexpected("下载地址无效:" + url);
  const std::string scheme = base::lower_ascii(url.substr(0, scheme_end));
  if (scheme == "https") return {};
  if (scheme == "http") {
    std::string_view rest = std::string_view(url).substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host = rest;
    if (host.starts_with('[')) {
      host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    // Plain http is accepted only towards this machine.
    if (core::is_loopback_host(host)) return {};
  }
  return std::unexpected("下载地址必须使用 HTTPS:" + url);
}

std::string to_hex(const unsigned char* bytes, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

// The archive being received: buffered writes to one file, hashed on the way
// when the build names the package's digest.
class ArchiveSink {
 public:
  ArchiveSink(const ArchiveSink&) = delete;
  ArchiveSink& operator=(const ArchiveSink&) = delete;
  explicit ArchiveSink(bool hash) {
    buffer_.reserve(kBufferSize);
    if (hash) {
      md_.reset(EVP_MD_CTX_new());
      if (md_ && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) md_.reset();
    }
  }
  ~ArchiveSink() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, std::string> open(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::unexpected(base::os_error_text(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }

  std::expected<void, std::string> append(std::string_view chunk) {
    if (md_) EVP_DigestUpdate(md_.get(), chunk.data(), chunk.size());
    if (buffer_.size() + chunk.size() > kBufferSize) {
      QM_TRY(flush());
    }
    if (chunk.size() >= kBufferSize) return base::write_all(fd_, chunk.data(), chunk.size());
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    return {};
  }

  std::expected<void, std::string> close() {
    QM_TRY(flush());
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(base::os_error_text(errno));
    return {};
  }

  std::string digest_hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!md_ || EVP_DigestFinal_ex(md_.get(), out, &len) != 1) return {};
    return to_hex(out, len);
  }

 private:
  static constexpr std::size_t kBufferSize = 1 << 20;
  struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };

  std::expected<void, std::string> flush() {
    auto r = base::write_all(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return r;
  }

  int fd_ = -1;
  std::vector<char> buffer_;
  std::unique_ptr<EVP_MD_CTX, MdFree> md_;
};

fs::path parent_or_current(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::optional<unsigned> DownloadProgressGate::add(std::size_t n) {
  done_ += n;
  if (total_ == 0) return std::nullopt;
  double share = static_cast<double>(done_) / static_cast<double>(total_) * 100.0;
  share = std::clamp(share, 0.0, 255.0);
  auto whole = static_cast<unsigned>(share);
  if (whole < next_) return std::nullopt;
  next_ = std::min(whole + 2, 255u);
  return std::min(whole, 99u);
}

bool has_qel_entry(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / kQelEntryScript, ec);
}

std::string package_url(const core::App& app) { return app.settings.download_host + kPackagePath; }

std::expected<fs::path, std::string> find_qel_data_dir(const core::App& app) {
  if (auto base = platform::env("QEL_DEV_BASE"); base && !base->empty()) return fs::path(*base);

  // Linux homes for the machine-wide and the per-user data folders are both
  // the client's XDG data folder.
  const fs::path& data = app.folders.data_dir;
  std::vector<fs::path> candidates;
  auto add = [&](fs::path p) {
    if (std::ranges::find(candidates, p) == candidates.end()) candidates.push_back(std::move(p));
  };
  if (!data.empty()) {
    add(data / "QEL Client" / "qel-data");
    add(data / "qel-data");
  }
  if (app.folders.resource_dir.empty()) return std::unexpected(std::string("无法确定程序资源目录"));
  add(app.folders.resource_dir / "qel-data");

  for (const auto& c : candidates) {
    if (has_qel_entry(c)) return c;
  }
  if (!data.empty()) return data / "QEL Client" / "qel-data";
  return fs::path("qel-data");
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Earlier builds named the temporary archive after the process id, and an
// interrupted run leaves its extraction folder: both stay for good unless
// removed. The single instance keeps another client from using them now.
void remove_earlier_leftovers(const fs::path& parent, std::string_view own_pid) {
  constexpr std::string_view kOldArchive = "quillmoth-qel-data.download-";
  constexpr std::string_view kExtract = "quillmoth-qel-data.extract-";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    const std::string name = e.path().filename().string();
    std::string_view n = name;
    if (n.starts_with(kOldArchive) && n.ends_with(".zip")) {
      n.remove_prefix(kOldArchive.size());
      n.remove_suffix(4);
      if (all_digits(n)) stale.push_back(e.path());
    } else if (n.starts_with(kExtract)) {
      n.remove_prefix(kExtract.size());
      if (all_digits(n) && n != own_pid) stale.push_back(e.path());
    }
  }
  for (const auto& p : stale) remove_quietly(p);
}

// Fetch: the package into the archive at `archive`, through the sink (which
// hashes it on the way), with download progress events. A refusal, a cut
// transfer or a write failure gives its error; the archive is closed after.
std::expected<void, std::string> fetch_package(core::App& app, const std::string& url, const fs::path& archive,
                                               ArchiveSink& sink) {
  std::optional<long> status;
  std::optional<std::string> io_failure;
  std::optional<DownloadProgressGate> gate;

  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.connect_timeout = std::chrono::seconds(15);
  req.on_headers = [&](long code, std::optional<std::uint64_t> length) {
    status = code;
    if (code < 200 || code > 299) return;
    gate.emplace(length.value_or(0));
    if (auto opened = sink.open(archive); !opened) io_failure = opened.error();
  };
  req.on_chunk = [&](std::string_view chunk) {
    if (!status || *status < 200 || *status > 299 || io_failure || !sink.is_open()) return false;
    if (auto w = sink.append(chunk); !w) {
      io_failure = w.error();
      return false;
    }
    if (auto percent = gate->add(chunk.size())) emit_progress(app, *percent, "download");
    return true;
  };

  auto sent = platform::http_send(req);
  if (!status) {
    if (!sent) return std::unexpected("下载失败(网络):" + sent.error().text);
    status = sent->status;
  }
  if (*status < 200 || *status > 299) {
    return std::unexpected("下载失败(HTTP " + platform::status_with_reason(*status) + "):请稍后重试");
  }
  if (io_failure) return std::unexpected(*io_failure);
  if (!sent) return std::unexpected("下载中断:" + sent.error().text);
  if (!sink.is_open()) {
    // A 2xx reply whose headers never reached us: open the archive now so an
    // empty body still yields an (empty, invalid) archive.
    QM_TRY(sink.open(archive));
  }
  return sink.close();
}

// Verify: the received bytes against the digest the build names, if it names
// one. A mismatch removes the archive.
std::expected<void, std::string> verify_package(ArchiveSink& sink, const std::string& expected_sha,
                                                const fs::path& archive) {
  if (expected_sha.empty() || sink.digest_hex() == expected_sha) return {};
  remove_quietly(archive);
  return std::unexpected(std::string("数据包校验失败(SHA-256 不符),请重新下载"));
}

// Deploy: the archive unpacked into `extract_dir`, the folder holding the
// entry script (the top or one of the two known subfolders) renamed onto the
// target, then the archive and what is left of the extraction removed.
std::expected<void, std::string> deploy_package(const fs::path& archive, const fs::path& extract_dir,
                                                const fs::path& target) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(extract_dir, ec))) {
    fs::remove_all(extract_dir, ec);
    if (ec) return std::unexpected(base::os_error_text(ec));
  }
  QM_TRY(extract_zip(archive, extract_dir));

  std::optional<fs::path> root;
  for (const fs::path& candidate : {extract_dir, extract_dir / "qel-data", extract_dir / "qelmora"}) {
    if (has_qel_entry(candidate)) {
      root = candidate;
      break;
    }
  }
  if (!root) {
    remove_quietly(extract_dir);
    remove_quietly(archive);
    return std::unexpected(std::string(kBadPackage));
  }

  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove_all(target, ec);
    if (ec) return std::unexpected(base::os_error_text(ec));
  }
  fs::rename(*root, target, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));

  remove_quietly(extract_dir);
  remove_quietly(archive);
  return {};
}

}  // namespace

std::expected<platform::OrderedJson, std::string> download_qel_data(core::App& app) {
  auto found = QM_TRY(find_qel_data_dir(app));
  const fs::path target = found;

  if (has_qel_entry(target)) {
    emit_progress(app, 100, "done");
    return platform::OrderedJson(nullptr);
  }

  const fs::path parent = parent_or_current(target);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));

  const std::string url = package_url(app);
  QM_TRY(check_package_url(url));

  const std::string pid = std::to_string(::getpid());
  remove_earlier_leftovers(parent, pid);
  // One fixed name: a cut download of an earlier run is truncated here
  // instead of staying beside the target for good.
  const fs::path archive = parent / "quillmoth-qel-data.download.zip";
  const std::string expected_sha = base::lower_ascii(app.settings.package_sha256);

  ArchiveSink sink(!expected_sha.empty());
  QM_TRY(fetch_package(app, url, archive, sink));
  QM_TRY(verify_package(sink, expected_sha, archive));
  emit_progress(app, 99, "extract");
  QM_TRY(deploy_package(archive, parent / ("quillmoth-qel-data.extract-" + pid), target));

  emit_progress(app, 100, "done");
  print_line("运行数据包已部署到 " + core::display_path(target));
  return platform::OrderedJson(nullptr);
}

}  // namespace qm::harness
