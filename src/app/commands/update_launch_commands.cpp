/*
 * Runs the update steps that hand over to a runner, and the feed check that only answers. Download
 * and rollback return on failure alone; on success they stop the application and end the process.
 * Both, like the check, take their folders and current version from the same places, which the App
 * may override. The page's check is posted to the task pool and answers through a callback.
 */
#include "app/commands/update_launch_commands.h"

#include <unistd.h>

#include <cstdio>

#include "app/app.h"
#include "app/shutdown.h"
#include "core/build_info.h"
#include "core/json.h"
#include "update/retention.h"

namespace velmo {

namespace {

// The runner has taken over: everything of ours stops and the process ends without unwinding.
[[noreturn]] void leave_to_runner(App& app) {
  stop_everything(app);
  // _exit neither flushes stdio nor runs destructors or exit handlers, so buffered output must be
  // written here and the stop above must come first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

// Places set on the App win; otherwise they are derived from the running process.
UpdatePlaces places_of(const App& app) { return app.update_places ? *app.update_places : update_places_of_process(); }

}  // namespace

UpdaterSettings updater_settings_of(const App& app) { return UpdaterSettings{app.service, app.update_pubkey}; }

std::expected<Json, std::string> update_download_and_launch_command(App& app, const Json& manifest,
                                                                    const std::string& expected_version) {
  DownloadHooks hooks;
  hooks.emit = [&app](const Json& payload) { app.events.emit(kDownloadProgressEvent, payload); };
  hooks.free_bytes = [](const std::filesystem::path& p) { return disk_free_bytes(p); };
  const UpdatePlaces places = places_of(app);
  // The hook refers to the local places, so it must not be called after this function has
  // returned.
  hooks.prune = [&places](const std::string& current) {
    (void)prune_update_backups_with(
        prune_inputs_for(places.backup_root, places.exe, places.runner_root, places.state_dir), current);
  };
  auto launched = download_and_launch_update(updater_settings_of(app), places, hooks, manifest, expected_version);
  if (!launched) return std::unexpected(launched.error());
  // This call never returns, which is why no success value follows; the error return above is the
  // only answer a caller can get.
  leave_to_runner(app);
}

std::expected<Json, std::string> update_rollback_start_command(App& app, const std::string& version) {
  auto started = start_rollback(places_of(app), version);
  if (!started) return std::unexpected(started.error());
  leave_to_runner(app);
}

std::expected<std::string, std::string> updater_check(App& app, int64_t timeout_ms) {
  // A build without a feed host or key offers no update.
  auto updater = make_updater(updater_settings_of(app));
  if (!updater) return std::string("null");
  // The check is given the address of the App's closing flag, not a copy, so a change made during
  // the check is visible to it.
  auto offer = check_for_update(*updater, places_of(app).current_version, timeout_ms, &app.closing);
  if (!offer) return std::unexpected(offer.error());
  // An empty offer becomes the JSON text "null", the same answer as for a missing updater;
  // otherwise the offer is dumped as compact JSON.
  return *offer ? dump_compact(**offer) : std::string("null");
}

std::function<void(std::string, std::function<void(std::expected<std::string, std::string>)>)> updater_check_facility(
    App& app) {
  return [&app](std::string args_json, std::function<void(std::expected<std::string, std::string>)> answer) {
    const Json args = parse_outside_json(args_json);
    // Arguments that are no object, or lack the key, give a null value here and so a timeout of 0.
    // {"timeoutMs": 5000} gives 5000, while the text "5000" is no number and gives 0.
    const Json ms = args.is_object() ? args.value("timeoutMs", Json()) : Json();
    const int64_t timeout_ms = ms.is_number() ? ms.get<int64_t>() : 0;
    // The callback is moved into the task because this function returns before the check runs; the
    // answer is then given from the task. The App is captured by reference and must outlive the
    // posted work.
    app.tasks.post([&app, timeout_ms, answer = std::move(answer)] { answer(updater_check(app, timeout_ms)); });
  };
}

}  // namespace velmo
