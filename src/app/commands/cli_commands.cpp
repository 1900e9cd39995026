/*
 * Connects the window's coding-CLI sessions and its terminal to the engine through one host per
 * application. The host is built over the session and terminal slots of the application's state,
 * so a later send, resize or stop finds what an earlier start put there. Failures of start, send,
 * status, spawn and resize are passed on as text, while stop, write and kill answer null whatever
 * happened.
 */
#include "app/commands/cli_commands.h"

#include <functional>
#include <memory>

#include "app/app.h"
#include "app/per_app.h"
#include "cli/sessions.h"
#include "cli/terminal.h"

namespace velmo {

namespace {

struct CliSlot {
  explicit CliSlot(App& app)
      : bus(app.events),
        host{app.state.sessions, app.state.pty, bus, [&app](std::function<void()> end) { app.tasks.post(std::move(end)); }} {}
  // Declared before host because members are built in this order: the constructor hands bus to
  // host, which must not receive an object that is not yet constructed.
  HubBus bus;
  CliHost host;
};

}  // namespace

CliHost& cli_host(App& app) {
  return per_app_object<CliSlot>(app, [&] { return std::make_unique<CliSlot>(app); }).host;
}

std::expected<Json, std::string> session_start_command(App& app) {
  auto key = session_start(cli_host(app), installed_cli_options());
  if (!key) return std::unexpected(key.error());
  return Json(*key);
}

std::expected<Json, std::string> session_send_command(App& app, const std::string& key, const std::string& text) {
  if (auto r = session_send(cli_host(app), key, text); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

std::expected<Json, std::string> session_stop_command(App& app, const std::string& key) {
  session_stop(cli_host(app), key);
  return Json(nullptr);
}

std::expected<OrderedJson, std::string> session_status_command(App& app, const std::string& key) {
  auto status = session_status(cli_host(app), key);
  if (!status) return std::unexpected(status.error());
  // An absent status is not a failure: the outer expected holds a value, the inner one is empty,
  // and the window gets null.
  if (!*status) return OrderedJson(nullptr);
  return std::move(**status);
}

std::expected<Json, std::string> pty_spawn_command(App& app) {
  if (auto r = pty_spawn(cli_host(app), installed_cli_options()); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

std::expected<Json, std::string> pty_write_command(App& app, const std::string& data) {
  pty_write(cli_host(app), data);
  return Json(nullptr);
}

std::expected<Json, std::string> pty_resize_command(App& app, uint16_t cols, uint16_t rows) {
  if (auto r = pty_resize(cli_host(app), cols, rows); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

std::expected<Json, std::string> pty_kill_command(App& app) {
  pty_kill(cli_host(app));
  return Json(nullptr);
}

}  // namespace velmo
