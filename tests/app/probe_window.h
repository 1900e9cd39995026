#pragma once
// The window of a probe program: the real shell with the real dispatcher, a probe page served at
// the app origin, and the probe's own commands tried before the command table.
#include <cstdio>
#include <functional>

#include "app/app.h"
#include "app/commands/update_launch_commands.h"
#include "app/dispatch.h"
#include "app/invocation.h"
#include "app/page_serving.h"

namespace velmo::test {

// Opens the window and runs it; 2 when it cannot be opened. `own_command` answers the probe's own
// commands and returns false for every other one.
inline int run_probe_window(App& app, desktop::SchemeHandler pages, desktop::SchemeHandler preview,
                            std::function<bool(desktop::CommandCall&)> own_command) {
  auto context = generated_app_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 2;
  }
  desktop::DesktopConfig config = desktop_config_from(*context);
  config.app_pages = std::move(pages);
  config.preview = std::move(preview);
  config.updater_check = updater_check_facility(app);
  desktop::DesktopHooks hooks;
  hooks.command = [&app, own = std::move(own_command)](desktop::CommandCall call) {
    if (own(call)) return true;
    return dispatch_invoke(invocation_from_call(std::move(call), app));
  };
  auto built = desktop::build_desktop_app(std::move(config), std::move(hooks));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 2;
  }
  app.shell = built->get();
  app.events.attach(app.shell);
  return (*built)->run();
}

}  // namespace velmo::test
