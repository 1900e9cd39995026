/*
 * Starts the window application and stays in the shell's run() until the window is gone. The order
 * matters: the single-instance decision comes first, then the web view folder and its lock, the
 * App, the hooks, the built-in configuration, and last the shell that uses them all. Process and
 * App hang on static pointers that are never freed, so hooks and background work can still reach
 * them while the program is ending.
 */
#include "app/run_app.h"

#include <cstdio>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "app/app.h"
#include "app/commands/update_launch_commands.h"
#include "app/dispatch.h"
#include "app/page_serving.h"
#include "app/preview_serving.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "app/webview_guard.h"
#include "core/data_root.h"
#include "platform/desktop/big_stack.h"
#include "platform/desktop/profile_lock.h"
#include "platform/desktop/single_instance.h"
#include "update/boot_progress.h"
#include "webassets/app_config.h"

namespace velmo {

namespace {

// Kept for the life of the process.
struct Process {
  std::unique_ptr<desktop::SingleInstance> instance;
  // Held here rather than in a local, so the web view folder stays locked after the block that
  // took the lock.
  desktop::ProfileLock profile_lock;
  std::unique_ptr<desktop::DesktopApp> shell;
};

}  // namespace

int run_app() { return run_app_with(RunAppParts{}); }

int run_app_with(const RunAppParts& parts) {
  record_boot_stage("boot_started");
  choose_data_root();

  // The single-instance decision comes before anything touches the web view's folder, so a later
  // start never disturbs the running one's web view.
  static Process* process = new Process();
  auto instance = desktop::SingleInstance::acquire(kAppIdentifier);
  // A secondary start, or one whose running instance does not respond, ends with 0. Any other
  // failure carries on with process->instance empty, which is why it is tested before listen()
  // below.
  if (instance) {
    if ((*instance)->role() == desktop::SingleInstance::Role::secondary) return 0;
    process->instance = std::move(*instance);
  } else if (instance.error() == desktop::kInstanceUnanswered) {
    std::fputs("[app] 另一个 Velmo 正在运行，但没有回应；这次不再打开窗口\n", stderr);
    return 0;
  } else {
    std::fprintf(stderr, "[app] 单实例检查没做成（%s），照常启动\n", instance.error().c_str());
  }

  // Stays empty when there is no data root, the folder cannot be prepared or its lock is not
  // obtained; the application starts in each of these cases.
  std::optional<std::filesystem::path> webview_dir;
  if (auto root = data_root()) {
    webview_dir = prepare_webview_folder(*root / "webview2");
    if (webview_dir) {
      auto lock = desktop::hold_profile_lock(*webview_dir);
      if (lock) {
        process->profile_lock = std::move(*lock);
      } else {
        std::fprintf(stderr, "[paths] %s 这次用不了，WebKit 缓存改用系统默认位置（会占一点主目录空间）\n",
                     webview_dir->string().c_str());
        webview_dir.reset();
      }
    }
  }

  static App* app = new App(task_pool());  // the managed state: one per process, never destroyed
  app->service = service_base_url();
  app->update_pubkey = std::string(built_in_update_pubkey());

  // Listening begins before the shell exists. A later start that arrives before app->shell is set
  // finds it null and brings nothing to the front; afterwards the focus request is posted to the
  // shell's queue.
  if (process->instance) process->instance->listen([] {
    if (app->shell) app->shell->post([] { focus_main_window(*app); });
  });

  desktop::DesktopHooks hooks;
  hooks.setup = [](desktop::Shell&) { setup_app(*app); };
  hooks.window_event = [](desktop::Shell&, std::string_view label, desktop::WindowEvent event) {
    handle_exit_event(*app, label, event);
  };
  hooks.command = [](desktop::CommandCall call) { return dispatch_invoke(invocation_from_call(std::move(call), *app)); };

  // Two layers: the optional is empty until the thread has stored a result, and the expected
  // inside holds either the context or the failure text.
  std::optional<std::expected<AppContext, std::string>> context;
  // The builder gets a thread with 8 * 1024 * 1024 = 8,388,608 bytes of stack. Its exceptions
  // become text on that thread: a throw whose what() is "x" ends below as exit code 101 with "x"
  // on stderr.
  auto started = desktop::run_on_thread_with_stack(kConfigThreadStack, [&] {
    try {
      context = parts.build_context();
    } catch (const std::exception& e) {
      context = std::unexpected(std::string(e.what()));
    } catch (...) {
      context = std::unexpected(std::string("unknown failure"));
    }
  });
  if (!started) {
    // The thread's own fatal text: it could not be started or joined.
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return kExitConfigFailed;
  }
  if (!context || !*context) {
    std::fprintf(stderr, "内置应用配置生成失败：%s\n", context ? (*context).error().c_str() : "");
    return kExitConfigFailed;
  }

  desktop::DesktopConfig config = desktop_config_from(**context);
  config.webview_data_dir = webview_dir;
  config.preview = preview_scheme_handler(*app);
  config.updater_check = updater_check_facility(*app);

  auto built = parts.build_app(std::move(config), std::move(hooks));
  if (!built) {
    parts.message_box("Velmo 启动失败",
                      fmt::format("Velmo 启动失败，没能打开窗口。\n\n把这张截图发给老师。\n\n（技术细节）{}", built.error()));
    return kExitBuildFailed;
  }
  process->shell = std::move(*built);
  // Both must be set before run(), since setup_app and the posted focus request look at
  // app->shell, and events reach the page only once the hub has a shell. Process keeps the
  // ownership; App and the hub hold plain pointers.
  app->shell = process->shell.get();
  app->events.attach(app->shell);
  const int code = process->shell->run();
  // Runs after the main loop has ended, so waiting up to 3000 ms for sessions does not freeze an
  // open window.
  finish_session_logs();
  process->instance.reset();  // stop answering later starts and remove the socket
  return code;
}

}  // namespace velmo
