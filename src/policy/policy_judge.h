// The judge's state as it reads a text (the working folder, variables, functions, files written) and
// the judge of one simple command, whose parts are kept by concern in policy.cpp, policy_judge_state.cpp,
// policy_judge_scripts.cpp and policy_written.cpp.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy_budget.h"
#include "policy/policy_expand.h"
#include "policy/policy_internal.h"
#include "policy/policy_rules.h"

namespace velmo::policy_detail {

// Where a function's body stands: commands [begin, end) of a script, and which of them feed their
// output on.
struct Function {
  const shell::Script* script;
  const std::vector<bool>* output_used;
  size_t begin, end;
};

// What a text wrote to a file: all of it, or only a part it appended to a file it did not write whole.
struct Written {
  std::string text;
  bool whole = false;
};

// What a text defines and changes as its commands run, in order. A nested text starts from the
// variables of the text it is run from (`parent`) and reads them there, without copying them.
struct Context {
  Context(Budget& b, const Context* from)
      : budget(&b), parent(from), held(&b), state(&b, from ? &from->state : nullptr) {}

  // The literal value the text (or one it is run from) gave `name`.
  std::optional<std::string> literal(std::string_view name) const {
    for (const Context* c = this; c; c = c->parent) {
      if (const auto it = c->variables.find(name); it != c->variables.end()) return it->second;
    }
    return std::nullopt;
  }
  // A function or alias the text (or one it is run from) defined.
  const Function* function(std::string_view name) const {
    for (const Context* c = this; c; c = c->parent) {
      if (const auto it = c->functions.find(name); it != c->functions.end()) return &it->second;
    }
    return nullptr;
  }
  const std::string* alias(std::string_view name) const {
    for (const Context* c = this; c; c = c->parent) {
      if (const auto it = c->alias_values.find(name); it != c->alias_values.end()) return &it->second;
    }
    return nullptr;
  }
  // What the text (or one it is run from) wrote to `path`; null when it wrote nothing there.
  const Written* written_file(std::string_view path) const {
    for (const Context* c = this; c; c = c->parent) {
      if (const auto it = c->written.find(path); it != c->written.end()) return &it->second;
    }
    return nullptr;
  }
  // The folder git runs hooks from, as the text (or one it is run from) set it.
  std::string_view hooks() const {
    for (const Context* c = this; c; c = c->parent) {
      if (!c->hooks_path.empty()) return c->hooks_path;
    }
    return ".git/hooks";
  }
  const std::string* npm_script(std::string_view name) const {
    for (const Context* c = this; c; c = c->parent) {
      if (const auto it = c->npm_scripts.find(name); it != c->npm_scripts.end()) return &it->second;
    }
    return nullptr;
  }
  // The function is being called already (its call within its own body is not followed again).
  bool in_call(std::string_view name) const {
    for (const Context* c = this; c; c = c->parent) {
      if (c->calling == name) return true;
    }
    return false;
  }

  Budget* budget;
  const Context* parent;
  uint8_t depth = 0;
  bool* inline_seen = nullptr;
  const shell::Script* script = nullptr;
  std::map<std::string, Function, std::less<>> functions;
  std::set<std::string, std::less<>> aliases;
  std::map<std::string, std::string, std::less<>> alias_values;  // aliases defined by `alias`, with their text
  std::string_view calling;  // the function whose body this text is
  std::map<std::string, Written, std::less<>> written;  // files written, by path
  std::string hooks_path;  // set by `git config core.hooksPath`
  std::map<std::string, std::string, std::less<>> npm_scripts;  // set by `npm pkg set scripts.NAME=…`
  std::map<std::string, std::optional<std::string>, std::less<>> variables;  // literal values only; none: not literal
  Folder cwd;                 // the working folder (a nested text starts in its parent's)
  Folder previous = Folder::unknown();  // where `cd -` goes back to
  std::vector<Folder> stack;  // pushd's folders, this text's own
  Held held;                  // the bytes of the folders on the stack, the functions, aliases and files written
  ShellState state;  // the values the text gave its variables so far
  std::vector<bool> output_used;  // per command of `script`: piped on or written to a file
  const std::vector<bool>* outputs = &output_used;  // those of the function body's script
  uint8_t runners = 0;  // runners judged inside one another by their words
};

// `parent`: the text this one is run from, whose variables and working folder it starts with.
PolicyVerdict classify_at(std::string_view text, uint8_t depth, bool* inline_seen, Budget& budget,
                          const Context* parent = nullptr);

std::optional<PolicyVerdict> judge_commands(Context& ctx, size_t begin, size_t end);

inline size_t size_of(const std::vector<shell::Word>& words) {
  size_t n = 0;
  for (const auto& w : words) n += w.raw.size() + 1;
  return n;
}

class Judge {
 public:
  // `index`: the command's place in the context's script (a runner's words judged on their own keep
  // the index of the command they stand in).
  Judge(Context& ctx, const shell::Command& cmd, size_t index) : ctx_(ctx), cmd_(cmd), index_(index) {}

  std::optional<PolicyVerdict> run();

