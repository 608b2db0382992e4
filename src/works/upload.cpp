/*
 * Packs the desk into a zip held in memory, posts it to the account service, reports the size of
 * the stored works and words the success message. upload_works needs a token and the home folder.
 * It then calls pack_desk_bytes, which gathers and packs the desk under the desk lock and deletes
 * the temporary zip. Only after that does upload_works_bytes send the bytes, holding no lock.
 * crash_point calls mark each stage in between.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/bounded_json.h"
#include "base/fd_io.h"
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
#include "works/works_zip.h"
#include "works/zip_pack.h"

namespace qm::works {

namespace fs = std::filesystem;
using base::fill;

std::expected<std::uint64_t, std::string> upload_works_bytes(const core::BuildSettings& settings,
                                                             const std::string& token, const std::string& bytes) {
  platform::HttpRequest req = core::account_request(settings, "works/upload");
  req.method = "POST";
  req.bearer = token;
  req.headers.emplace_back("Content-Type", "application/zip");
  req.body = bytes;
  req.total_timeout = std::chrono::seconds(180);
  // A 2xx answer means the works are stored; its body is not read.
  req.wants_body = [](long status) { return status < 200 || status > 299; };
  auto reply = core::account_send(settings, req);
  if (!reply) {
    if (is_client_init_failure(reply.error())) return std::unexpected(fill("网络初始化失败:{}", reply.error().text));
    const auto status = reply.error().status;
    // A missing status means no answer arrived at all, so the message points to the network.
    if (!status) return std::unexpected(fill("网络问题,宝贝没能放进百宝箱,请检查网络后重试({})", reply.error().text));
    // A refusal whose body broke off has no readable reason.
    return std::unexpected(fill("放进百宝箱失败:{}", "上传失败,请稍后重试"));
  }
  // The reported size is the length of the zip that was sent, not a figure from the server.
  if (reply->status >= 200 && reply->status <= 299) return bytes.size();
  return std::unexpected(fill("放进百宝箱失败:{}", reason_or(reply->body, "上传失败,请稍后重试")));
}

std::expected<std::string, std::string> pack_desk_bytes(core::App& app, const fs::path& home,
                                                        const core::AppConfig& config, bool remove_on_pack_failure) {
  // The lock stays held through gathering, packing and reading back, so the desk cannot change in
  // between.
  std::lock_guard lock(core::desk_lock());
  QM_TRY(core::gather_desk(home, core::records_folder(app), config));
  fs::path zip = works_zip_temp_path(app);
  std::error_code ec;
  // Any zip left from an earlier run is removed before packing, so pack_works starts from nothing.
  fs::remove(zip, ec);
  if (auto packed = pack_works(home, zip); !packed) {
    if (remove_on_pack_failure) fs::remove(zip, ec);
    return std::unexpected(packed.error());
  }
  core::crash_point("zip_packed");
  // The read is capped at kMaxPackedZip, and the zip is removed below whether or not the read
  // succeeds.
  auto bytes = base::read_regular_file(zip, kMaxPackedZip);
  fs::remove(zip, ec);
  if (!bytes) return std::unexpected(fill("读取作品包失败:{}", bytes.error()));
  return bytes;
}

std::expected<std::uint64_t, std::string> upload_works(core::App& app) {
  core::AppConfig config = core::config_or_default(app, core::load_config(app));
  if (!core::has_token(config)) return std::unexpected("还没登录,先开工再收宝贝");
  auto home = QM_TRY(harness::ensure_qel_home(app));
  // The zip is read back into memory under the desk lock, so the request
  // below holds no lock and no file.
  auto bytes = QM_TRY(pack_desk_bytes(app, home, config, true));
  core::crash_point("upload_packed");
  auto sent = upload_works_bytes(app.settings, config.token, bytes);
  core::crash_point("upload_sent");
  return sent;
}

std::expected<nlohmann::json, std::string> works_meta_blocking(core::App& app) {
  core::AppConfig config = core::config_or_default(app, core::load_config(app));
  nlohmann::json out = nlohmann::json::object();
  std::uint64_t size = 0;
  // Without a token no request is made, and the result is has_works false with size 0. Network
  // failures other than client setup also leave size 0 rather than an error.
  if (core::has_token(config)) {
    platform::HttpRequest req = core::account_request(app.settings, "works/meta");
    req.bearer = config.token;
    req.total_timeout = std::chrono::seconds(15);
    auto reply = core::account_send(app.settings, req);
    if (!reply && is_client_init_failure(reply.error()))
      return std::unexpected(fill("网络初始化失败:{}", reply.error().text));
    if (reply) {
      // The status is not looked at: a body with a size is believed.
      auto parsed = base::parse_bounded_json(reply->body);
      const nlohmann::json doc = parsed ? std::move(*parsed) : nlohmann::json();
      if (doc.is_object()) {
        auto it = doc.find("size");
        // An unsigned size, or a signed one that is not negative, is accepted. Negative,
        // fractional or text sizes leave 0, so {"size": 2048} gives has_works true and size 2048.
        if (it != doc.end() && it->is_number_unsigned()) size = it->get<std::uint64_t>();
        else if (it != doc.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
          size = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
  }
  out["has_works"] = size != 0;
  out["size"] = size;
  return out;
}

std::string uploaded_message(std::uint64_t bytes) {
  // Rounds down with a floor of 1: 500 bytes shows 1 KB, 2047 shows 1 KB and 2048 shows 2 KB.
  std::uint64_t kb = bytes / 1024;
  if (kb == 0) kb = 1;
  return fill("宝贝已放进百宝箱!({} KB)", std::to_string(kb));
}

}  // namespace qm::works
