/*
 * A tool's path is judged twice: lexically, against the collapsed roots, and then by where it
 * really lies on disk. The resolving functions meet in resolve_target_in, which picks the first
 * root that holds the path and passes it to guard_under for the link check and the cut into root
 * and rest. Lexical work goes through Parts, so whole names are compared and never raw text. The
 * extra roots come from a process-wide copy, filled on first use, replaced by the refresh
 * functions and guarded by one shared mutex.
 */
#include "core/path_guard.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/config.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Splits a POSIX path into its names; "" and "." never appear, ".." does.
struct Parts {
  // The leading slash is kept apart from the names, so "/a" and "a" never count as related.
  bool absolute = false;
  std::vector<std::string> names;
};

Parts split(const fs::path& path) {
  Parts p;
  const std::string& s = path.native();
  p.absolute = !s.empty() && s.front() == '/';
  std::size_t i = 0;
  // Repeated and trailing slashes give no names, since an empty stretch (j == i) is skipped:
  // "/a//b/" becomes "a", "b".
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) {
      std::string name = s.substr(i, j - i);
      if (name != ".") p.names.push_back(std::move(name));
    }
    i = j + 1;
  }
  return p;
}

// With no names left, an absolute path becomes "/" and a relative one the empty path.
fs::path join(const Parts& p) {
  std::string out = p.absolute ? "/" : "";
  for (std::size_t i = 0; i < p.names.size(); ++i) {
    if (i > 0) out += '/';
    out += p.names[i];
  }
  return fs::path(out);
}

// `lenient`: a ".." with nothing left to remove is skipped instead of ending the walk.
Parts collapse_parts(const fs::path& path, bool lenient) {
  Parts in = split(path);
  Parts out;
  out.absolute = in.absolute;
  for (auto& name : in.names) {
    if (name == "..") {
      // For "/a/../../b" the second ".." finds nothing to remove: the strict form stops there and
      // drops "b", giving "/", while the lenient form goes on and gives "/b".
      if (out.names.empty()) {
        if (lenient) continue;
        break;
      }
      out.names.pop_back();
      continue;
    }
    out.names.push_back(std::move(name));
  }
  return out;
}

bool parts_within(const Parts& inner, const Parts& outer) {
  // The length test also keeps the index below in range. Equal paths count as within; "/work2" is
  // not within "/work", because the names differ.
  if (inner.absolute != outer.absolute || inner.names.size() < outer.names.size()) return false;
  for (std::size_t i = 0; i < outer.names.size(); ++i)
    if (inner.names[i] != outer.names[i]) return false;
  return true;
}

std::string shown(const fs::path& p) { return decode_utf8_lossy(p.native()); }

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on links in one lookup


std::shared_mutex g_cache_mutex;
// No value means not loaded yet; an empty list means loaded with no extra roots, and is not loaded
// again.
std::optional<std::vector<fs::path>> g_cache;

}  // namespace

std::string link_escape_text(const fs::path& p) {
  return fmt::format("路径越界：{} 经符号链接/junction 指向工作目录外。", shown(p));
}

fs::path collapse_path(const fs::path& path) { return join(collapse_parts(path, false)); }

bool path_within(const fs::path& inner, const fs::path& outer) { return parts_within(split(inner), split(outer)); }

std::expected<void, std::string> check_link_escape(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // Both sides are compared by real location: a root reached through a link would otherwise not
  // match the resolved path.
  const fs::path root_real = fs::canonical(root, ec);
  if (ec) return {};
  fs::path probe = path;
  fs::path probe_real;
  int links_followed = 0;
  for (;;) {
    // canonical fails for a path that does not exist, so the probe climbs: with only "/w/a"
    // present, "/w/a/b/new.txt" fails, "/w/a/b" fails, and "/w/a" is the location judged.
    probe_real = fs::canonical(probe, ec);
    if (!ec) break;
    // A dangling link is judged by where it points: creating a file through it would create the
    // target, wherever that lies.
    std::error_code lec;
    if (fs::is_symlink(fs::symlink_status(probe, lec))) {
      // Two links pointing at each other never resolve, so without this count the loop would not
      // end. Forty hops are allowed; the next one is an escape.
      if (++links_followed > kMaxLinkHops) return std::unexpected(link_escape_text(path));
      fs::path target = fs::read_symlink(probe, lec);
      if (lec) return std::unexpected(link_escape_text(path));
      // A relative target starts from the link's own folder: "/w/a/l" pointing to "../x" is probed
      // next as "/w/x".
      probe = collapse_path(target.is_absolute() ? target : probe.parent_path() / target);
      continue;
    }
    fs::path parent = probe.parent_path();
    // "/" is its own parent and a single relative name has an empty one; both must end the climb,
    // or it would repeat forever.
    if (parent.empty() || parent == probe) return {};
    probe = std::move(parent);
  }
  if (path_within(probe_real, root_real)) return {};
  return std::unexpected(link_escape_text(path));
}

