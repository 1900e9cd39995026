/*
 * Serves voice input, diagnostics and file preview by calling their subsystems and turning each
 * outcome into JSON or an error text. Starting the voice server answers with its port, so it has
 * to finish first; stopping it leaves the waiting to the task pool. Actions without a result of
 * their own answer null.
 */
#include "app/commands/diag_commands.h"

#include <exception>
#include <functional>
#include <fmt/format.h>

#include "app/app.h"
#include "core/service_endpoint.h"
#include "diag/report.h"
#include "diag/snapshot.h"
#include "platform/process_info.h"
#include "preview/paths.h"
#include "voice/server.h"

namespace velmo {

namespace {

// A folder set on the application wins; otherwise the executable's own folder is used, so
// C:\velmo\velmo.exe gives C:\velmo. If that path cannot be found either, the voice server is
// started with no folder given.
std::optional<std::filesystem::path> resource_folder(const App& app) {
  if (app.resource_dir) return app.resource_dir;
  auto exe = platform::current_exe_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

}  // namespace

std::expected<Json, std::string> asr_start_command(App& app) {
  // A throw during the start becomes an error text like any other failure. The second handler is
  // needed for thrown values that do not derive from std::exception and carry no message.
  try {
    auto port = start_voice_server(VoiceStartOptions{.resource_dir = resource_folder(app)});
    if (!port) return std::unexpected(port.error());
    return Json(*port);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("语音服务启动线程出错：{}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("语音服务启动线程出错：unknown"));
  }
}

std::expected<Json, std::string> asr_stop_command(App& app) {
  // The server's end waits for its processes: it runs on the task pool, the answer comes at once.
  stop_voice_server_in([&app](std::function<void()> end) { app.tasks.post(std::move(end)); });
  return Json(nullptr);
}

std::expected<Json, std::string> diag_open_dir_command(const platform::OpenerOptions& opener) {
  auto opened = diag_open_dir(opener);
  if (!opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

std::expected<Json, std::string> diag_report_command() {
  auto sent = diag_report(service_base_url());
  if (!sent) return std::unexpected(sent.error());
  return Json(*sent);
}

std::expected<Json, std::string> diag_snapshot_command() { return collect_diag_snapshot(); }

std::expected<Json, std::string> preview_open_command(const std::string& path) {
  auto opened = preview_open(path);
  if (!opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

std::expected<OrderedJson, std::string> preview_read_text_command(const std::string& path) {
  return preview_read_text(path);
}

}  // namespace velmo
