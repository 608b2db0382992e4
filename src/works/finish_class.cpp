#include "works/finish_class.h"

#include <cstdio>
#include <mutex>

#include "base/try.h"
#include "core/app.h"
#include "core/app_config.h"
#include "core/crash_point.h"
#include "core/desk.h"
#include "harness/process.h"
#include "harness/qel_home.h"
#include "works/works_zip.h"

namespace qm::works {

namespace fs = std::filesystem;

std::expected<void, std::string> run_finish_class(core::App& app) {
  core::AppConfig config = core::config_or_default(app, core::load_config(app));
  if (!core::has_token(config)) return std::unexpected("还没登录,不用收工");
  auto home = QM_TRY(harness::ensure_qel_home(app));

  // One desk operation from the packing to the archive: no login or fetch may
  // change the desk between the copy that is uploaded and the one archived.
  // A finish that was interrupted after its archive finds the desk there:
  // packing gathers it back first, so a retry never sends an emptier zip.
  std::lock_guard lock(core::desk_lock());
  auto bytes = QM_TRY(pack_desk_bytes(app, home, config, false));
  core::crash_point("finish_packed");
  QM_TRY(upload_works_bytes(app.settings, config.token, bytes));
  core::crash_point("finish_uploaded");

  harness::kill_child(app);
  harness::remove_modlens_config();
  if (app.shell.window_exists("qel")) app.shell.hide_window("qel");
  core::crash_point("finish_stopped");

  fs::path archive = home / "archived" / (config.child_id ? std::to_string(*config.child_id) : std::string("_unknown"));
  QM_TRY(core::archive_desk(home, archive));
  core::crash_point("finish_archived");

  core::AppConfig after = core::config_or_default(app, core::load_config(app));
  after.token.clear();
  after.child_id.reset();
  after.name.reset();
  QM_TRY(core::save_config(app, after));
  core::crash_point("finish_saved");

  app.state.set_status(core::RunStatus::idle());
  std::fputs("收工完成:宝贝已进百宝箱,台面已归档\n", stderr);
  std::fflush(stderr);
  return {};
}

}  // namespace qm::works
