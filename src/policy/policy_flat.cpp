// Reading a text flat, for what is too deep or too long to follow: every level of quoting opened at
// once and every word tried as a program.
#include <set>

#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy_budget.h"
#include "policy/policy_internal.h"

namespace velmo::policy_detail {

namespace {

// Words tried after each program word, at most.
constexpr size_t kFlatWindow = 16;

// Programs a refusal may speak for: the refusal tables' own, and those refused by their operands.
bool may_be_refused(std::string_view name) {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out{"dd", "tee", "shred", "cp", "kill", "systemctl", "rm", "rmdir", "srm", "mv",
                                           "find", "rsync", "gio", "trash", "trash-put", "unlink", "truncate"};
    for (const auto& r : deny_programs()) out.emplace(r.program);
    for (const auto& r : deny_subcommands()) out.emplace(r.program);
    return out;
  }();
  return names.contains(name) || names.contains(name.substr(0, name.find('.'))) || deletes_operands(name);
}

bool ends_command(char c) { return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '\n' || c == '<' || c == '>'; }
bool ends_word(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '{' || c == '}' || c == '$' || ends_command(c); }

}  // namespace

std::optional<PolicyVerdict> refused_anywhere(std::string_view text) {
  // Quotes and escapes dropped: what any level of quoting holds stands in the open.
  std::string flat;
  flat.reserve(text.size());
  for (const char c : text) {
    if (c != '\'' && c != '"' && c != '\\' && c != '`') flat.push_back(c);
  }
  if (auto v = whole_text_verdict(to_lower_unicode(flat)); v && v->kind == Decision::Deny) return v;

  // The words of each command, ended by an operator or a bracket.
  std::vector<std::vector<shell::Word>> commands(1);
  for (size_t i = 0; i < flat.size();) {
    if (ends_command(flat[i])) {
      if (!commands.back().empty()) commands.emplace_back();
      ++i;
      continue;
    }
    if (ends_word(flat[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < flat.size() && !ends_word(flat[end])) ++end;
    const std::string word = flat.substr(i, end - i);
    commands.back().push_back(shell::Word{.text = word, .raw = word});
    i = end;
  }
  for (const auto& words : commands) {
    for (size_t k = 0; k < words.size(); ++k) {
      if (!may_be_refused(program_name(words[k].text))) continue;
      shell::Command cmd;
      const size_t end = std::min(words.size(), k + kFlatWindow);
      cmd.words.assign(words.begin() + static_cast<std::ptrdiff_t>(k), words.begin() + static_cast<std::ptrdiff_t>(end));
      const Located c = locate(cmd.words);
      if (!c.has_program()) continue;
      if (auto v = table_verdict(c, Folder{}); v && v->kind == Decision::Deny) return v;
      if (auto v = device_verdict(c, cmd); v && v->kind == Decision::Deny) return v;
    }
  }
  return std::nullopt;
}

}  // namespace velmo::policy_detail
