/*
 * Publishes one workspace folder to the web. works_publish_blocking checks the login, the folder
 * name, its index.html and the title, then derives a URL slug. It packs the folder into an
 * in-memory zip through a per-process temp file and POSTs it, with the title and slug as
 * percent-encoded query values. Only a 2xx reply whose JSON object carries a non-empty url
 * succeeds.
 */
#include "works/publish.h"

#include <unistd.h>

#include <mutex>

#include "base/bounded_json.h"
#include "base/fd_io.h"
#include "base/text.h"
#include "base/try.h"
#include "core/account_api.h"
#include "core/app.h"
#include "core/app_config.h"
#include "harness/qel_home.h"
#include "platform/http.h"
#include "works/account_reply.h"
#include "works/zip_pack.h"

namespace qm::works {

namespace fs = std::filesystem;
using base::fill;

std::string slug_chars(std::string_view text) {
  std::string out;
  // Works per decoded code point, so a multi-byte character becomes a single '-': "Ab é" gives
  // "Ab--".
  for (char32_t c : base::utf8_to_u32(text)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '-';
  }
  return out;
}

std::string make_slug(std::string_view folder_name) {
  std::string chars = slug_chars(base::lower_unicode(folder_name));
  std::string out;
  size_t i = 0;
  // Splits on '-' and joins the non-empty pieces: "My Game!" is lowered, becomes "my-game-" in
  // slug_chars, then "my-game" here.
  while (i < chars.size()) {
    size_t j = chars.find('-', i);
    if (j == std::string::npos) j = chars.size();
    if (j > i) {
      if (!out.empty()) out += '-';
      out.append(chars, i, j - i);
    }
    i = j + 1;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space (0x20) becomes "%20", and each byte of a multi-byte
      // UTF-8 character gets its own triple.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {

// Two publishes of this process would share the one zip name.
std::mutex& publish_zip_lock() {
  static std::mutex mu;
  return mu;
}

std::expected<std::string, std::string> pack_publish_zip(core::App& app, const fs::path& work) {
  std::lock_guard lock(publish_zip_lock());
  fs::path base = app.folders.temp_dir.empty() ? platform::temp_dir() : app.folders.temp_dir;
  // The name depends only on the process id, which is why the lock is held for the whole pack.
  fs::path zip = base / ("quillmoth-publish-" + std::to_string(::getpid()) + ".zip");
  std::error_code ec;
  // A zip left at this name is removed before packing.
  fs::remove(zip, ec);
  std::vector<PackItem> items;
  walk_tree(work, "", true, items);
  QM_TRY(write_zip(zip, items, "创建发布包失败:{}"));
  auto bytes = base::read_regular_file(zip, kMaxPackedZip);
  if (!bytes) return std::unexpected(fill("读取发布包失败:{}", bytes.error()));
  fs::remove(zip, ec);
  return bytes;
}

}  // namespace

std::expected<nlohmann::json, std::string> works_publish_blocking(core::App& app, const std::string& dir_in,
                                                                  const std::string& title_in) {
  core::AppConfig config = core::config_or_default(app, core::load_config(app));
  if (!core::has_token(config)) return std::unexpected("还没登录,先开工再发布作品");
  std::string dir = base::trim_unicode(dir_in);
  // Only a single name inside the workspace is accepted; separators and the dot entries would let
  // the path leave it.
  if (dir.empty() || dir.find('/') != std::string::npos || dir.find('\\') != std::string::npos || dir == "." ||
      dir == "..")
    return std::unexpected("作品目录名不合法");
  auto home = QM_TRY(harness::ensure_qel_home(app));
  fs::path work = home / "workspace" / dir;
  std::error_code ec;
  if (!fs::is_directory(work, ec)) return std::unexpected(fill("找不到作品目录:{}", dir));
  if (!fs::is_regular_file(work / "index.html", ec))
    return std::unexpected("作品目录里缺少 index.html(入口文件),发布不了");
  std::string title = base::trim_unicode(title_in);
  if (title.empty()) return std::unexpected("给作品起个名字吧");
  std::string slug = make_slug(dir);
  // A name made only of non-ASCII characters or punctuation gives an empty slug.
  if (slug.empty()) return std::unexpected("作品目录名得包含字母或数字才能生成网址");

  auto bytes = QM_TRY(pack_publish_zip(app, work));

  platform::HttpRequest req = core::account_request(
      app.settings, "works/publish?title=" + percent_encode(title) + "&slug=" + percent_encode(slug));
  req.method = "POST";
  req.bearer = config.token;
  req.headers.emplace_back("Content-Type", "application/zip");
  req.body = std::move(bytes);
  // A total limit of 180 seconds covers sending the zip and receiving the reply.
  req.total_timeout = std::chrono::seconds(180);
  auto reply = core::account_send(app.settings, req);
  if (!reply) {
    const auto& error = reply.error();
    if (is_client_init_failure(error)) return std::unexpected(fill("网络初始化失败:{}", error.text));
    // No status means the request never got an answer, so it is reported as a network problem.
    if (!error.status) return std::unexpected(fill("网络问题,作品没能发布,请检查网络后重试({})", error.text));
    // The status came; only the body is missing.
    if (*error.status < 200 || *error.status > 299)
      return std::unexpected(fill("发布作品失败:{}", "发布失败,请稍后重试"));
    // A 2xx status whose body could not be read still fails, because the url is needed.
    return std::unexpected(fill("服务响应异常:{}", error.text));
  }
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(fill("发布作品失败:{}", reason_or(reply->body, "发布失败,请稍后重试")));
  auto parsed = base::parse_bounded_json(reply->body);
  if (!parsed) return std::unexpected(fill("服务响应异常:{}", parsed.error()));
  const nlohmann::json& doc = *parsed;
  std::string url;
  if (doc.is_object()) {
    auto it = doc.find("url");
    if (it != doc.end() && it->is_string()) url = it->get<std::string>();
  }
  // A 2xx reply without a string url is still an error, so the caller never gets an ok without an
  // address.
  if (url.empty()) return std::unexpected("发布成功但没返回网址,请联系老师");
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = true;
  out["slug"] = slug;
  out["title"] = title;
  out["url"] = url;
  return out;
}

}  // namespace qm::works
