#pragma once
// The update commands that end the application: the download and launch of an update, the start of
// a rollback, and the updater's feed check behind the page's "updater|check". The dispatcher's rows:
//
// | command                    | keys                             | answer                         | runs |
// |----------------------------|----------------------------------|--------------------------------|------|
// | update_download_and_launch | manifest (JSON), expectedVersion | none: the application ends     | task |
// | update_rollback_start      | version (text)                   | none: the application ends     | now  |
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "protocol/message.h"
#include "update/launch.h"

namespace velmo {

struct App;

// Both end the process with code 0 once the runner runs; they answer only their failures.
std::expected<Json, std::string> update_download_and_launch_command(App& app, const Json& manifest,
                                                                    const std::string& expected_version);
std::expected<Json, std::string> update_rollback_start_command(App& app, const std::string& version);

// The page's feed check: null or {version, currentVersion, notes, date, rawJson} as JSON text.
std::expected<std::string, std::string> updater_check(App& app, int64_t timeout_ms);

// The window's "updater|check": runs the check on the App's task pool and answers through `answer`.
std::function<void(std::string args_json, std::function<void(std::expected<std::string, std::string>)> answer)>
updater_check_facility(App& app);

// How the window application's update commands reach the updater and this process's places; the
// test host replaces the places with its own folders.
UpdaterSettings updater_settings_of(const App& app);

}  // namespace velmo
