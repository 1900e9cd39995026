#pragma once
// Going back by hand to the version of a kept backup: the list of versions one can return to.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace velmo {

struct RollbackTarget {
  std::string version;
  std::string path;
  uint64_t stamp_ms = 0;
  uint64_t size_bytes = 0;
};

// The snapshot the applier writes into a verified backup; a backup without it is never offered.
inline constexpr const char* kBackupSnapshotName = ".velmo-backup.json";

// The newest verified backup of each version under `root` other than `current`, newest first.
// A backup's version is the one marked in its copy of `exe_name`.
std::vector<RollbackTarget> list_rollback_targets(const std::filesystem::path& root, const std::string& current,
                                                  const std::string& exe_name);
// The same for this installation: the backup root, the running version and executable name.
std::vector<RollbackTarget> update_rollback_targets();
OrderedJson rollback_target_json(const RollbackTarget& t);

}  // namespace velmo
