#pragma once
// The system prompt of an agent session and the raw value of its first event ("init"). Both are
// built once, at session start: the prompt is a fixed working brief with four values filled in,
// followed by the user's rules files (global, then the project's) and the list of installed skills.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/session_events.h"
#include "protocol/message.h"
#include "protocol/tool_definition.h"
#include "skills/discovery.h"
#include "tools/shell_choice.h"

namespace velmo {

// Limits of what the prompt takes from files. Rules files count bytes; descriptions count characters.
inline constexpr size_t kRulesFileByteLimit = 20000;
inline constexpr size_t kRulesSectionsByteLimit = 32000;
inline constexpr size_t kPromptSkillLimit = 120;
inline constexpr size_t kSkillDescriptionCharLimit = 120;
// The most sub-agents that may run at once, as the prompt tells the model.
inline constexpr int kPromptParallelAgents = 3;

// One rules file the prompt may take in: its label ("全局" or "项目") and its path.
struct RulesSource {
  std::string label;
  std::filesystem::path path;
};

// The three sources, in order: "全局" VELMO.md in the configuration home, "项目" VELMO.md and
// "项目" AGENTS.md in the work folder.
std::vector<RulesSource> rules_sources(const std::filesystem::path& work_dir,
                                       const std::filesystem::path& config_home);

// What the prompt takes from outside the work folder. `current_prompt_facts` gathers the live
// values: the shell choice's label, `claude_home_dir()` and the clock.
struct PromptFacts {
  std::string shell_label;
  std::filesystem::path config_home;  // holds the global VELMO.md and the folder "skills"
  std::chrono::system_clock::time_point now;
  int parallel_agents = kPromptParallelAgents;
};
PromptFacts current_prompt_facts();

// The system prompt for a session in `work_dir`. Never fails: whatever cannot be read is left out.
std::string build_rules_prompt(const std::filesystem::path& work_dir);
std::string build_rules_prompt(const std::filesystem::path& work_dir, const PromptFacts& facts);

// The pieces, in the order the prompt joins them.
// "2026-03-05": the UTC date of `t`; a time before 1970 gives "1970-01-01".
std::string format_prompt_date(std::chrono::system_clock::time_point t);
// The fixed brief, ending with a line break.
std::string main_prompt_text(int parallel_agents, std::string_view work_dir_text, std::string_view shell_label,
                             std::string_view date);
// The rules header and one section per usable file; empty when no file was usable.
std::string rules_prompt_part(const std::vector<RulesSource>& sources);
// The skills header and the first 120 skills, with a note on the rest; empty without skills.
std::string skills_prompt_part(const std::vector<SkillEntry>& skills, std::string_view skills_dir_text);

// The names of a tool catalogue (a JSON array of tool definitions), in order; entries that are no
// object with a string "name" are passed over.
std::vector<std::string> catalogue_tool_names(const Json& catalogue);
std::vector<std::string> catalogue_tool_names(const OrderedJson& catalogue);
std::vector<std::string> catalogue_tool_names(const std::vector<ToolDefinition>& catalogue);

// The init event {backend, cwd, model, shell, shell_path, subtype, tools, type} of a session:
// its model, its work folder, the built-in tool names in catalogue order and the shell choice.
InitEvent build_init_event(std::string_view model, const std::filesystem::path& work_dir,
                           const std::vector<std::string>& tool_names, const ShellChoice& shell);
// The same with the process's shell choice (made here if it was not made yet).
InitEvent build_init_event(std::string_view model, const std::filesystem::path& work_dir,
                           const std::vector<std::string>& tool_names);
// The event's raw record.
Json build_init_record(std::string_view model, const std::filesystem::path& work_dir,
                       const std::vector<std::string>& tool_names, const ShellChoice& shell);
// The same with the process's shell choice (made here if it was not made yet).
Json build_init_record(std::string_view model, const std::filesystem::path& work_dir,
                       const std::vector<std::string>& tool_names);

}  // namespace velmo
