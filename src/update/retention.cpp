/*
 * Collects the places where updates leave folders behind, decides folder by folder what stays, and
 * removes the rest. The places are gathered into a PruneInputs first, so the pruning pass depends
 * on the values it is given and not on the process it runs in. The pass goes through backups,
 * failed installs and runner folders in that order, and a place whose path is unset is skipped.
 * Backups and failed installs are ranked by the number in their folder name, runner folders by
 * whether something uses them. All outcomes gather in one PruneResult, which is written to the
 * update log after the last removal.
 */
#include "update/retention.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/fs.h"
#include "platform/dirs.h"
#include "platform/process_info.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Protected backups (current version, pending update) do not use up these places, so more than two
// folders can remain.
constexpr std::size_t kRecentBackupsKept = 2;

struct Stamped {
  fs::path path;
  std::string version;
  unsigned __int128 stamp = 0;
};

// Real folders only: entries of another type, links and unreadable entries are left alone.
std::vector<fs::path> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    auto st = it->symlink_status(tec);
    if (tec || st.type() != fs::file_type::directory) continue;
    out.push_back(it->path());
  }
  return out;
}

void sort_newest_first(std::vector<Stamped>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Stamped& a, const Stamped& b) { return a.stamp > b.stamp; });
}

// Whole MiB, ties to even.
long long mib(uint64_t bytes) { return static_cast<long long>(std::nearbyint(static_cast<double>(bytes) / 1048576.0)); }

// Compares whole path components, so "/a/b2/x" does not lie inside "/a/b", while a path does lie
// inside itself. The comparison is by text alone: links and ".." are not resolved.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void remove_folder(const fs::path& dir, PruneResult& r) {
  // Measured first, because nothing is left to measure after the removal. The size is added to
  // `freed` only when the whole folder went; a removal that stops half way is listed as skipped
  // and adds nothing.
  const uint64_t size = dir_size(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    r.skipped.push_back(fmt::format("{}（删不掉：{}）", dir.string(), os_error_text(ec)));
    return;
  }
  r.freed += size;
  r.deleted.push_back(fmt::format("{}（{} MB）", dir.string(), mib(size)));
}

}  // namespace

std::optional<fs::path> update_download_root() { return platform::fixed_drive_dir("VelmoUpdate"); }
std::optional<fs::path> update_backup_root() { return platform::fixed_drive_dir("VelmoUpdateBackup"); }

std::expected<uint64_t, std::string> disk_free_bytes(const fs::path& path) {
  // A folder that does not exist yet cannot be measured, so the probe climbs one parent at a time,
  // from "/a/b/c" to "/a/b" and on. It gives up at the root, or when a relative path has run out
  // of components.
  fs::path probe = path;
  for (;;) {
    struct statvfs st {};
    // f_bavail counts blocks of f_frsize bytes; widening before the multiplication keeps the
    // product in 64 bits.
    if (::statvfs(probe.c_str(), &st) == 0) return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (!probe.has_relative_path() || probe.parent_path() == probe) break;
    probe = probe.parent_path();
  }
  return std::unexpected(fmt::format("无法读取 {} 可用空间", path.string()));
}

