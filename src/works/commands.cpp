/*
 * Adapts the works operations to the command Result shape. Most calls forward a blocking helper's
 * result; finish_class answers null, works_upload answers {"ok":true,"size":n}, and has_local_work
 * answers a JSON boolean. notify_works_uploaded is the tray path: it has no page reply, so it
 * reports through an event instead.
 */
#include "works/commands.h"

#include "base/try.h"
#include "core/app.h"
#include "works/download.h"
#include "works/finish_class.h"
#include "works/local_work.h"
#include "works/publish.h"
#include "works/works_zip.h"
#include "works/zip_pack.h"

namespace qm::works {

Result finish_class(core::App& app) {
  QM_TRY(run_finish_class(app));
  return Json(nullptr);
}

Result works_upload(core::App& app) {
  auto n = QM_TRY(upload_works(app));
  Json out = Json::object();
  out["ok"] = true;
  out["size"] = n;
  return out;
}

Result works_download(core::App& app) { return works_download_blocking(app); }

Result works_meta(core::App& app) { return works_meta_blocking(app); }

Result has_local_work(core::App& app) {
  auto any = QM_TRY(has_local_work_blocking(app));
  return Json(any);
}

Result workspace_dirs(core::App& app) { return workspace_dirs_blocking(app); }

Result works_publish(core::App& app, const std::string& dir, const std::string& title) {
  return works_publish_blocking(app, dir, title);
}

void notify_works_uploaded(core::App& app) {
  // A std::exception from the upload becomes the error text, so the main window is still shown and
  // the event is still built.
  std::expected<std::uint64_t, std::string> result = [&]() -> std::expected<std::uint64_t, std::string> {
    try {
      return upload_works(app);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }();
  core::show_main_window(app);
  platform::OrderedJson payload = platform::OrderedJson::object();
  payload["msg"] = result ? uploaded_message(*result) : result.error();
  payload["ok"] = result.has_value();
  // The event goes out only while window main exists.
  if (app.shell.window_exists("main")) app.shell.emit("works-uploaded", payload);
}

}  // namespace qm::works
