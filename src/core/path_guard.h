#pragma once
// The workspace path guard. A tool's path is made absolute against the workspace, "." and ".." are
// collapsed lexically, and the path is accepted only when it lies inside the workspace or one of the
// (at most two) extra roots of the settings, compared component by component and case-sensitively,
// and its real location (links followed; for a path that does not exist yet, its nearest existing
// ancestor) stays inside the same root.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// Lexical collapse, no file-system access: "." skipped, ".." removes the last name. A ".." with
// nothing left to remove ends the walk: "/a/../../b" is "/", a relative "a/../../b" is "".
std::filesystem::path collapse_path(const std::filesystem::path& path);

// Whether `inner` equals `outer` or lies below it, compared name by name, exactly.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The collapsed absolute path for a tool's path text, or the outside-every-root text, or the
// link-escape text. Callers open or create exactly the answer.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_tool_path(const std::filesystem::path& workspace,
                                                                                  std::string_view path_text);
// A path a tool may touch, with the root it lies under: tools open `rel` beneath `root` (see
// open_beneath.h), so that what was checked is what they open.
struct GuardedPath {
  std::filesystem::path path;  // collapsed, absolute
  std::filesystem::path root;  // collapsed
  std::filesystem::path rel;   // the names of `path` below `root` ("" for the root itself)
};
// resolve_tool_path with the root that admitted the path.
[[nodiscard]] std::expected<GuardedPath, std::string> resolve_tool_target(const std::filesystem::path& workspace,
                                                                          std::string_view path_text);
// A path already collapsed and known to lie under the collapsed `root`, checked for link escapes.
[[nodiscard]] std::expected<GuardedPath, std::string> guard_under(const std::filesystem::path& root,
                                                                  const std::filesystem::path& path);
// The same with the extra roots given (the form above uses `cached_extra_roots`).
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_tool_path_in(
                  const std::filesystem::path& workspace, std::string_view path_text,
                  const std::vector<std::filesystem::path>& extra_roots);

// Success when the real location of `path` (or of its nearest existing ancestor) lies inside the
// real location of `root`; also when `root` cannot be resolved. Otherwise the link-escape text.
[[nodiscard]] std::expected<void, std::string> check_link_escape(const std::filesystem::path& root,
                                                                 const std::filesystem::path& path);

// "路径越界：{} 经符号链接/junction 指向工作目录外。" for the path.
std::string link_escape_text(const std::filesystem::path& path);

// The extra roots from the process-wide cache, loaded on first use.
std::vector<std::filesystem::path> cached_extra_roots();
// The extra roots read now from "config.json" (empty when it is missing or unreadable), collapsed.
std::vector<std::filesystem::path> load_extra_roots();
// Reloads the cache; the settings writer calls it right after "config.json" was written.
void refresh_extra_roots();
// Replaces the cache with the given folders (as just stored in "config.json"), each collapsed.
void refresh_extra_roots(const std::vector<std::string>& stored);

// The part of `path` below `base`, names joined by "/"; nothing for the base itself or a path
// outside it. Both are collapsed leniently first (a ".." above the start is skipped).
std::optional<std::string> normalize_path(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace velmo
