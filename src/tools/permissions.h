#pragma once
// Permission levels, the assessment of a tool call, the action table that turns an assessment and the
// session's permission setting into run / ask / refuse, and the signature under which approvals are
// remembered. Pure functions over constant tables; the waiting and the approval maps live in agent/.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/assessment.h"
#include "policy/approval_shape.h"
#include "protocol/message.h"

namespace velmo {

struct PermissionLevelRow {
  PermissionLevel level;
  std::string_view text;   // "L0" .. "L3"
  std::string_view label;  // "只读", "改项目", "动环境", "封死"
};
std::span<const PermissionLevelRow> permission_level_table();
std::string_view permission_level_text(PermissionLevel level);
std::string_view permission_level_label(PermissionLevel level);

// The session's permission setting, one byte.
inline constexpr uint8_t kPermissionCautious = 0;
inline constexpr uint8_t kPermissionStandard = 1;
inline constexpr uint8_t kPermissionFull = 2;

// The setting from the saved "permissionMode" text and the legacy "autoApprove" flag: the text trimmed
// and ASCII-lower-cased names "cautious", "standard" or "full"; anything else leaves it to the flag
// (true gives full, false standard).
uint8_t permission_from_settings(std::string_view permission_mode, bool auto_approve);

inline constexpr std::string_view kEditQuestion = "会修改工作区里的文件";
inline constexpr std::string_view kUnknownToolReason = "要执行一个没见过的工具「{}」";  // fmt: tool name

// The assessments a tool record names (tools/tool_table.h).
// L0, nothing to ask (read, glob, grep, web_search, skill).
ToolAssessment assess_reading(std::string_view tool, const Json& input, const std::atomic<bool>* stop = nullptr);
// L1 with kEditQuestion (edit, write).
ToolAssessment assess_file_edit(std::string_view tool, const Json& input, const std::atomic<bool>* stop = nullptr);
// The command policy on the input's "command" (the empty text when that is missing or not a string).
// A raised `stop` ends the judging at once (Ask, unless a refusal was already found).
ToolAssessment assess_shell_command(std::string_view tool, const Json& input, const std::atomic<bool>* stop = nullptr);
// A sub-agent start: "mode" "write" is L2 Ask with kSubagentWriteReason, any other L0.
ToolAssessment assess_subagent_start(std::string_view tool, const Json& input, const std::atomic<bool>* stop = nullptr);
// L2 Ask with kUnknownToolReason filled with the tool's name.
ToolAssessment assess_unknown_tool(std::string_view tool, const Json& input, const std::atomic<bool>* stop = nullptr);

// The assessment of a call by its tool's record; a name without one is an unknown tool.
ToolAssessment approval_question(std::string_view tool, const Json& input, const std::atomic<bool>* stop = nullptr);

// Allow (run), Ask with the text to show, or Deny (refuse) with the reason.
struct ApprovalAction {
  Decision kind = Decision::Allow;
  std::string text;
  bool operator==(const ApprovalAction&) const = default;
};

// One cell of the action table.
enum class ActionRule : uint8_t {
  Run,          // run unasked
  AskSummary,   // ask with the assessment's summary
  ByPolicy,     // none → run, Ask → ask with the reason, Deny → refuse with the reason
};
struct ActionTableRow {
  PermissionLevel level;
  std::array<ActionRule, 3> by_permission;  // cautious, standard, full
};
std::span<const ActionTableRow> approval_action_table();

// The action for an assessment under a permission setting. A setting byte other than 0, 1, 2 is
// taken as standard.
ApprovalAction tool_permission_level(uint8_t permission, const ToolAssessment& assessment);

// The unit in which approvals are remembered. A shell-command tool (bash): the "command" trimmed and
// split at white space; no word gives "bash"; a second word made only of letters, digits, "-" and "_"
// and not starting with "-" gives "bash:{first} {second}", otherwise "bash:{first}". Every other
// tool: its name.
std::string approval_signature(std::string_view tool, const Json& input);

// Shell control or substitution syntax: ; & | ` $( ) < > or a line break.
bool has_shell_control_syntax(std::string_view command);

// The working folder and the extra roots of the settings.
std::vector<std::filesystem::path> remembered_approval_roots(const std::filesystem::path& work_dir);

// A remembered approval is honoured for a bash command only when the command holds no control or
// substitution syntax (which could chain something else after the approved words), runs only plain
// words (nothing the shell changes before it runs them), hands no inline
// script to an interpreter, deletes nothing forcibly or recursively, forces no push, deletes no remote
// branch or tag ("git push origin :main") and names no target outside the roots; such a command is asked again. Tools that run no shell command: always.
// The form without roots takes the workspace folder of the data root (where window sessions work).
bool may_honour_remembered_approval(std::string_view tool, const Json& input,
                                    std::span<const std::filesystem::path> roots);
bool may_honour_remembered_approval(std::string_view tool, const Json& input);

// What an allowed call is remembered under: its signature and its assessment (same level, same
// reason), and for a shell command the same program, sub-command, option set and settings. So "bash build.sh"
// remembered does not cover "bash -c 'rm -rf x'", nor "git push" cover "git push --tags".
// This form takes the assessment already made of the call and judges nothing; the shell command's
// shape is one linear reading of its text.
std::string remembered_approval_key(std::string_view tool, const Json& input, const ToolAssessment& assessment);
// The same key for a call not yet assessed: assesses it first (a shell command through the command policy).
std::string remembered_approval_key(std::string_view tool, const Json& input);

}  // namespace velmo