 private:
  PolicyVerdict nested(std::string_view text) {
    return classify_at(text, static_cast<uint8_t>(ctx_.depth + 1), ctx_.inline_seen, *ctx_.budget, &ctx_);
  }
  // Text the shell runs through a builtin or a setting.
  void runs_text(const Located& c);
  void mark_inline() {
    if (ctx_.inline_seen) *ctx_.inline_seen = true;
  }
  void own(std::optional<PolicyVerdict> v) {
    if (v) keep_stricter(own_, *v);
  }
  void inner(const PolicyVerdict& v, bool is_script) {
    if (is_script) mark_inline();
    keep_stricter(inner_, v);
  }
  void later(const PolicyVerdict& v) { keep_stricter(later_, v); }
  bool output_used() const { return index_ >= ctx_.outputs->size() || (*ctx_.outputs)[index_]; }

  std::optional<PolicyVerdict> result() const;

  void remember(std::string_view assignment);

  // A refusal of the command as run by any name spelled in a program word built at run time
  // ("$(echo shutdown) now", "${X:-mkfs} /dev/sdb").
  std::optional<PolicyVerdict> refused_by_any_name(size_t program) const;

  // "$x" or "${x}" of a variable the text set to fixed text.
  std::optional<std::string> variable(std::string_view w) const;

  bool fed_listing_of_root_or_home() const;

  // The path a written file is kept under: read from the working folder, without "./" parts.
  std::string file_key(std::string_view word) const;

  void write_file(std::string_view word, std::optional<std::string> content, bool append);

  // Files this command writes through its redirections or `tee`, with what it writes when the text
  // determines it (a here-document given to cat, fixed text echoed or printed, known piped text).
  void keep_written(const Located& c);

  // Running a file the text wrote: judged as what it wrote; asked when that is not known.
  void run_written(const Located& c);

  // A git command that fires hooks the text wrote: each is judged as a script.
  void git_hooks(const Located& c);

  // npm scripts the text set or wrote into package.json, judged when npm runs them (with their pre-
  // and post- scripts).
  void npm_scripts(const Located& c);

  // make with a makefile the text wrote: each recipe line is judged as a command.
  void make_written(const Located& c);

  // `read` fed by a command whose output the text determines (`pwd | while read d; do …`): its
  // names take the first line's words.
  void read_piped(const Located& c);

  // What xargs reads, when the text determines it: the file it is given, as the text wrote it, or what
  // is piped to it.
  std::optional<std::string> xargs_input(const Located& c) const;

  // What the command before the pipe prints, when the text determines it.
  std::optional<std::string> piped_text() const { return output_of(cmd_.pipe_from, 0); }

  // What the command at `index` of the script prints, when the text determines it: fixed text it
  // echoes, the working folder, a path made absolute or cut to its folder, the home folder as the
  // environment or the user database gives it, and fields cut from such output.
  std::optional<std::string> output_of(size_t index, int hops) const;

  // What `echo` or `printf '%s' ...` prints.
  static std::string printed(const Located& c);

  // A script read from a process substitution: fixed when it only echoes fixed text.
  void process_script(const shell::Word& w, const NestedInterpreterRule* rule);

  // A script whose text is known, run by a shell or (as code) by another interpreter.
  void script(std::string_view text, const NestedInterpreterRule* rule);

  // Program code: its shell commands and strings are judged as shell text; removing the home folder
  // or the root is refused; anything else is asked.
  void code(std::string_view text);

  void builtins(const Located& c);

  // A call of an alias or a function the text defined: judged as the alias's text followed by the
  // call's words, or as the function's body with the call's operands as "$1", "$@", "$*".
  void call(const Located& c);

  // cd, pushd and popd: the folder they move to, as far as the text tells.
  void change_folder(const Located& c);

  static bool is_stack_index(std::string_view w);

  // The folder a cd operand names from the working folder; unknown when its value is not fixed.
  Folder folder_named(const shell::Word& word);

  void interpreters(const Located& c);

  // The script a command reads on its standard input: piped, a here-document or here-string, or a
  // process substitution.
  template <class Fn>
  void from_stdin(const NestedInterpreterRule* rule, Fn on_text) {
    if (cmd_.pipe_from != shell::kNoCommand) {
      if (auto text = piped_text()) on_text(*text);
      later(V::ask(kReasonDownloadExec));
    }
    for (const auto& r : cmd_.redirects) {
      if (r.op == "<<" || r.op == "<<-" || r.op == "<<<") {
        if (r.literal) {
          on_text(r.body);
        } else {
          later(V::ask(kReasonStdinScript));
        }
      } else if (r.op == "<" && r.target.process_sub) {
        process_script(r.target, rule);
      }
    }
  }

  // The rules kept by concern in their own files.
  void more(const Located& c);

  // Words of this command that a runner runs as a command of their own.
  void run_words(WordRange r);
  std::optional<PolicyVerdict> words_verdict(WordRange r);
  // Words an unknown program is given that read as a command: asked at most, as what it may run.
  void operand_command(const OperandCommand& m);

  Context& ctx_;
  const shell::Command& cmd_;
  size_t index_;
  std::optional<PolicyVerdict> own_, inner_, later_;
  bool runtime_ = false;
};

}  // namespace velmo::policy_detail
