#pragma once
// A small, bounded static evaluator of a command text: the literal values its commands give their
// variables (assignments, `for`, `read <<<`, `set --`, arrays, `declare`/`export`, `printf -v`), the
// words those values form once substituted, brace-expanded and split, and the commands that would
// then run. Whatever it cannot evaluate keeps its written form, so nothing here makes a command
// milder; it only lets a command formed from the text's own pieces be judged as if written out.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "policy/policy_budget.h"
#include "policy/policy_internal.h"
#include "policy/shell_lexer.h"

namespace velmo::policy_detail {

// Each variable's possible values (at most a few), each a list of elements: one for a plain variable,
// several for an array or the positional parameters ("@").
using Values = std::vector<std::vector<std::string>>;

// The values a text gave its variables so far. A nested text starts from its parent's without
// copying them: what it sets or unsets lies over the parent's. The bytes it holds count against the
// judgement's budget.
class ShellState {
 public:
  explicit ShellState(Budget* budget = nullptr, const ShellState* parent = nullptr)
      : budget_(budget), parent_(parent) {}
  ShellState(const ShellState&) = delete;
  ShellState& operator=(const ShellState&) = delete;
  ~ShellState() {
    if (budget_) budget_->release(held_);
  }

  // The values of `name` here or in the texts around it; null when it has none.
  const Values* find(std::string_view name) const;
  // Sets `name` (no values unsets it). Past the memory budget the name is forgotten.
  void set(const std::string& name, Values values);
  void erase(const std::string& name) { set(name, {}); }
  Budget* budget() const { return budget_; }

 private:
  static size_t bytes_of(const std::string& name, const Values& values);

  std::map<std::string, Values, std::less<>> vars_;  // no values: unset here, whatever the parent holds
  Budget* budget_;
  const ShellState* parent_;
  size_t held_ = 0;
};

// Records what `cmd` assigns, for the commands after it.
void track_command(ShellState& state, const shell::Command& cmd, const Folder& cwd);

// The command lines `cmd` forms once its words are evaluated, when that changes anything (at most a
// few). `cut_short` is set when the budget ran out before they were all formed.
std::vector<std::string> candidate_commands(const ShellState& state, const shell::Command& cmd, const Folder& cwd,
                                            bool& cut_short);

// The ways one word as written (`raw`) may come out, each as its fields; what cannot be evaluated
// keeps its written form. `resolved` tells whether anything was evaluated.
struct Expanded {
  std::vector<std::vector<std::string>> ways;
  bool resolved = false;
};
Expanded expand_fields(const ShellState& state, std::string_view raw, const Folder& cwd);
// The ways an assignment's value as written may come out (not split into fields).
std::vector<std::string> expand_value(const ShellState& state, std::string_view raw, const Folder& cwd);

// What the command `c` (its words evaluated) prints when the text determines it: echo and printf of
// known words, pwd in a known folder, realpath/readlink -f, dirname, printenv, the line getent passwd
// gives, and (reading `input`) a field cut from known text. `exact`: every word's value is known
// (what getent gives does not depend on it).
std::optional<std::string> determined_output(const Located& c, const Folder& cwd, const ShellState& state,
                                             const std::optional<std::string>& input, bool exact);

// The most a file the text writes, or a command's output it feeds on, is kept with: past it the
// content is unknown.
inline constexpr size_t kMostKeptBytes = 64 * 1024;

// What printf prints for a fixed format and arguments (%s, %b, %c, %d and the common escapes). Its
// size is known before it is built (the format once per round of arguments, and the arguments) and
// taken from the budget; none past `limit` or once the budget is spent.
std::optional<std::string> printf_output(std::string_view format, std::span<const std::string> args, Budget* budget,
                                         size_t limit = kMostKeptBytes);

// Every sequence of `heads` followed by every one of `tails`, at most `limit` of them.
template <class T>
std::vector<std::vector<T>> followed_by(const std::vector<std::vector<T>>& heads, const std::vector<std::vector<T>>& tails,
                                        size_t limit) {
  std::vector<std::vector<T>> out;
  for (const auto& h : heads) {
    for (const auto& t : tails) {
      if (out.size() >= limit) return out;
      auto m = h;
      m.insert(m.end(), t.begin(), t.end());
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<shell::Word> as_words(std::span<const std::string> texts);

// A word that, once evaluated, may name the root or the home folder ("$d" after "d=~").
bool may_name_root_or_home(const ShellState& state, const shell::Word& word, const Folder& cwd);

// Refused program names that the glob `pattern` (a program word's last part) could stand for.
std::vector<std::string> refused_names_matching(std::string_view pattern);

// ---- Builtins and settings that make the shell run text (policy_runs_text.cpp) ----
struct TextRun {
  std::vector<std::string> commands;  // literal text the shell runs as commands
  std::vector<std::string> names;     // names that now run something other than what they say
  bool unknown = false;               // text is run that is not written out
};
TextRun text_run_by(const Located& c, const shell::Command& cmd);

}  // namespace velmo::policy_detail
