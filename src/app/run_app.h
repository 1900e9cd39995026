#pragma once
// The window application.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/shell.h"
#include "webassets/app_config.h"

namespace velmo {

inline constexpr std::size_t kConfigThreadStack = 8u * 1024u * 1024u;
inline constexpr int kExitBuildFailed = 1;
inline constexpr int kExitConfigFailed = 101;

// The pieces run_app assembles; tests replace them to reach the failure paths.
struct RunAppParts {
  std::function<std::expected<AppContext, std::string>()> build_context = generated_app_context;
  std::function<std::expected<std::unique_ptr<desktop::DesktopApp>, std::string>(desktop::DesktopConfig,
                                                                                 desktop::DesktopHooks)>
      build_app = desktop::build_desktop_app;
  std::function<void(const std::string& title, const std::string& text)> message_box = desktop::show_error_box;
};

// Starts the window application and runs it until its window is gone. Returns the exit code:
// 0 normally and for a later start that handed over to the running one, 101 when the built-in
// configuration cannot be built, 1 when the application cannot be built.
int run_app();
int run_app_with(const RunAppParts& parts);

}  // namespace velmo
