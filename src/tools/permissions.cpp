#include "tools/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/data_root.h"
#include "core/json.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "core/unicode_case.h"
#include "tools/policy.h"
#include "tools/tool_table.h"

namespace velmo {

namespace {

constexpr PermissionLevelRow kLevels[] = {
    {PermissionLevel::L0, "L0", "只读"},
    {PermissionLevel::L1, "L1", "改项目"},
    {PermissionLevel::L2, "L2", "动环境"},
    {PermissionLevel::L3, "L3", "封死"},
};

using R = ActionRule;
constexpr ActionTableRow kActions[] = {
    {PermissionLevel::L0, {R::Run, R::Run, R::Run}},
    {PermissionLevel::L1, {R::AskSummary, R::Run, R::Run}},
    {PermissionLevel::L2, {R::ByPolicy, R::ByPolicy, R::Run}},
    {PermissionLevel::L3, {R::ByPolicy, R::ByPolicy, R::ByPolicy}},
};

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

// Options of rm and git rm that delete whole trees or without asking.
constexpr std::string_view kRecursiveOrForcedDelete[] = {"-r", "-R", "-f", "--recursive", "--force"};
constexpr std::string_view kForcedClean[] = {"-f", "--force"};
constexpr std::string_view kForcePush[] = {"-f", "--force", "--force-with-lease", "--force-if-includes", "--mirror"};

// "-la" is "-l" and "-a"; any other option word stays whole.
void add_option(std::vector<std::string>& options, const std::string& word) {
  const bool letters = word.size() > 2 && word[1] != '-' &&
                       std::all_of(word.begin() + 1, word.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                       });
  if (!letters) {
    options.push_back(word);
    return;
  }
  for (size_t i = 1; i < word.size(); ++i) options.push_back(std::string{'-', word[i]});
}

template <class Range>
bool has_any_option(const std::vector<std::string>& options, const Range& wanted) {
  return std::any_of(options.begin(), options.end(), [&](const std::string& o) {
    return std::find(std::begin(wanted), std::end(wanted), o) != std::end(wanted);
  });
}

bool has_parent_step(std::string_view path) {
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

std::span<const PermissionLevelRow> permission_level_table() { return kLevels; }

std::string_view permission_level_text(PermissionLevel level) {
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
  const size_t column = permission <= kPermissionFull ? permission : kPermissionStandard;
  const ActionRule rule = kActions[static_cast<uint8_t>(assessment.level) & 3].by_permission[column];
  switch (rule) {
    case ActionRule::Run:
      return {Decision::Allow, {}};
    case ActionRule::AskSummary:
      return {Decision::Ask, assessment.summary};
    case ActionRule::ByPolicy:
      if (!assessment.policy) return {Decision::Allow, {}};
      if (assessment.policy->kind == Decision::Deny) return {Decision::Deny, assessment.policy->reason};
      return {Decision::Ask, assessment.policy->reason};
  }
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

namespace {

CommandShape shape_of_words(std::span<const std::string> words) {
  CommandShape shape;
  if (words.empty()) return shape;
  shape.program = words[0];
  size_t i = 1;
  const bool git = program_name(words[0]) == "git";
  // git's own options come before its sub-command; some take the next word.
  while (git && i < words.size() && words[i].size() > 1 && words[i].front() == '-') {
    const auto& globals = git_global_arg_options();
    const bool takes_argument = std::find(globals.begin(), globals.end(), words[i]) != globals.end();
    add_option(shape.options, words[i]);
    if (takes_argument && i + 1 < words.size()) shape.operands.push_back(words[++i]);
    ++i;
  }
  if (i < words.size() && (git ? !words[i].starts_with('-') : is_plain_subcommand(words[i]))) shape.subcommand = words[i++];
  bool options_end = false;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!options_end && w == "--") {
      options_end = true;
    } else if (!options_end && w.size() > 1 && w.front() == '-') {
      add_option(shape.options, w);
      if (const size_t eq = w.find('='); eq != std::string::npos) shape.operands.push_back(w.substr(eq + 1));
    } else {
      shape.operands.push_back(w);
    }
  }
  std::sort(shape.options.begin(), shape.options.end());
  shape.options.erase(std::unique(shape.options.begin(), shape.options.end()), shape.options.end());
  return shape;
}

// The words of the simple command that starts at word `from`.
std::span<const std::string> from_word(const std::vector<std::string>& words, size_t from) {
  return std::span<const std::string>(words).subspan(from);
}

}  // namespace

CommandShape command_shape(std::string_view command) {
  return shape_of_words(split_shell_words(trim_ws(command)));
}

bool deletes_forcibly_or_recursively(std::string_view command) {
  const std::vector<std::string> words = split_shell_words(trim_ws(command));
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string program = program_name(words[i]);
    if (program == "rm") {
      // Everything after the program word, so `sudo rm -rf` and `xargs rm -r` count too.
      const CommandShape rest = shape_of_words(from_word(words, i));
      if (has_any_option(rest.options, kRecursiveOrForcedDelete)) return true;
    } else if (program == "find") {
      if (std::find(words.begin() + static_cast<std::ptrdiff_t>(i), words.end(), "-delete") != words.end()) return true;
    } else if (program == "git") {
      const CommandShape git = shape_of_words(from_word(words, i));
      if (git.subcommand == "rm" && has_any_option(git.options, kRecursiveOrForcedDelete)) return true;
      if (git.subcommand == "clean" && has_any_option(git.options, kForcedClean)) return true;
    }
  }
  return false;
}

