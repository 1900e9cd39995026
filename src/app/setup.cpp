#include "app/setup.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "app/app.h"
#include "app/commands/remote_commands.h"
#include "checkpoint/recovery.h"
#include "core/cli_locate.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/temp_files.h"
#include "history/log_writer.h"
#include "platform/desktop/shell.h"
#include "skills/bundle_sync.h"
#include "update/boot_progress.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Creates the folder with its parents; the failure text when that does not work.
std::optional<std::string> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec) return std::nullopt;
  return fmt::format("创建目录失败（{}）：{}", dir.string(), os_error_text(ec));
}

}  // namespace

void prepare_app_folders() {
  complete_data_root();
  const fs::path root = data_root_or_dot();

  const fs::path folders[] = {
      root,
      app_data_dir(),
      claude_home_dir(),
      claude_home_dir() / "skills",
      workspace_dir(),
      output_dir(),
      root / "webview2",
      logs_dir(),
  };
  for (const auto& dir : folders)
    if (auto err = make_dir(dir)) std::fprintf(stderr, "[paths] %s\n", err->c_str());
  for (const char* bucket : {"active", "archived", "trash"})
    if (auto err = make_dir(bucket_dir(bucket))) std::fprintf(stderr, "[history] %s\n", err->c_str());
}

void setup_app(App& app) {
  if (app.shell && app.shell->has_window(kMainWindow))
    (void)app.shell->set_title(kMainWindow, cli_exe_present() ? "Velmo 原生" : "Velmo Diza");

  prepare_app_folders();
  // Log records that sessions of an earlier run kept beside their logs go in before any session starts.
  write_kept_session_records();
  const fs::path root = data_root_or_dot();
  std::fprintf(stdout, "[paths] 客户端数据根目录：%s\n", root.string().c_str());
  std::fflush(stdout);

  // The phone relay: its state, the listeners of the five session events, the pull and push loops.
  init_relay_state(app);
  start_relay(app);

  // Temporary files that writes killed in an earlier run left in the application's own folders.
  app.tasks.post([] {
    for (const fs::path& dir : {app_data_dir(), checkpoints_dir(), logs_dir()}) (void)sweep_stale_temps(dir);
  });
  // Undos and shell steps that the end of an earlier run cut short, in every session: finished or
  // recorded now, said when their session starts or is resumed (a session that starts first recovers its own).
  app.tasks.post([] {
    for (const std::string& line : recover_all_checkpoints(checkpoints_dir()))
      std::fprintf(stderr, "[session] %s\n", line.c_str());
    std::fflush(stderr);
  });

  // Skills and rules from the maker's service, in the background; nobody waits for it.
  app.tasks.post([&app] { startup_sync(app.service, &app.closing); });

  record_boot_stage("rust_ready");
}

void focus_main_window(App& app) {
  if (app.shell) app.shell->present(kMainWindow);
}

}  // namespace velmo
