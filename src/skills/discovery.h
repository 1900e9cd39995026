#pragma once
// Installed skills: every direct subfolder of the skills folder that holds a readable "SKILL.md".
// The file's optional front matter (between two "---" lines at its top) gives a name and a
// one-line description; nothing else of YAML is understood.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct SkillEntry {
  std::string dir_name;      // the folder's own name; the key the skill tool loads it by
  std::string name;          // the front matter's name, else dir_name; never empty
  std::string description;   // the front matter's description, may be empty
  std::filesystem::path skill_md_path;
};

struct SkillFrontMatter {
  std::string name;         // empty when none was given
  std::string description;  // empty when none was given
};

// Discovery reads at most this much of each SKILL.md; the front matter sits at the top.
inline constexpr size_t kSkillFileReadLimit = 4u << 20;

// `claude_home_dir()` joined with "skills". Creates nothing.
std::filesystem::path skills_dir();

// The name and description of a SKILL.md text (already decoded). Front matter exists only when the
// first line, trimmed of white space, is exactly "---"; it runs to the next line that trims to
// "---", or to the end of the text.
SkillFrontMatter parse_skill_front_matter(std::string_view text);

// The skills of `dir`, sorted by dir_name in byte order. A folder that is missing or cannot be
// listed gives an empty list; an entry that cannot be read is left out. Never fails.
std::vector<SkillEntry> discover_skills(const std::filesystem::path& dir);

}  // namespace velmo
