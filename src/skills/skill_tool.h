#pragma once
// The agent tool `skill`: loads the whole SKILL.md of one installed skill into the conversation and
// counts every successful load in "skill_usage.json" of the app-data folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "protocol/message.h"
#include "protocol/tool_outcome.h"

namespace velmo {

// Where the tool looks and writes; the defaults are the real folders. Tests point them elsewhere
// and may swap the file reader to make a read fail.
struct SkillToolEnv {
  std::filesystem::path skills_folder;  // default: skills_dir()
  std::filesystem::path usage_file;     // default: skill_usage_path()
  std::function<std::expected<std::string, std::string>(const std::filesystem::path&)> read_skill_file;

  static SkillToolEnv real();
};

// app_data_dir() / "skill_usage.json".
std::filesystem::path skill_usage_path();

// Input {"skill": name}. The name (trimmed) is a folder name of the skills folder; a blank name, a
// name that looks like a path, an unknown name and an unreadable SKILL.md are error outcomes.
// Synchronous; never fails otherwise.
ToolOutcome run_skill_tool(const Json& input);
ToolOutcome run_skill_tool(const Json& input, const SkillToolEnv& env);

// Counts one load of `name` at Unix second `now` in `usage_file`: {"name": {"first", "last", "n"}}.
// Loads within this process are serialised, so none goes uncounted. A missing file starts empty.
// A file that cannot be read is left alone (this load goes uncounted). A file that does not parse,
// or whose top level is not an object, is first copied whole to "skill_usage.json.damaged-{now}"
// beside it and a console line says so; only then is a fresh object written (if the copy fails, the
// damaged file is left as it is). Write failures are otherwise ignored: counting never changes the
// tool's result.
void count_skill_use(const std::filesystem::path& usage_file, const std::string& name, uint64_t now);

}  // namespace velmo
