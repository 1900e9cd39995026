#pragma once
// Starting an update or a rollback from the window application: the downloaded and verified package
// is stored, the apply-state record written, and a runner copy of this executable started in its
// mode. The caller then stops everything and ends the process.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "update/apply_state.h"
#include "update/install_tree.h"
#include "update/updater.h"

namespace velmo {

inline constexpr std::string_view kDownloadProgressEvent = "update-download-progress";
// Free space the backup disk needs before an update is downloaded: 20 GiB.
inline constexpr uint64_t kUpdateFreeSpaceGiB = 20;

// Where this process lives and keeps its update files. Tests point every place at their own folders.
struct UpdatePlaces {
  std::optional<std::filesystem::path> exe;            // the running executable
  std::optional<std::filesystem::path> state_dir;      // the update-state folder
  std::optional<std::filesystem::path> runner_root;    // holds the runner folders
  std::optional<std::filesystem::path> download_root;  // "VelmoUpdate"
  std::optional<std::filesystem::path> backup_root;    // "VelmoUpdateBackup"
  std::string current_version;                         // the running version
};
UpdatePlaces update_places_of_process();

enum class HandOff { update, rollback };

// The runner's mode switch, state file and texts of each variant; `make_record` fills the record
// once the folders exist (install_dir, executable and state_dir are filled in already).
// Success: the runner has been started with "<mode> --state <record>".
[[nodiscard]] std::expected<void, std::string> hand_off_to_runner(HandOff kind, const UpdatePlaces& places,
                                                                  std::string_view runner_folder_name,
                                                                  const std::function<void(ApplyState&)>& make_record);

// Whether the installation folder can be replaced in one exchange beside itself; the reason when not.
// `exchange` is exchange_folders when not given.
[[nodiscard]] std::expected<void, std::string> check_atomic_replace(const std::filesystem::path& install,
                                                                    const FolderExchange& exchange = {});

struct DownloadHooks {
  // Each progress event's payload; a failure to deliver is the receiver's business.
  std::function<void(const Json&)> emit;
  // Free bytes on the disk of a path (tests fake it).
  std::function<std::expected<uint64_t, std::string>(const std::filesystem::path&)> free_bytes;
  // Backup pruning before the free-space check (tests may leave it out).
  std::function<void(const std::string& current_version)> prune;
};

// The command's body up to and including the start of the runner. Success means the runner runs.
[[nodiscard]] std::expected<void, std::string> download_and_launch_update(const UpdaterSettings& settings,
                                                                          const UpdatePlaces& places,
                                                                          const DownloadHooks& hooks,
                                                                          const Json& manifest,
                                                                          std::string_view expected_version);

// The rollback's first part: finds the newest backup of `version` and hands off to the runner.
[[nodiscard]] std::expected<void, std::string> start_rollback(const UpdatePlaces& places, std::string_view version);

// "{free} GB" as the refusal shows it: bytes / 2^30 with one decimal.
std::string gib_one_decimal(uint64_t bytes);

}  // namespace velmo
