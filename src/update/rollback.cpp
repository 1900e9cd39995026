/*
 * Builds the list of versions a user can go back to from the folders under the backup root. Each
 * folder has to pass a chain of checks, from its name to the version found in its executable, and
 * one that fails is left out without an error. The survivors are sorted by stamp and then reduced
 * to one entry per version.
 */
#include "update/rollback.h"

#include <algorithm>

#include "core/build_info.h"
#include "core/version_marker.h"
#include "platform/process_info.h"
#include "update/apply_state.h"
#include "update/retention.h"

namespace velmo {

namespace fs = std::filesystem;

std::vector<RollbackTarget> list_rollback_targets(const fs::path& root, const std::string& current,
                                                  const std::string& exe_name) {
  std::vector<RollbackTarget> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!fs::is_directory(it->path(), sec)) continue;
    const std::string name = it->path().filename().string();
    const auto cut = name.find("__");
    if (cut == std::string::npos) continue;
    auto stamp = parse_stamp(std::string_view(name).substr(cut + 2));
    // parse_stamp accepts up to 128 bits but `stamp_ms` holds 64; a larger value would lose its
    // high bits in the cast and sort in the wrong place.
    if (!stamp || *stamp > UINT64_MAX) continue;
    if (!fs::is_regular_file(it->path() / kBackupSnapshotName, sec)) continue;
    auto version = exe_file_version(it->path() / exe_name);
    if (!version || *version == current) continue;
    out.push_back(RollbackTarget{*version, it->path().string(), static_cast<uint64_t>(*stamp), dir_size(it->path())});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RollbackTarget& a, const RollbackTarget& b) { return a.stamp_ms > b.stamp_ms; });
  // Relies on the sort above: the first entry met for a version is its newest. Stamps 30 (2.0), 20
  // (1.9) and 10 (2.0) leave 30 and 20.
  std::vector<RollbackTarget> newest;
  for (auto& t : out)
    if (std::none_of(newest.begin(), newest.end(), [&](const RollbackTarget& n) { return n.version == t.version; }))
      newest.push_back(std::move(t));
  return newest;
}

std::vector<RollbackTarget> update_rollback_targets() {
  auto root = update_backup_root();
  auto exe = platform::current_exe_path();
  if (!root || !exe) return {};
  return list_rollback_targets(*root, app_version(), exe->filename().string());
}

OrderedJson rollback_target_json(const RollbackTarget& t) {
  OrderedJson j = OrderedJson::object();
  j["version"] = t.version;
  j["path"] = t.path;
  j["stampMs"] = t.stamp_ms;
  j["sizeBytes"] = t.size_bytes;
  return j;
}

}  // namespace velmo
