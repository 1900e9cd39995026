/*
 * Installs a downloaded pack of skill files as one whole and reports which version is in place.
 * The new pack is built in a folder beside the live one, with paths and digests checked on the
 * way, and is swapped in only when complete, so a failure before the swap leaves the live pack as
 * it was. The version record is kept twice: inside the pack, where it moves with the files, and in
 * a separate state file. Readers prefer the inner record, and settle_skills_state copies it
 * outward when the two differ.
 */
#include "skills/skills_install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "skills/discovery.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPathBytes = 240;
constexpr size_t kShownPathBytes = 60;
// The limits count bytes, not characters: at three UTF-8 bytes for a common Chinese character, a
// segment holds 33 of them.
constexpr size_t kMaxSegmentBytes = 100;
constexpr size_t kShownDigestBytes = 8;

using Fail = std::unexpected<std::string>;

}  // namespace

fs::path skills_dir_path() { return skills_dir(); }
fs::path skills_state_path() { return app_data_dir() / "skills.json"; }

// Returns the cleaned path, which is the form to use from then on. Backslashes are turned first so
// that a leading ".\" is also recognised: ".\a\SKILL.md" becomes "./a/SKILL.md" and then
// "a/SKILL.md".
std::expected<std::string, std::string> validate_bundle_path(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  std::string_view p = trim_ws(slashed);
  while (p.starts_with("./")) p.remove_prefix(2);
  const std::string cleaned(p);

  if (cleaned.empty()) return Fail("路径为空");
  if (cleaned.size() > kMaxPathBytes)
    return Fail(fmt::format("路径太长：{}…", head_bytes(cleaned, kShownPathBytes)));
  // Joining an absolute path to the build folder would discard that folder. The test comes after
  // the "./" removal because ".//etc" only then shows its leading slash.
  if (cleaned.front() == '/') return Fail(fmt::format("路径不能以 / 开头：{}", cleaned));
  if (cleaned.back() == '/') return Fail(fmt::format("路径不能以 / 结尾：{}", cleaned));
  for (size_t i = 0; i < cleaned.size();) {
    const char32_t c = next_code_point(cleaned, i);
    if (c < 0x20 || c == 0x7F) return Fail(fmt::format("路径里有控制字符：{}", quoted_literal(cleaned)));
    // The limit to ASCII matters because the cast keeps only the low byte: U+012A would otherwise
    // be taken for "*" (0x2A).
    if (c < 0x80 && std::string_view("*:<>?|\"").find(static_cast<char>(c)) != std::string_view::npos)
      return Fail(fmt::format("路径含 Windows 不允许的字符 '{}'：{}", static_cast<char>(c), cleaned));
  }
  std::string_view rest = cleaned;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    // "a//b" gives the segments "a", "" and "b" and fails on the empty one; ".." fails here before
    // it can lead out of the build folder.
    if (seg.empty() || seg == "." || seg == "..") return Fail(fmt::format("路径里有空段或 .. ：{}", cleaned));
    if (seg.back() == '.' || seg.back() == ' ')
      return Fail(fmt::format("路径段不能以点或空格结尾（Windows 会吃掉它）：{}", quoted_literal(seg)));
    if (seg.size() > kMaxSegmentBytes) return Fail(std::string("路径段太长"));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return cleaned;
}

std::string skills_state_json(int64_t ver, uint64_t at, uint64_t count) {
  OrderedJson o = OrderedJson::object();
  o["ver"] = ver;
  o["at"] = at;
  o["count"] = count;
  return dump_pretty(o);
}

