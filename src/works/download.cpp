#include "works/download.h"

#include <chrono>
#include <fstream>
#include <mutex>

#include "core/account_api.h"
#include "core/app.h"
#include "core/app_config.h"
#include "core/desk.h"
#include "core/file_tree.h"
#include "harness/qel_home.h"
#include "platform/http.h"
#include "works/account_reply.h"
#include "works/reanchor.h"
#include "works/works_zip.h"
#include "works/zip_pack.h"

namespace qm::works {

namespace fs = std::filesystem;

namespace {

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::expected<void, std::string> write_staging(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(core::io_error_text(std::error_code(errno ? errno : EACCES, std::generic_category())));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return std::unexpected(core::io_error_text(std::error_code(errno ? errno : EIO, std::generic_category())));
  return {};
}

}  // namespace

std::expected<nlohmann::json, std::string> works_download_blocking(core::App& app) {
  core::AppConfig config = core::config_or_default(app, core::load_config(app));
  if (core::trim_unicode(config.token).empty()) return std::unexpected("还没登录,先开工再取宝贝");

  platform::HttpRequest req;
  req.method = "GET";
  req.url = core::account_url(app.settings, "works/download");
  req.bearer = config.token;
  req.total_timeout = std::chrono::seconds(180);
  long seen_status = 0;
  req.on_headers = [&](long status, std::optional<std::uint64_t>) { seen_status = status; };
  auto reply = platform::http_send(req);
  if (!reply) {
    if (is_client_init_failure(reply.error())) return std::unexpected(fill("网络初始化失败:{}", reply.error().text));
    if (seen_status == 0) return std::unexpected(fill("网络问题,没能打开百宝箱,请检查网络后重试({})", reply.error().text));
    // The reply had begun; its body broke off.
    if (seen_status == 404) return std::unexpected("百宝箱是空的,还没有宝贝上传过");
    if (seen_status < 200 || seen_status > 299)
      return std::unexpected(fill("取回宝贝失败:{}", "下载失败,请稍后重试"));
    return std::unexpected(fill("读取作品数据失败:{}", reply.error().text));
  }
  if (reply->status == 404) return std::unexpected("百宝箱是空的,还没有宝贝上传过");
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(fill("取回宝贝失败:{}", reason_or(reply->body, "下载失败,请稍后重试")));
  const std::uint64_t size = reply->body.size();

  // From here the staging zip and the desk are ours alone.
  std::unique_lock lock(core::desk_lock());
  fs::path staging = works_zip_temp_path(app);
  std::error_code ec;
  fs::remove(staging, ec);
  if (auto w = write_staging(staging, reply->body); !w) return std::unexpected(fill("暂存作品包失败:{}", w.error()));
  reply->body.clear();
  reply->body.shrink_to_fit();

  auto home = harness::ensure_qel_home(app);
  if (!home) return std::unexpected(home.error());

  std::expected<void, std::string> outcome =
      core::archive_desk(*home, core::backup_archive_path(*home, unix_seconds_now()));
  if (outcome) outcome = unpack_works(staging, *home);
  bool restart = false;
  if (outcome) {
    auto rewritten = reanchor_logs(*home);
    if (rewritten) restart = *rewritten;
    else outcome = std::unexpected(rewritten.error());
  }
  fs::remove(staging, ec);
  lock.unlock();
  if (!outcome) return std::unexpected(outcome.error());
  if (restart) restart_after_fetch(app);

  nlohmann::json out = nlohmann::json::object();
  out["ok"] = true;
  out["size"] = size;
  return out;
}

}  // namespace qm::works
