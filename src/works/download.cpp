#include "works/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"
#include "core/account_api.h"
#include "core/app.h"
#include "core/app_config.h"
#include "core/crash_point.h"
#include "core/desk.h"
#include "core/file_tree.h"
#include "harness/qel_home.h"
#include "platform/http.h"
#include "works/account_reply.h"
#include "works/reanchor.h"
#include "works/unpack.h"
#include "works/works_zip.h"
#include "works/zip_pack.h"

namespace qm::works {

namespace fs = std::filesystem;
using base::fill;

namespace {


// A file of our own beside the staging path: the transfer runs without the
// desk lock, and only the finished zip is renamed onto the shared name.
std::expected<fs::path, std::string> make_part_file(const fs::path& staging) {
  std::string name = staging.string() + ".part-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fill("暂存作品包失败:{}", base::os_error_text(errno)));
  ::close(fd);
  return fs::path(name);
}

}  // namespace

std::expected<std::uint64_t, std::string> fetch_works_zip(const core::BuildSettings& settings, const std::string& token,
                                                          const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fill("暂存作品包失败:{}", base::os_error_text(errno)));
  platform::HttpRequest req = core::account_request(settings, "works/download");
  req.bearer = token;
  req.total_timeout = std::chrono::seconds(180);
  long status = 0;
  std::uint64_t size = 0;
  std::string refusal;  // the body of a failed reply, for its `error` text
  std::string write_failure;
  req.on_headers = [&](long code, std::optional<std::uint64_t>) { status = code; };
  req.on_chunk = [&](std::string_view chunk) {
    if (status < 200 || status > 299) {
      if (refusal.size() + chunk.size() > core::kMaxJsonReply) return false;
      refusal.append(chunk);
      return true;
    }
    if (auto w = base::write_all(fd, chunk.data(), chunk.size()); !w) {
      write_failure = w.error();
      return false;
    }
    size += chunk.size();
    return true;
  };
  auto reply = core::account_send(settings, req);
  int close_error = ::close(fd) != 0 ? errno : 0;
  if (!reply) {
    const auto& error = reply.error();
    if (is_client_init_failure(error)) return std::unexpected(fill("网络初始化失败:{}", error.text));
    if (!error.status) return std::unexpected(fill("网络问题,没能打开百宝箱,请检查网络后重试({})", error.text));
    if (*error.status == 404) return std::unexpected("百宝箱是空的,还没有宝贝上传过");
    // A failed reply whose body broke off, or ran past the bound, has no readable reason.
    if (*error.status < 200 || *error.status > 299) return std::unexpected(fill("取回宝贝失败:{}", "下载失败,请稍后重试"));
    if (!write_failure.empty()) return std::unexpected(fill("暂存作品包失败:{}", write_failure));
    return std::unexpected(fill("读取作品数据失败:{}", error.text));
  }
  if (reply->status == 404) return std::unexpected("百宝箱是空的,还没有宝贝上传过");
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(fill("取回宝贝失败:{}", reason_or(refusal, "下载失败,请稍后重试")));
  if (close_error != 0) return std::unexpected(fill("暂存作品包失败:{}", base::os_error_text(close_error)));
  return size;
}

std::expected<nlohmann::json, std::string> works_download_blocking(core::App& app) {
  core::AppConfig config = core::config_or_default(app, core::load_config(app));
  if (!core::has_token(config)) return std::unexpected("还没登录,先开工再取宝贝");

  // The body streams into a part file of this call; memory stays flat.
  fs::path staging = works_zip_temp_path(app);
  auto part = QM_TRY(make_part_file(staging));
  std::error_code ec;
  auto fetched = fetch_works_zip(app.settings, config.token, part);
  if (!fetched) {
    fs::remove(part, ec);
    return std::unexpected(fetched.error());
  }
  const std::uint64_t size = *fetched;
  core::crash_point("fetch_downloaded");

  // From here the staging zip and the desk are ours alone.
  std::unique_lock lock(core::desk_lock());
  fs::remove(staging, ec);
  fs::rename(part, staging, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return std::unexpected(fill("暂存作品包失败:{}", base::os_error_text(ec)));
  }

  core::crash_point("fetch_staged");

  auto home = QM_TRY(harness::ensure_qel_home(app));

  // The whole desk goes into the backup, also what an interrupted operation
  // had put away.
  std::expected<void, std::string> outcome = core::gather_desk(home, core::records_folder(app), config);
  // From the backup until the logs are re-anchored the home holds part of a
  // fetch; after a kill the next start gives the home the backed-up desk again.
  fs::path backup;
  if (outcome) {
    auto begun = core::begin_fetch(home, core::records_folder(app), core::unix_seconds_now());
    if (begun) backup = *begun;
    else outcome = std::unexpected(begun.error());
  }
  if (outcome) outcome = unpack_works(staging, home);
  bool restart = false;
  if (outcome) {
    core::crash_point("fetch_unpacked");
    auto rewritten = reanchor_logs(home);
    if (rewritten) restart = *rewritten;
    else outcome = std::unexpected(rewritten.error());
  }
  // A failure is reported with the desk as it stands, as before.
  if (!backup.empty()) core::end_fetch(home, core::records_folder(app), backup);
  if (outcome) core::crash_point("fetch_reanchored");
  fs::remove(staging, ec);
  lock.unlock();
  QM_TRY(std::move(outcome));
  if (restart) restart_after_fetch(app);

  nlohmann::json out = nlohmann::json::object();
  out["ok"] = true;
  out["size"] = size;
  return out;
}

}  // namespace qm::works
