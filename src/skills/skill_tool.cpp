/*
 * Answers a skill call with the text of the named folder's SKILL.md, wrapped for the model to
 * follow. run_skill_tool checks the name, then the file, then the read, and a failure at any of
 * these ends the call with an error outcome before anything is counted. A finished load goes on to
 * count_skill_use, which rewrites the whole usage file under a process-wide lock.
 */
#include "skills/skill_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/text_decode.h"
#include "skills/discovery.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// One read-modify-write of the usage file at a time within the process.
std::mutex g_usage_mu;

// A non-object input, a missing or non-string member and a blank name all come back as an empty
// string, which the caller reports as a missing parameter.
std::string skill_name_of(const Json& input) {
  if (!input.is_object()) return {};
  auto it = input.find("skill");
  if (it == input.end() || !it->is_string()) return {};
  return std::string(trim_ws(it->get_ref<const std::string&>()));
}

// The name is later joined to the skills folder, where a leading slash would replace that folder
// and ".." would climb out of it. The dots are matched anywhere, so "a..b" is refused as well.
bool looks_like_path(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

// Folder names of the skills folder (links followed), valid UTF-8 only, in byte order, joined "、".
std::string available_skill_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    if (!fs::is_directory(fs::status(it->path(), st_ec)) || st_ec) continue;
    std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, "、"));
}

}  // namespace

SkillToolEnv SkillToolEnv::real() {
  SkillToolEnv env;
  env.skills_folder = skills_dir();
  env.usage_file = skill_usage_path();
  return env;
}

fs::path skill_usage_path() { return app_data_dir() / "skill_usage.json"; }

void count_skill_use(const fs::path& usage_file, const std::string& name, uint64_t now) {
  // Held from the read to the write: two loads that both read n = 4 would otherwise both store 5.
  std::lock_guard lock(g_usage_mu);
  Json counts = Json::object();
  std::error_code ec;
  const fs::file_status st = fs::status(usage_file, ec);
  // Only a definite "not found" starts from an empty object. A status that fails for another
  // reason still goes to read_file, whose failure ends the call.
  if (st.type() != fs::file_type::not_found) {
    auto bytes = read_file(usage_file);
    if (!bytes) return;  // unreadable: keep its counts rather than overwrite them
    auto parsed = parse_json_strict(*bytes);
    if (parsed && parsed->is_object()) {
      counts = std::move(*parsed);
    } else {
      // Damaged: keep the old text beside it before starting afresh, so no count is lost unseen.
      fs::path keep = usage_file;
      keep += fmt::format(".damaged-{}", now);
      if (!write_atomic(keep, *bytes)) return;
      std::fprintf(stderr, "[skills] skill_usage.json 读不懂，原文件另存为 %s，重新计数\n", keep.c_str());
    }
  }

  auto it = counts.find(name);
  if (it == counts.end()) {
    // The entry starts at 0 and the step below makes it 1, the same path that raises an existing
    // entry.
    it = counts.emplace(name, Json{{"n", 0}, {"first", now}, {"last", now}}).first;
  }
  // An entry of another type is left as it is, and this load goes uncounted.
  if (it->is_object()) {
    Json& entry = *it;
    auto n = entry.find("n");
    // A missing n, or one that is not an unsigned number, restarts at 1; the largest value stays
    // put instead of wrapping to 0.
    uint64_t next = 1;
    if (n != entry.end() && n->is_number_unsigned()) {
      const uint64_t old = n->get<uint64_t>();
      next = old == std::numeric_limits<uint64_t>::max() ? old : old + 1;
    }
    entry["n"] = next;
    entry["last"] = now;
    if (!entry.contains("first")) entry["first"] = now;
  }

  fs::create_directories(usage_file.parent_path(), ec);
  (void)write_atomic(usage_file, dump_pretty(counts));
}

ToolOutcome run_skill_tool(const Json& input) { return run_skill_tool(input, SkillToolEnv::real()); }

ToolOutcome run_skill_tool(const Json& input, const SkillToolEnv& env) {
  const std::string name = skill_name_of(input);
  if (name.empty()) return tool_error_output("缺少参数 skill（技能名）");
  if (looks_like_path(name)) {
    ToolOutcome out =
        tool_error_output(fmt::format("「{}」不是技能名，是路径。技能名就是清单里那一行的名字，不带斜杠。", name));
    out.no_terminal_remark = true;
    return out;
  }

  const fs::path folder = env.skills_folder / name;
  const fs::path file = folder / "SKILL.md";
  std::error_code ec;
  // status follows links, so a SKILL.md that links to a regular file is accepted.
  if (!fs::is_regular_file(fs::status(file, ec)) || ec) {
    return tool_error_output(
        fmt::format("没有叫「{}」的技能。可用的是：{}", name, available_skill_names(env.skills_folder)));
  }

  // Whole file; the reader refuses anything that turned into a pipe or device since the check.
  std::expected<std::string, std::string> bytes;
  // A reader set in the environment takes precedence. The normal read passes the largest size as
  // its limit, so the text is not cut at discovery's 4 MiB.
  if (env.read_skill_file) {
    bytes = env.read_skill_file(file);
  } else if (auto whole = read_file_prefix(file, std::numeric_limits<size_t>::max())) {
    bytes = std::move(whole->bytes);
  } else {
    bytes = std::unexpected(std::move(whole.error()));
  }
  if (!bytes) return tool_error_output(fmt::format("技能文件读不了 {}：{}", file.string(), bytes.error()));

  std::string text = fmt::format("<skill name=\"{}\">\n", name);
  text += decode_ansi_text(*bytes);
  text += "\n</skill>\n\n（上面的做法已经完整读进来了，照着做即可。这个技能自己的文件都在 ";
  text += folder.string();
  text += " 下，需要别的附件时用 read 带完整路径去读。）";

  // A clock before 1970 is raised to 0 first, since the cast would turn a negative value into a
  // huge one.
  count_skill_use(env.usage_file, name, static_cast<uint64_t>(std::max<int64_t>(unix_seconds(), 0)));
  return tool_text_output(std::move(text));
}

}  // namespace velmo
