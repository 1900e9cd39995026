/*
 * Decides whether a tool call runs, asks or is refused, and under which key an approval is
 * remembered. The tool's record supplies the function that assesses the call;
 * tool_permission_level then looks up the level and the session's setting in kActions. For shell
 * commands, a remembered approval must also pass may_honour_remembered_approval, which checks the
 * command text itself. Apart from the workspace and extra roots, the results depend on the
 * arguments and constant tables alone.
 */
#include "tools/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/data_root.h"
#include "core/json.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy.h"
#include "tools/tool_table.h"

namespace velmo {

namespace {

// Indexed by the numeric value of PermissionLevel, so the rows must stay in that order.
constexpr PermissionLevelRow kLevels[] = {
    {PermissionLevel::L0, "L0", "只读"},
    {PermissionLevel::L1, "L1", "改项目"},
    {PermissionLevel::L2, "L2", "动环境"},
    {PermissionLevel::L3, "L3", "封死"},
};

using R = ActionRule;
// Rows are indexed by level, and the columns are cautious, standard and full. Full runs L2 calls
// unasked, but L3 follows the policy in all three columns, so a refusal holds under full as well.
constexpr ActionTableRow kActions[] = {
    {PermissionLevel::L0, {R::Run, R::Run, R::Run}},
    {PermissionLevel::L1, {R::AskSummary, R::Run, R::Run}},
    {PermissionLevel::L2, {R::ByPolicy, R::ByPolicy, R::Run}},
    {PermissionLevel::L3, {R::ByPolicy, R::ByPolicy, R::ByPolicy}},
};

// Separates sub-commands from operands: "push" passes, while "-x" and "build.sh" do not, the
// latter because of its dot. Approvals of "git push origin" are thus grouped as "bash:git push",
// those of "bash build.sh" as "bash:bash".
bool is_plain_subcommand(std::string_view w) {
  if (w.empty() || w.front() == '-') return false;
  size_t i = 0;
  while (i < w.size()) {
    const size_t at = i;
    const char32_t c = next_code_point(w, i);
    if (c == 0xFFFD && w.substr(at, i - at) != "\xEF\xBF\xBD") return false;
    if (c != '-' && c != '_' && !is_unicode_alphanumeric(c)) return false;
  }
  return true;
}

}  // namespace

std::span<const PermissionLevelRow> permission_level_table() { return kLevels; }

std::string_view permission_level_text(PermissionLevel level) {
  // The mask keeps the index within the four rows whatever byte was cast to the enum.
  return kLevels[static_cast<uint8_t>(level) & 3].text;
}

std::string_view permission_level_label(PermissionLevel level) {
  return kLevels[static_cast<uint8_t>(level) & 3].label;
}

uint8_t permission_from_settings(std::string_view permission_mode, bool auto_approve) {
  const std::string mode = to_lower_ascii(trim_ws(permission_mode));
  if (mode == "cautious") return kPermissionCautious;
  if (mode == "standard") return kPermissionStandard;
  if (mode == "full") return kPermissionFull;
  return auto_approve ? kPermissionFull : kPermissionStandard;
}

ToolAssessment assess_reading(std::string_view /*tool*/, const Json& /*input*/) {
  return ToolAssessment{PermissionLevel::L0, std::nullopt, {}};
}

ToolAssessment assess_file_edit(std::string_view /*tool*/, const Json& /*input*/) {
  return ToolAssessment{PermissionLevel::L1, std::nullopt, std::string(kEditQuestion)};
}

ToolAssessment assess_shell_command(std::string_view /*tool*/, const Json& input) {
  return check_command_policy(json_string_member(input, "command"));
}

ToolAssessment assess_subagent_start(std::string_view /*tool*/, const Json& input) {
  if (json_string_member(input, "mode") == "write") {
    // Passing an Ask policy is what makes this call stop for the user: L2 is decided by the
    // policy, and without one it would run.
    return subagent_write_approval_text(AssessedPolicy{Decision::Ask, std::string(kSubagentWriteReason)});
  }
  return ToolAssessment{PermissionLevel::L0, std::nullopt, {}};
}

ToolAssessment assess_unknown_tool(std::string_view tool, const Json& /*input*/) {
  std::string reason = fmt::format(kUnknownToolReason, tool);
  return ToolAssessment{PermissionLevel::L2, AssessedPolicy{Decision::Ask, reason}, reason};
}

ToolAssessment approval_question(std::string_view tool, const Json& input) {
  return tool_record(tool).assess(tool, input);
}

std::span<const ActionTableRow> approval_action_table() { return kActions; }

ApprovalAction tool_permission_level(uint8_t permission, const ToolAssessment& assessment) {
  // An unknown setting byte such as 7 falls back to the standard column and never indexes past the
  // row.
  const size_t column = permission <= kPermissionFull ? permission : kPermissionStandard;
  const ActionRule rule = kActions[static_cast<uint8_t>(assessment.level) & 3].by_permission[column];
  switch (rule) {
    case ActionRule::Run:
      return {Decision::Allow, {}};
    case ActionRule::AskSummary:
      return {Decision::Ask, assessment.summary};
    case ActionRule::ByPolicy:
      // No policy means nobody objected, so the call runs.
      if (!assessment.policy) return {Decision::Allow, {}};
      if (assessment.policy->kind == Decision::Deny) return {Decision::Deny, assessment.policy->reason};
      return {Decision::Ask, assessment.policy->reason};
  }
  // Reached only when the cell holds a value outside the three enumerators.
  return {Decision::Allow, {}};
}

std::string approval_signature(std::string_view tool, const Json& input) {
  if (!tool_record(tool).shell_command) return std::string(tool);
  const std::string command = json_string_member(input, "command");
  const auto words = split_ws_words(trim_ws(command));
  if (words.empty()) return std::string(tool);
  if (words.size() >= 2 && is_plain_subcommand(words[1])) return fmt::format("{}:{} {}", tool, words[0], words[1]);
  return fmt::format("{}:{}", tool, words[0]);
}

bool has_shell_control_syntax(std::string_view command) {
  return command.find_first_of(";&|`)<>\n\r") != std::string_view::npos || command.find("$(") != std::string_view::npos;
}

std::vector<std::filesystem::path> remembered_approval_roots(const std::filesystem::path& work_dir) {
  // The working folder is collapsed first, so that "." and ".." parts do not disturb comparison
  // with a target's path.
  std::vector<std::filesystem::path> roots{collapse_path(work_dir)};
  for (auto& extra : cached_extra_roots()) roots.push_back(std::move(extra));
  return roots;
}

bool may_honour_remembered_approval(std::string_view tool, const Json& input,
                                    std::span<const std::filesystem::path> roots) {
  if (!tool_record(tool).shell_command) return true;
  const std::string command = json_string_member(input, "command");
  // All the tests must pass, and the first failure ends the evaluation, so the simple character
  // scan comes before those that take the command apart.
  return !has_shell_control_syntax(command) && runs_plain_words(command) && !runs_inline_script(command) &&
         !deletes_forcibly_or_recursively(command) && !pushes_by_force(command) &&
         !names_target_outside(command, roots);
}

bool may_honour_remembered_approval(std::string_view tool, const Json& input) {
  return may_honour_remembered_approval(tool, input, remembered_approval_roots(workspace_dir()));
}

// Built as a JSON array, so that neighbouring parts cannot run together into the key of another
// call. "git push" and "git push --tags" share a signature but differ in their options, hence in
// their keys. The dump replaces invalid UTF-8, as the default handler would throw on it.
std::string remembered_approval_key(std::string_view tool, const Json& input) {
  const ToolAssessment a = approval_question(tool, input);
  Json key = Json::array({approval_signature(tool, input), permission_level_text(a.level), a.summary});
  if (a.policy) key.push_back(Json::array({a.policy->kind == Decision::Deny ? "deny" : "ask", a.policy->reason}));
  if (tool_record(tool).shell_command) {
    // The same program, sub-command and options; the operands may differ.
    const CommandShape shape = command_shape(json_string_member(input, "command"));
    key.push_back(Json::array({shape.program, shape.subcommand, shape.options, shape.settings}));
  }
  // `$'…'` words may decode to bytes that are no UTF-8; they are kept apart from the words around them.
  return key.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velmo