std::expected<fs::path, std::string> resolve_tool_path(const fs::path& workspace, std::string_view path_text) {
  return resolve_tool_path_in(workspace, path_text, cached_extra_roots());
}

std::expected<GuardedPath, std::string> guard_under(const fs::path& root, const fs::path& path) {
  if (auto ok = check_link_escape(root, path); !ok) return std::unexpected(ok.error());
  const Parts r = split(root);
  Parts below = split(path);
  below.absolute = false;
  // Names are cut by count, not compared, so `path` must already begin with the root's names. Root
  // "/w" and path "/w/src/a.c" leave "src/a.c", relative because the flag was cleared.
  below.names.erase(below.names.begin(), below.names.begin() + static_cast<std::ptrdiff_t>(r.names.size()));
  return GuardedPath{path, root, join(below)};
}

namespace {

std::expected<GuardedPath, std::string> resolve_target_in(const fs::path& workspace, std::string_view path_text,
                                                          const std::vector<fs::path>& extra_roots) {
  const fs::path given{std::string(trim_ws(path_text))};
  // Joining comes before collapsing, so "../x" in workspace "/w/p" becomes "/w/x" and is then
  // judged as a path outside it.
  const fs::path candidate = collapse_path(given.is_absolute() ? given : workspace / given);
  const fs::path ws = collapse_path(workspace);
  std::vector<fs::path> roots{ws};
  for (const auto& r : extra_roots) roots.push_back(collapse_path(r));
  const Parts cand = split(candidate);
  // The workspace comes first, then the extra roots in their order. The first match decides: a
  // link escape under it is the answer, with no second try under a later root.
  for (const auto& root : roots)
    if (parts_within(cand, split(root))) return guard_under(root, candidate);
  return std::unexpected(fmt::format(
      "路径越界：{} 不在工作目录 {} 内，也不在「允许额外目录」里。\n"
      "正确做法：停下来说明这个目录没被放行，请用户去设置页 →「允许额外目录」加那个根，然后再重试。\n"
      "**不要改用 bash（sed -i / python 改写）绕过去** —— 那样改动记录和撤销全部失效，整文件重写还会连行尾一起改掉。",
      shown(candidate), shown(ws)));
}

}  // namespace

std::expected<GuardedPath, std::string> resolve_tool_target(const fs::path& workspace, std::string_view path_text) {
  return resolve_target_in(workspace, path_text, cached_extra_roots());
}

std::expected<fs::path, std::string> resolve_tool_path_in(const fs::path& workspace, std::string_view path_text,
                                                         const std::vector<fs::path>& extra_roots) {
  auto t = resolve_target_in(workspace, path_text, extra_roots);
  if (!t) return std::unexpected(t.error());
  return std::move(t->path);
}

std::vector<fs::path> load_extra_roots() {
  auto loaded = read_app_config();
  if (!loaded || !*loaded) return {};
  std::vector<fs::path> roots;
  for (const auto& r : (*loaded)->extra_roots) roots.push_back(collapse_path(fs::path(r)));
  return roots;
}

std::vector<fs::path> cached_extra_roots() {
  {
    // The shared lock must end with this block: taking the exclusive lock below while still
    // holding it would deadlock. Callers get a copy, which later refreshes do not change.
    std::shared_lock lock(g_cache_mutex);
    if (g_cache) return *g_cache;
  }
  auto loaded = load_extra_roots();
  std::unique_lock lock(g_cache_mutex);
  g_cache = loaded;
  return loaded;
}

void refresh_extra_roots() {
  auto loaded = load_extra_roots();
  std::unique_lock lock(g_cache_mutex);
  g_cache = std::move(loaded);
}

// Takes the list the caller already holds, which spares reading the file again.
void refresh_extra_roots(const std::vector<std::string>& stored) {
  std::vector<fs::path> roots;
  for (const auto& r : stored) roots.push_back(collapse_path(fs::path(r)));
  std::unique_lock lock(g_cache_mutex);
  g_cache = std::move(roots);
}

std::optional<std::string> normalize_path(const fs::path& base, const fs::path& path) {
  const Parts b = collapse_parts(base, true);
  const Parts p = collapse_parts(path, true);
  // Once `p` is known to lie within `b`, an equal number of names means it is the base itself.
  if (!parts_within(p, b) || p.names.size() == b.names.size()) return std::nullopt;
  std::string out;
  // Starts after the base's names: base "/w" and path "/w/a/../b/c" give "b/c".
  for (std::size_t i = b.names.size(); i < p.names.size(); ++i) {
    if (!out.empty()) out += '/';
    out += decode_utf8_lossy(p.names[i]);
  }
  return out;
}

}  // namespace velmo
