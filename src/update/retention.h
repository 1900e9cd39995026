#pragma once
// Backup retention: before an update is downloaded, old backups, leftovers of replaced
// installations and runner folders are removed, keeping what the running version, an update in
// progress, the last rollback or a running runner still needs. Every decision is one line of the
// update log.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update/apply_state.h"

namespace velmo {

// "VelmoUpdate" and "VelmoUpdateBackup": the download and backup folders of this user.
std::optional<std::filesystem::path> update_download_root();
std::optional<std::filesystem::path> update_backup_root();

// Bytes available to this user on the file system holding `path`, measured at its nearest existing
// ancestor. "无法读取 {} 可用空间" when even that cannot be measured.
std::expected<uint64_t, std::string> disk_free_bytes(const std::filesystem::path& path);

// "{version}__{stamp}" split at the last "__"; the stamp is unsigned decimal, one leading "+"
// allowed, at most 128 bits.
std::optional<unsigned __int128> parse_stamp(std::string_view text);

struct PruneInputs {
  std::optional<std::filesystem::path> backup_root;
  std::optional<std::filesystem::path> exe;          // the running executable
  std::optional<std::filesystem::path> runner_root;  // "VelmoCode/update-runner"
  std::optional<std::filesystem::path> active_path;  // where "active.json" lives (also the log's place)
  std::optional<ApplyState> active;                   // the update in progress, when it reads completely
};

struct PruneResult {
  std::vector<std::string> kept;
  std::vector<std::string> deleted;
  std::vector<std::string> skipped;
  uint64_t freed = 0;
};

// The inputs of this process: its backup root, executable, runner root and pending update.
PruneInputs gather_prune_inputs();
// The same for the given places (the update-state folder holds "active.json").
PruneInputs prune_inputs_for(std::optional<std::filesystem::path> backup_root,
                             std::optional<std::filesystem::path> exe,
                             std::optional<std::filesystem::path> runner_root,
                             const std::optional<std::filesystem::path>& state_dir);
PruneResult prune_update_backups_with(const PruneInputs& in, const std::string& current_version);
void prune_update_backups(const std::string& current_version);

}  // namespace velmo