std::optional<unsigned __int128> parse_stamp(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With a
    // maximum of 255 and v = 25, the digit 5 passes (250 / 10 = 25) and gives 255, while the digit
    // 6 is refused (249 / 10 = 24).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

PruneInputs gather_prune_inputs() {
  std::optional<fs::path> runner_root;
  if (auto base = platform::local_app_data_dir()) runner_root = *base / "VelmoCode" / "update-runner";
  return prune_inputs_for(update_backup_root(), platform::current_exe_path(), runner_root, update_state_dir());
}

PruneInputs prune_inputs_for(std::optional<fs::path> backup_root, std::optional<fs::path> exe,
                             std::optional<fs::path> runner_root, const std::optional<fs::path>& state_dir) {
  PruneInputs in;
  in.backup_root = std::move(backup_root);
  in.exe = std::move(exe);
  in.runner_root = std::move(runner_root);
  // Set even when no such file exists, because the log is placed through this path. `active` stays
  // empty when the file is absent or does not parse, and then no folder counts as belonging to a
  // pending update.
  if (state_dir) in.active_path = *state_dir / "active.json";
  if (in.active_path) {
    std::error_code ec;
    if (fs::is_regular_file(*in.active_path, ec))
      if (auto s = parse_apply_state(*in.active_path)) in.active = std::move(*s);
  }
  return in;
}

PruneResult prune_update_backups_with(const PruneInputs& in, const std::string& current_version) {
  PruneResult r;

  if (in.backup_root) {
    std::vector<Stamped> backups;
    for (const auto& dir : subfolders(*in.backup_root)) {
      const std::string name = dir.filename().string();
      const auto cut = name.rfind("__");
      if (cut == std::string::npos) continue;
      auto stamp = parse_stamp(std::string_view(name).substr(cut + 2));
      // A folder whose name does not end in "__" and a valid stamp is not treated as a backup: it
      // is neither removed nor mentioned in the result.
      if (!stamp) continue;
      backups.push_back(Stamped{dir, name.substr(0, cut), *stamp});
    }
    // The order matters, as the loop gives the free places to the first backups it meets. With
    // stamps 50, 40 (current version), 30 and 20, it keeps 50 as first, 40 as protected, 30 as
    // second, and removes 20.
    sort_newest_first(backups);
    std::size_t recent = 0;
    for (const auto& b : backups) {
      if (b.version == current_version) {
        r.kept.push_back(fmt::format("{}（永久保护：{}）", b.path.string(), "当前版本"));
      } else if (in.active && b.path == fs::path(in.active->backup_dir)) {
        r.kept.push_back(fmt::format("{}（永久保护：{}）", b.path.string(), "正在执行的更新"));
      } else if (recent < kRecentBackupsKept) {
        ++recent;
        r.kept.push_back(fmt::format("{}（最近第 {} 份）", b.path.string(), recent));
      } else {
        remove_folder(b.path, r);
      }
    }
  }

  if (in.exe && in.exe->has_parent_path()) {
    const fs::path install = in.exe->parent_path();
    // For an install in "/opt/velmo" this matches siblings such as "/opt/velmo.failed-17". The
    // part after the prefix must be a stamp, otherwise the folder is left alone.
    const std::string prefix = install.filename().string() + ".failed-";
    if (!install.filename().empty() && install.has_parent_path()) {
      std::vector<Stamped> failed;
      for (const auto& dir : subfolders(install.parent_path())) {
        const std::string name = dir.filename().string();
        if (dir == install || !name.starts_with(prefix)) continue;
        auto stamp = parse_stamp(std::string_view(name).substr(prefix.size()));
        if (!stamp) continue;
        failed.push_back(Stamped{dir, "", *stamp});
      }
      sort_newest_first(failed);
      for (std::size_t i = 0; i < failed.size(); ++i) {
        if (i == 0)
          r.kept.push_back(fmt::format("{}（最近一次回滚留的）", failed[i].path.string()));
        else
          remove_folder(failed[i].path, r);
      }
    }
  }

  if (in.runner_root) {
    for (const auto& dir : subfolders(*in.runner_root)) {
      // The running program may itself have been started from a runner folder, which must then
      // survive. The folder of a pending update is recognised by its name, which has to equal the
      // version exactly.
      const bool running_here = in.exe && lies_inside(*in.exe, dir);
      const bool pending_here = in.active && dir.filename().string() == in.active->version;
      if (running_here || pending_here)
        r.kept.push_back(fmt::format("{}（正在使用）", dir.string()));
      else
        remove_folder(dir, r);
    }
  }

  if (in.active_path) {
    // Results of the log calls are dropped on purpose: the removals are done by now, and a failed
    // write does not change what is returned.
    for (const auto& k : r.kept) (void)append_update_log(*in.active_path, fmt::format("备份保留：{}", k));
    for (const auto& d : r.deleted) (void)append_update_log(*in.active_path, fmt::format("备份清理：删掉 {}", d));
    for (const auto& s : r.skipped) (void)append_update_log(*in.active_path, fmt::format("备份清理：跳过 {}", s));
    // The total is rounded from the summed bytes, so it can differ from the sum of the lines
    // above: two folders of 0.6 MiB are logged as 1 MB each, and together as 1 MB.
    if (!r.deleted.empty())
      (void)append_update_log(*in.active_path, fmt::format("备份清理：共腾出 {} MB", mib(r.freed)));
  }
  return r;
}

void prune_update_backups(const std::string& current_version) {
  (void)prune_update_backups_with(gather_prune_inputs(), current_version);
}

}  // namespace velmo
