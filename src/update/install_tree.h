#pragma once
// Whole installation folders: snapshots that hold each file's size, SHA-256 and executable bit,
// copying, and putting a backup back in place of an installation. A restore never leaves the
// installation half old and half new: the backup is copied and checked beside it, then the two
// folders trade places in one exchange.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "update/apply_state.h"

namespace velmo {

struct FileFacts {
  uint64_t size = 0;
  std::string sha256;  // lowercase hex
  bool executable = false;
  bool operator==(const FileFacts&) const = default;
};

// Relative path with "/" separators → facts; folders leave no entry. The backup's own snapshot file
// at the root is not part of the tree.
using TreeSnapshot = std::map<std::string, FileFacts>;

// A link or any other special file anywhere below the root fails with "目录含不支持的链接或特殊文件".
std::expected<TreeSnapshot, std::string> scan_install_tree(const std::filesystem::path& root);
// The same without reading the files: sizes and executable bits only (no SHA-256).
std::expected<TreeSnapshot, std::string> scan_install_sizes(const std::filesystem::path& root);
// Copies regular files (with their permission bits) and folders; a link or special file fails with
// "安装目录含不支持的链接或特殊文件" and leaves the partial copy. Nothing is synced: a caller that
// relies on the copy surviving a power loss calls sync_file_system first. With `source`, the snapshot
// of the source with contents is taken from the very bytes copied.
std::expected<void, std::string> copy_install_tree(const std::filesystem::path& src, const std::filesystem::path& dst,
                                                   TreeSnapshot* source = nullptr);
// {"relative/path": {"size": n, "sha256": "...", "executable": b}, ...}: the backup's own record.
OrderedJson tree_snapshot_json(const TreeSnapshot& tree);
bool compare_install_trees(const TreeSnapshot& a, const TreeSnapshot& b);

// "{name}.staging-{ms}" and "{name}.failed-{ms}" beside the installation folder.
std::filesystem::path sibling_folder(const std::filesystem::path& install, std::string_view kind, uint64_t ms);
// Removes "{name}.staging-*" folders that an interrupted run left beside the installation.
void remove_staging_leftovers(const std::filesystem::path& install);

// renameat2(RENAME_EXCHANGE): the two folders trade names in one step. 0, or -1 with errno.
int exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);
// How a runner makes two folders trade places: exchange_folders (tests put a failing one in).
using FolderExchange = std::function<int(const std::filesystem::path&, const std::filesystem::path&)>;
// fsync of a folder, so renames and new entries in it survive a power loss.
std::expected<void, std::string> sync_folder(const std::filesystem::path& dir);
// syncfs of the file system holding `path`: everything written to it so far is on disk.
std::expected<void, std::string> sync_file_system(const std::filesystem::path& path);

// Copies BACKUP beside INSTALL, checks the copy byte for byte, exchanges it with INSTALL (which is
// then named "{name}.failed-{ms}"; a missing INSTALL is simply created) and logs "已恢复：{reason}".
// INSTALL is untouched by every failure.
std::expected<void, std::string> restore_from_backup(const ApplyState& state, std::string_view reason);

}  // namespace velmo
