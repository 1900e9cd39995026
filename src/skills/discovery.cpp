/*
 * Finds skills by reading the front matter of SKILL.md in each direct subfolder of a directory. A
 * small line scanner does this, not a YAML parser: it takes the top-level name and description and
 * passes over everything else. A problem with a single folder skips that folder, so discovery
 * returns what it can and reports no error.
 */
#include "skills/discovery.h"

#include <algorithm>
#include <system_error>

#include "core/data_root.h"
#include "core/fs.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Lines split at LF, one CR before each LF removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Runs at least once, so an empty text gives one empty line; "a\r\nb" gives a and b, and "a\n"
  // gives a and an empty line.
  while (true) {
    const size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string_view unquote(std::string_view v) {
  // The length check keeps a lone quote from counting as both ends. Only a matching pair is
  // removed, and escapes inside stay as written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

fs::path skills_dir() { return claude_home_dir() / "skills"; }

SkillFrontMatter parse_skill_front_matter(std::string_view text) {
  SkillFrontMatter fm;
  const auto lines = split_lines(text);
  if (lines.empty() || trim_ws(lines.front()) != "---") return fm;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view raw = lines[i];
    const std::string_view t = trim_ws(raw);
    if (t.empty()) continue;
    if (t == "---") break;
    if (t.front() == '#') continue;
    if (raw.front() == ' ' || raw.front() == '\t') continue;  // continuation of a multi-line value
    // The first colon divides, so "description: a: b" keeps "a: b" as its value.
    const size_t colon = raw.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = to_lower_ascii(trim_ws(raw.substr(0, colon)));
    const std::string_view value = unquote(trim_ws(raw.substr(colon + 1)));
    if (key == "name") {
      // The first non-empty value wins; a later duplicate is ignored.
      if (fm.name.empty()) fm.name = std::string(value);
    } else if (key == "description") {
      if (fm.description.empty()) fm.description = std::string(value);
    }
  }
  return fm;
}

std::vector<SkillEntry> discover_skills(const fs::path& dir) {
  std::vector<SkillEntry> skills;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return skills;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway keeps the skills found so far.
    if (ec) break;
    const fs::path folder = it->path();
    std::error_code st_ec;
    // status follows links, so a link to a folder counts as a folder.
    if (!fs::is_directory(fs::status(folder, st_ec)) || st_ec) continue;
    const fs::path md = folder / "SKILL.md";
    auto bytes = read_file_prefix(md, kSkillFileReadLimit);
    if (!bytes) continue;  // a folder without a readable SKILL.md is no skill
    const SkillFrontMatter fm = parse_skill_front_matter(decode_utf8_lossy(bytes->bytes));
    SkillEntry e;
    e.dir_name = decode_utf8_lossy(folder.filename().native());
    e.name = fm.name.empty() ? e.dir_name : fm.name;
    e.description = fm.description;
    e.skill_md_path = md;
    skills.push_back(std::move(e));
  }
  // Directory order is unspecified; sorting by folder name makes the result repeatable.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const SkillEntry& a, const SkillEntry& b) { return a.dir_name < b.dir_name; });
  return skills;
}

}  // namespace velmo