bool pushes_by_force(std::string_view command) {
  const std::vector<std::string> words = split_shell_words(trim_ws(command));
  for (size_t i = 0; i < words.size(); ++i) {
    if (program_name(words[i]) != "git") continue;
    const CommandShape git = shape_of_words(from_word(words, i));
    if (git.subcommand != "push") continue;
    if (has_any_option(git.options, kForcePush)) return true;
    for (const std::string& o : git.options)
      if (o.starts_with("--force-with-lease=")) return true;
    for (const std::string& operand : git.operands)
      if (operand.starts_with('+')) return true;  // "+main": a forced update of that ref
  }
  return false;
}

bool names_target_outside(std::string_view command, std::span<const std::filesystem::path> roots) {
  const CommandShape shape = command_shape(command);
  const auto inside_a_root = [&](const std::filesystem::path& p) {
    return std::any_of(roots.begin(), roots.end(), [&](const auto& root) { return !root.empty() && path_within(p, root); });
  };
  for (const std::string& word : shape.operands) {
    if (word.starts_with('~') || word.starts_with('$')) return true;  // the home folder or a variable
    if (word.starts_with('/')) {
      if (!inside_a_root(collapse_path(word))) return true;
      continue;
    }
    if (!has_parent_step(word)) continue;
    if (roots.empty() || roots.front().empty()) return true;
    const std::filesystem::path resolved = collapse_path(roots.front() / word);
    if (resolved.empty() || !inside_a_root(resolved)) return true;
  }
  return false;
}

std::vector<std::filesystem::path> remembered_approval_roots(const std::filesystem::path& work_dir) {
  std::vector<std::filesystem::path> roots{collapse_path(work_dir)};
  for (auto& extra : cached_extra_roots()) roots.push_back(std::move(extra));
  return roots;
}

bool may_honour_remembered_approval(std::string_view tool, const Json& input,
                                    std::span<const std::filesystem::path> roots) {
  if (!tool_record(tool).shell_command) return true;
  const std::string command = json_string_member(input, "command");
  return !has_shell_control_syntax(command) && !runs_inline_script(command) &&
         !deletes_forcibly_or_recursively(command) && !pushes_by_force(command) &&
         !names_target_outside(command, roots);
}

bool may_honour_remembered_approval(std::string_view tool, const Json& input) {
  return may_honour_remembered_approval(tool, input, remembered_approval_roots(workspace_dir()));
}

std::string remembered_approval_key(std::string_view tool, const Json& input) {
  const ToolAssessment a = approval_question(tool, input);
  Json key = Json::array({approval_signature(tool, input), permission_level_text(a.level), a.summary});
  if (a.policy) key.push_back(Json::array({a.policy->kind == Decision::Deny ? "deny" : "ask", a.policy->reason}));
  if (tool_record(tool).shell_command) {
    // The same program, sub-command and options; the operands may differ.
    const CommandShape shape = command_shape(json_string_member(input, "command"));
    key.push_back(Json::array({shape.program, shape.subcommand, shape.options}));
  }
  return key.dump();
}

}  // namespace velmo