namespace {

// The unsigned test comes first, so a value above INT64_MAX is accepted without being read as a
// signed number.
bool is_u64(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

// The record's values; nothing when it cannot be read or lacks a member of the right type.
std::optional<SkillsState> parse_state_record(const fs::path& file) {
  auto text = read_regular_file(file);
  if (!text) return std::nullopt;
  auto json = parse_json_strict(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const Json& o = *json;
  auto ver = o.find("ver");
  auto at = o.find("at");
  auto count = o.find("count");
  if (ver == o.end() || at == o.end() || count == o.end()) return std::nullopt;
  if (!ver->is_number_integer() || !is_u64(*at) || !is_u64(*count)) return std::nullopt;
  // The version is returned as int64_t, so an unsigned number that does not fit makes the whole
  // record invalid.
  if (ver->is_number_unsigned() && ver->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return SkillsState{ver->get<int64_t>(), count->get<uint64_t>()};
}

// The record inside the pack wins because it was swapped in together with the files; the state
// file speaks only for a pack without a usable record of its own. When the folder is gone neither
// is read, so a deleted pack is not reported as installed.
SkillsState read_skills_state(const fs::path& skills_dir, const fs::path& state_file) {
  std::error_code ec;
  if (!fs::is_directory(skills_dir, ec)) return {};
  if (auto own = parse_state_record(skills_dir / kSkillsPackRecord)) return *own;
  return parse_state_record(state_file).value_or(SkillsState{});
}

}  // namespace

SkillsState local_skills_state(const fs::path& skills_dir, const fs::path& state_file) {
  return read_skills_state(skills_dir, state_file);
}
int64_t local_skills_version(const fs::path& skills_dir, const fs::path& state_file) {
  return read_skills_state(skills_dir, state_file).ver;
}
uint64_t local_skills_count(const fs::path& skills_dir, const fs::path& state_file) {
  return read_skills_state(skills_dir, state_file).count;
}
// Brings the state file in line with the pack's own record, for example after an installation that
// swapped the folder but could not write the state. Equal contents are left alone, so repeated
// calls do not rewrite the file.
void settle_skills_state(const fs::path& skills_dir, const fs::path& state_file) {
  std::error_code ec;
  if (!fs::is_directory(skills_dir, ec)) return;
  const fs::path record = skills_dir / kSkillsPackRecord;
  auto own = read_regular_file(record);
  // The record must also parse before its bytes are copied, so that a damaged one does not replace
  // a usable state file.
  if (!own || !parse_state_record(record)) return;
  if (auto current = read_regular_file(state_file); current && *current == *own) return;
  fs::create_directories(state_file.parent_path(), ec);
  if (auto w = write_atomic(state_file, *own); !w) {
    std::fprintf(stderr, "[skills] 状态文件写入失败：%s\n", w.error().c_str());
    std::fflush(stderr);
  }
}

int64_t local_skills_version() { return local_skills_version(skills_dir_path(), skills_state_path()); }
uint64_t local_skills_count() { return local_skills_count(skills_dir_path(), skills_state_path()); }

namespace {

// lstat looks at the entry itself, so a dangling link counts as existing. That suits the renames
// below, which also act on the link and not on its target.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates every folder of `rel` (a cleaned path's folder part) under `base`; folders made earlier
// by this installation are fine. The failing folder and errno on failure.
std::expected<void, std::pair<fs::path, int>> make_folders(InstallCalls& calls, const fs::path& base,
                                                           std::string_view rel) {
  fs::path dir = base;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    // The part after the last slash is the file name and gets no folder: "a/b/c.md" makes "a",
    // then "a/b", and returns.
    if (slash == std::string_view::npos) return {};
    dir /= std::string(rel.substr(start, slash - start));
    if (calls.mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(std::pair{dir, errno});
    start = slash + 1;
  }
}

// The cleaned path of every file, in bundle order. A path listed twice, or one that is a file and
// also the folder of another file, makes the whole bundle wrong.
std::expected<std::vector<std::string>, std::string> bundle_paths(const SkillsBundle& bundle) {
  std::vector<std::string> paths;
  paths.reserve(bundle.files.size());
  std::set<std::string, std::less<>> files;
  std::set<std::string, std::less<>> folders;
  for (const RemoteFile& file : bundle.files) {
    auto cleaned = validate_bundle_path(file.path);
    if (!cleaned) return Fail(fmt::format("技能包里的路径不合法：{}", cleaned.error()));
    // The cleaned forms are compared, so "a\b.md" and "a/b.md" count as the same path.
    if (!files.insert(*cleaned).second) return Fail(fmt::format("技能包里的路径重复了：{}", *cleaned));
    // "a/b/c.md" records the folders "a" and "a/b".
    for (size_t slash = cleaned->find('/'); slash != std::string::npos; slash = cleaned->find('/', slash + 1))
      folders.insert(cleaned->substr(0, slash));
    paths.push_back(std::move(*cleaned));
  }
  // This waits until both sets are complete, because a file "a" may be listed before or after
  // "a/b.md".
  for (const std::string& path : paths)
    if (folders.contains(path)) return Fail(fmt::format("技能包里的 {} 既是文件又是目录", path));
  // The installation record is written last under this name and would overwrite a bundled file; a
  // folder of that name would make its open fail.
  if (files.contains(kSkillsPackRecord) || folders.contains(kSkillsPackRecord))
    return Fail(fmt::format("技能包里的 {} 和安装记录同名，已放弃本次更新", kSkillsPackRecord));
  return paths;
}

// Writes a file of the folder being built; the errno of the step that failed.
std::optional<int> write_new_file(InstallCalls& calls, const fs::path& target, std::string_view bytes) {
  const int fd = calls.open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write_all(calls, fd, bytes.data(), bytes.size());
  // Copied at once because close may change errno; the value is used only when ok is false.
  int err = errno;
  // A failed close counts only when the steps before it succeeded, so the first error is the one
  // returned.
  if (fd >= 0 && calls.close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return err;
  return std::nullopt;
}

// The exchange is refused by file systems (or kernels) that do not offer it.
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EXDEV; }

}  // namespace

std::expected<uint64_t, std::string> install_skills_bundle(const SkillsBundle& bundle, const fs::path& skills_dir,
                                                           const fs::path& state_file, InstallCalls& calls) {
  const fs::path parent = skills_dir.parent_path();
  // With a trailing slash, "x/skills/" has an empty file name and "x/skills" as its parent, which
  // would put the temporary folders inside the live one.
  if (parent.empty() || skills_dir.filename().empty()) return Fail("技能目录没有父目录，路径不对");
  if (bundle.files.size() > kMaxBundleFiles)
    return Fail(fmt::format("技能包里的文件太多（{} 个，最多 {} 个），已放弃本次更新", bundle.files.size(),
                            kMaxBundleFiles));

  // Both names are fixed and both are cleared at the start, so two installations under the same
  // parent must not overlap: the later one would delete the folder the earlier one is filling.
  const fs::path fresh = parent / "skills.new";
  // Putting this folder back has to come before the cleanup that deletes it, or the last copy of
  // the pack would be lost.
  const fs::path old = parent / "skills.old";
  // An earlier run that stopped between the two renames left the previous pack as "skills.old".
  if (!exists_nofollow(skills_dir) && exists_nofollow(old)) (void)calls.rename(old.c_str(), skills_dir.c_str());
  (void)calls.remove_tree(fresh);
  (void)calls.remove_tree(old);

  // One plain mkdir: it fails when anything is still there, so nothing is written through a
  // leftover or a planted link.
  std::error_code ec;
  fs::create_directories(parent, ec);
  // The mode travels with the folder through the swap, so the installed skills folder is 0700,
  // while the folders inside it are requested with 0755.
  if (calls.mkdir(fresh.c_str(), 0700) != 0)
    return Fail(fmt::format("建临时技能目录失败（{}）：{}", fresh.string(), os_error_text(errno)));

  // Ends the installation after a failure once the build folder exists. Callers format errno into
  // the text before the call, so the removal here cannot disturb it.
  auto abandon = [&](std::string text) {
    (void)calls.remove_tree(fresh);
    return Fail(std::move(text));
  };
  // All paths are checked before the first file is written. The result keeps the bundle's order,
  // so entry i belongs to file i.
  auto paths = bundle_paths(bundle);
  if (!paths) return abandon(std::move(paths.error()));
  uint64_t count = 0;
  for (size_t i = 0; i < bundle.files.size(); ++i) {
    const RemoteFile& file = bundle.files[i];
    const std::string* cleaned = &(*paths)[i];
    auto bytes = base64_decode(file.b64);
    if (!bytes) return abandon(fmt::format("技能包里的 {} 内容解不出来", *cleaned));
    // The files go straight into what the model is told to follow: nothing unverified is installed.
    if (file.sha256.empty()) return abandon(fmt::format("技能包里的 {} 没带校验值，已放弃本次更新", *cleaned));
    // The digest covers the decoded bytes, which are exactly what is written below, not the base64
    // text.
    const std::string actual = sha256_hex(*bytes);
    if (!digest_matches(actual, file.sha256))
      return abandon(fmt::format("技能包里的 {} 校验不过（期望 {}…，实际 {}…），已放弃本次更新", *cleaned,
                                 head_bytes(file.sha256, kShownDigestBytes), actual.substr(0, kShownDigestBytes)));

    if (auto made = make_folders(calls, fresh, *cleaned); !made)
      return abandon(fmt::format("建目录失败（{}）：{}", made.error().first.string(), os_error_text(made.error().second)));
    const fs::path target = fresh / *cleaned;
    if (auto failed = write_new_file(calls, target, *bytes))
      return abandon(fmt::format("写文件失败（{}）：{}", target.string(), os_error_text(*failed)));
    ++count;
  }
  // The record goes in with the files, so whichever pack is in place says which version it is.
  const std::string state_text = skills_state_json(bundle.ver, unix_now_secs(), count);
  {
    const fs::path record = fresh / kSkillsPackRecord;
    if (auto failed = write_new_file(calls, record, state_text))
      return abandon(fmt::format("写文件失败（{}）：{}", record.string(), os_error_text(*failed)));
  }

  if (exists_nofollow(skills_dir)) {
    // The exchange is a single step, so there is no moment at which the skills folder is missing.
    if (calls.exchange(fresh.c_str(), skills_dir.c_str()) == 0) {
      // "skills.new" now holds the previous pack.
      (void)calls.remove_tree(fresh);
    } else if (!exchange_unsupported(errno)) {
      return abandon(fmt::format("换上新的技能目录失败：{}", os_error_text(errno)));
    } else {
      // Without the exchange two renames are needed, and between them no skills folder exists. If
      // the process stops there, the next installation finds only "skills.old" and moves it back
      // before doing anything else.
      if (calls.rename(skills_dir.c_str(), old.c_str()) != 0)
        return abandon(fmt::format("腾出技能目录失败（可能被占用）：{}", os_error_text(errno)));
      if (calls.rename(fresh.c_str(), skills_dir.c_str()) != 0) {
        // Saved because the rename that puts the previous pack back may change errno, and the
        // message has to name the first failure.
        const int err = errno;
        (void)calls.rename(old.c_str(), skills_dir.c_str());
        return abandon(fmt::format("换上新的技能目录失败：{}", os_error_text(err)));
      }
      (void)calls.remove_tree(old);
    }
  } else if (calls.rename(fresh.c_str(), skills_dir.c_str()) != 0) {
    return abandon(fmt::format("换上新的技能目录失败：{}", os_error_text(errno)));
  }

  // The new pack is already live here, so a state file that cannot be written is only reported on
  // the console. The pack's own record still gives the right version, and settle_skills_state can
  // copy it later.
  fs::create_directories(state_file.parent_path(), ec);
  if (auto w = write_atomic(state_file, state_text); !w) {
    std::fprintf(stderr, "[skills] 状态文件写入失败：%s\n", w.error().c_str());
    std::fflush(stderr);
  }
  // Counts the bundle's files only; the record added to the folder is not included.
  return count;
}

OrderedJson skills_status(const fs::path& skills_dir, const fs::path& state_file) {
  // One read supplies both values, so version and count come from the same record even if an
  // installation finishes meanwhile.
  const SkillsState state = read_skills_state(skills_dir, state_file);
  OrderedJson o = OrderedJson::object();
  o["ver"] = state.ver;
  o["count"] = state.count;
  o["dir"] = skills_dir.string();
  return o;
}

}  // namespace velmo
