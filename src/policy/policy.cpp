// The command policy's verdict: every simple command the shell would run for a text is located (its
// program behind assignments, runners and wrappers) and judged by the tables, the command checks and
// what it runs in turn.
#include "policy/policy.h"

#include <cctype>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy_budget.h"
#include "policy/policy_expand.h"
#include "policy/policy_internal.h"
#include "policy/policy_rules.h"

namespace velmo {

using namespace policy_detail;

namespace {

constexpr std::string_view kListingPrograms[] = {"echo", "printf"};
constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "busybox"};
constexpr std::string_view kReasonRunsWritten = "会执行这段命令自己写出的文件，但看不清文件里写了什么";

bool mentions_download(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  return contains(lower, "curl") || contains(lower, "wget") || contains(lower, "iwr") || contains(lower, "invoke-webrequest");
}

// A word of single-letter options run together ("-ec", "-lc") that holds the single-letter `flag`.
bool combined_flag_holds(std::string_view word, std::string_view flag) {
  if (flag.size() != 2 || flag[0] != '-' || word.size() <= 2 || word[0] != '-') return false;
  const std::string_view letters = word.substr(1);
  if (!std::all_of(letters.begin(), letters.end(), is_ascii_letter)) return false;
  return std::any_of(letters.begin(), letters.end(), [&](char c) { return equals_ascii_ci({&c, 1}, flag.substr(1)); });
}

bool introduces_script(std::string_view word, const NestedInterpreterRule& rule) {
  for (const auto f : rule.flags) {
    if (f.empty()) continue;
    if (equals_ascii_ci(word, f) || (rule.combines && combined_flag_holds(word, f))) return true;
  }
  return false;
}

// The commands an exec option (find -exec ... ;) runs.
template <class Fn>
void for_each_exec_command(const Located& c, Fn fn) {
  const auto args = c.args();
  for (const auto& r : exec_options()) {
    if (c.name != r.program) continue;
    for (size_t j = 0; j < args.size(); ++j) {
      if (!listed(args[j], r.options)) continue;
      size_t k = j + 1;
      while (k < args.size() && !listed(args[k], r.terminators)) ++k;
      fn(join_words(args.subspan(j + 1, k - j - 1)));
      j = k;
    }
  }
}

// An interpreter's name without its version ("python3.11" → "python", "perl5.36" → "perl").
std::string_view interpreter_name(std::string_view program) {
  if (program == "nodejs") return "node";
  const size_t end = program.find_last_not_of("0123456789.");
  return end == std::string_view::npos || end + 1 == program.size() ? program : program.substr(0, end + 1);
}

bool reads_scripts(std::string_view program) {
  return one_of(program, stdin_interpreters()) || one_of(interpreter_name(program), stdin_interpreters());
}

const NestedInterpreterRule* interpreter_for_exact(std::string_view program) {
  for (const auto& r : nested_interpreters()) {
    if (r.program == program) return &r;
  }
  return nullptr;
}

const NestedInterpreterRule* interpreter_for(std::string_view name) {
  const NestedInterpreterRule* exact = interpreter_for_exact(name);
  return exact ? exact : interpreter_for_exact(interpreter_name(name));
}

// The inline scripts of an interpreter: the word after the flag and, for a shell, the first word
// that is not an option ("bash -c -- 'x'", "sh -c -e 'x'").
template <class Fn>
void for_each_inline_script(const Located& c, const NestedInterpreterRule& r, Fn fn) {
  const auto args = c.args();
  for (size_t j = 0; j + 1 < args.size(); ++j) {
    if (!introduces_script(args[j], r)) continue;
    fn(args[j + 1]);
    if (r.code) continue;
    size_t k = j + 1;
    while (k < args.size() && args[k].size() > 1 && (args[k][0] == '-' || args[k][0] == '+') && args[k] != "--") {
      k += (args[k] == "-o" || args[k] == "+o" || args[k] == "-O" || args[k] == "+O") ? 2 : 1;
    }
    if (k < args.size() && args[k] == "--") ++k;
    if (k < args.size() && k != j + 1) fn(args[k]);
  }
}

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

size_t size_of(const std::vector<shell::Word>& words) {
  size_t n = 0;
  for (const auto& w : words) n += w.raw.size() + 1;
  return n;
}

// About the bytes a script read from a text holds.
size_t script_bytes(const shell::Script& script) {
  size_t n = script.reading.size() + sizeof(shell::Script);
  for (const auto& cmd : script.commands) {
    n += sizeof(shell::Command) + (cmd.words.size() + 1) * sizeof(shell::Word) + size_of(cmd.words);
    for (const auto& w : cmd.words) n += w.text.size();
    for (const auto& r : cmd.redirects) n += sizeof(r) + r.body.size() + r.target.raw.size() + r.target.text.size();
  }
  for (const auto& s : script.substitutions) n += sizeof(s) + s.size();
  return n;
}

// The words as written, for reading them flat.
std::string as_written(const std::vector<shell::Word>& words) {
  std::string out;
  for (const auto& w : words) out += w.raw + " ";
  return out;
}

std::optional<PolicyVerdict> judge_commands(Context& ctx, size_t begin, size_t end);

class Judge {
 public:
  // `index`: the command's place in the context's script (a runner's words judged on their own keep
  // the index of the command they stand in).
  Judge(Context& ctx, const shell::Command& cmd, size_t index) : ctx_(ctx), cmd_(cmd), index_(index) {}

  std::optional<PolicyVerdict> run() {
    // The command's words located, joined and lower-cased while it is judged.
    Held copies(ctx_.budget);
    const size_t bytes = size_of(cmd_.words);
    if (!ctx_.budget->spend(kJudgeCost * bytes) || !copies.hold(3 * bytes + cmd_.words.size() * sizeof(std::string))) {
      return std::nullopt;
    }
    const Located c = locate(cmd_.words);
    for (const auto& a : c.assignments) remember(a);
    if (c.name == "read") read_piped(c);
    run_written(c);
    keep_written(c);
    if (auto v = device_verdict(c, cmd_)) return v;
    runs_text(c);
    bool cut_short = false;
    for (const auto& t : candidate_commands(ctx_.state, cmd_, ctx_.cwd, cut_short)) inner(nested(t), false);
    if (cut_short) later(V::ask(kReasonTooDeep));
    for (const auto& s : c.scripts) inner(nested(s), true);
    if (c.stdin_shell) from_stdin(nullptr, [&](std::string_view text) { script(text, nullptr); });
    if (auto input = c.via_xargs ? piped_text() : std::nullopt) {
      for (const auto& line : xargs_commands(c, *input)) inner(nested(line), false);
    }
    if (!c.has_program()) return result();

    // The command as the shell reads it meets the whole-text rules too.
    if (auto v = whole_text_verdict(to_lower_unicode(trim_ws(judged_text(c, cmd_.words, output_used()))))) return v;
    const shell::Word& word = cmd_.words[c.program];
    Located named = c;
    if (!word.fixed()) {
      if (removes_root_or_home("rm", c.args(), ctx_.cwd)) return V::deny(kReasonWipeRoot);
      // A name the text set a variable to is judged as if written out.
      if (auto value = variable(word.text)) {
        std::vector<shell::Word> written = cmd_.words;
        written[c.program] = shell::Word{*value};
        named = locate(written);
        for (const auto& s : named.scripts) inner(nested(s), true);
        if (!named.has_program()) return result();
        if (auto v = whole_text_verdict(to_lower_unicode(judged_text(named, written, output_used())))) return v;
      }
      if (auto v = refused_by_any_name(c.program)) return v;
      runtime_ = true;
    }
    own(table_verdict(named, ctx_.cwd));
    own(publish_verdict(named));
    if (own_ && own_->kind == Decision::Deny) return own_;
    if (c.via_xargs && deletes_operands(named.name) && fed_listing_of_root_or_home()) return V::deny(kReasonWipeRoot);
    if (git_runs_program(named)) later(V::ask(kReasonGitRunsProgram));
    more(named);

    builtins(named);
    interpreters(named);
    for_each_exec_command(named, [&](const std::string& command) { inner(nested(command), false); });
    if (runtime_ || (c.via_exec && c.has_program())) later(V::ask(kReasonRuntimeName));
    return result();
  }

 private:
  PolicyVerdict nested(std::string_view text) {
    return classify_at(text, static_cast<uint8_t>(ctx_.depth + 1), ctx_.inline_seen, *ctx_.budget, &ctx_);
  }
  // Text the shell runs through a builtin or a setting.
  void runs_text(const Located& c) {
    const TextRun run = text_run_by(c, cmd_);
    for (const auto& t : run.commands) inner(nested(t), true);
    ctx_.aliases.insert(run.names.begin(), run.names.end());
    if (run.unknown) later(V::ask(kReasonRunsTextLater));
  }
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

  std::optional<PolicyVerdict> result() const {
    std::optional<PolicyVerdict> v = own_;
    if (inner_) keep_stricter(v, *inner_);
    if (later_) keep_stricter(v, *later_);
    return v;
  }

  void remember(std::string_view assignment) {
    const size_t eq = assignment.find('=');
    const std::string name(assignment.substr(0, eq));
    const std::string_view value = assignment.substr(eq + 1);
    if (value.find_first_of("$`") == std::string_view::npos) {
      ctx_.variables[name] = std::string(value);
    } else {
      ctx_.variables[name] = std::nullopt;
    }
  }

  // A refusal of the command as run by any name spelled in a program word built at run time
  // ("$(echo shutdown) now", "${X:-mkfs} /dev/sdb").
  std::optional<PolicyVerdict> refused_by_any_name(size_t program) const {
    const std::string_view w = cmd_.words[program].text;
    const auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; };
    size_t tried = 0;
    for (size_t i = 0; i < w.size() && tried < 16;) {
      if (!is_name(w[i]) || w[i] == '-') {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < w.size() && is_name(w[end])) ++end;
      if (!ctx_.budget->spend(size_of(cmd_.words))) return std::nullopt;
      std::vector<shell::Word> written = cmd_.words;
      written[program] = shell::Word{std::string(w.substr(i, end - i))};
      const Located c = locate(written);
      if (c.has_program()) {
        if (auto v = table_verdict(c, ctx_.cwd); v && v->kind == Decision::Deny) return v;
      }
      ++tried;
      i = end;
    }
    return std::nullopt;
  }

  // "$x" or "${x}" of a variable the text set to fixed text.
  std::optional<std::string> variable(std::string_view w) const {
    if (!w.starts_with('$')) return std::nullopt;
    std::string_view name = w.substr(1);
    if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
    return ctx_.literal(name);
  }

  bool fed_listing_of_root_or_home() const {
    if (cmd_.pipe_from == shell::kNoCommand) return false;
    const Located from = locate(ctx_.script->commands[cmd_.pipe_from].words);
    return from.has_program() && lists_root_or_home(from.name, from.args(), ctx_.cwd);
  }

  // The path a written file is kept under: read from the working folder, without "./" parts.
  std::string file_key(std::string_view word) const {
    std::string path = ctx_.cwd.resolve(word);
    while (path.starts_with("./")) path.erase(0, 2);
    for (size_t at; (at = path.find("/./")) != std::string::npos;) path.erase(at, 2);
    return path;
  }

  void write_file(std::string_view word, std::optional<std::string> content, bool append) {
    if (word.empty() || word == "/dev/null" || word.starts_with("/dev/fd") || word == "-") return;
    constexpr size_t kMaxContent = 64 * 1024;  // past this a file's content is not kept
    std::string key = file_key(word);
    Written file{content ? std::move(*content) : std::string(), content.has_value()};
    if (append) {
      const Written* before = ctx_.written_file(key);
      file.whole = file.whole && before && before->whole;
      // What was there before is kept in front, as far as it is known.
      if (before && before->text.size() + file.text.size() <= kMaxContent && ctx_.budget->spend(before->text.size())) {
        file.text = before->text + file.text;
      } else {
        file.whole = false;
      }
    }
    if (file.text.size() > kMaxContent) file = Written{};
    if (const auto old = ctx_.written.find(key); old != ctx_.written.end()) ctx_.held.give_back(old->first.size() + old->second.text.size());
    if (!ctx_.held.take(key.size() + file.text.size())) return;
    ctx_.written.insert_or_assign(std::move(key), std::move(file));
  }

  // Files this command writes through its redirections or `tee`, with what it writes when the text
  // determines it (a here-document given to cat, fixed text echoed or printed, known piped text).
  void keep_written(const Located& c) {
    std::optional<std::string> document;
    for (const auto& r : cmd_.redirects) {
      if ((r.op == "<<" || r.op == "<<-" || r.op == "<<<") && r.literal) document = r.body + (r.op == "<<<" ? "\n" : "");
    }
    for (const auto& r : cmd_.redirects) {
      if (r.op != ">" && r.op != ">>" && r.op != ">|" && r.op != "&>" && r.op != "&>>") continue;
      if (!r.target.fixed()) continue;
      std::optional<std::string> content;
      if (c.name == "cat" && c.args().empty()) {
        content = document ? document : piped_text();
      } else if (c.has_program()) {
        content = output_of(index_, 0);
      }
      write_file(r.target.text, std::move(content), r.op.ends_with(">>"));
    }
    if (c.name == "tee") {
      const auto args = c.args();
      const bool append = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-a" || a == "--append"; });
      const std::optional<std::string> input = document ? document : piped_text();
      for (const auto& a : args) {
        if (!a.starts_with('-')) write_file(a, input, append);
      }
    }
  }

  // Running a file the text wrote: judged as what it wrote; asked when that is not known.
  void run_written(const Located& c) {
    if (!c.has_program()) return;
    const auto args = c.args();
    std::string_view path;
    if (c.name == "source" || c.name == "." || one_of(c.name, kShells)) {
      const auto script = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-') && !a.starts_with('+'); });
      const bool inline_text = std::any_of(args.begin(), script, [](const std::string& a) { return a.starts_with('-') && contains(a, "c"); });
      if (script != args.end() && !inline_text) path = *script;
    } else if (contains(c.words[c.program], "/")) {
      path = c.words[c.program];
    }
    if (c.name == "make" || c.name == "gmake") return make_written(c);
    if (c.name == "git") return git_hooks(c);
    if (c.name == "npm") return npm_scripts(c);
    if (path.empty()) return;
    const Written* file = ctx_.written_file(file_key(path));
    if (!file) return;
    if (!file->whole) later(V::ask(kReasonRunsWritten));
    if (file->text.empty()) return;
    mark_inline();
    inner(nested(file->text), true);
  }

  // A git command that fires hooks the text wrote: each is judged as a script.
  void git_hooks(const Located& c) {
    static constexpr std::pair<std::string_view, std::string_view> kFired[] = {
        {"commit", "pre-commit prepare-commit-msg commit-msg post-commit"},
        {"push", "pre-push reference-transaction"},
        {"checkout", "post-checkout"},
        {"switch", "post-checkout"},
        {"clone", "post-checkout"},
        {"merge", "pre-merge-commit commit-msg post-merge"},
        {"pull", "pre-merge-commit commit-msg post-merge post-rewrite"},
        {"rebase", "pre-rebase post-rewrite post-checkout"},
        {"am", "applypatch-msg pre-applypatch post-applypatch"},
        {"gc", "pre-auto-gc"},
        {"cherry-pick", "pre-commit commit-msg post-commit"},
        {"revert", "pre-commit commit-msg post-commit"},
    };
    const std::string sub = c.sub_name();
    const auto from_sub = c.from_sub();
    if (sub == "config") {
      const auto key = std::find_if(from_sub.begin(), from_sub.end(), [](const std::string& w) { return equals_ascii_ci(w, "core.hooksPath"); });
      if (key != from_sub.end() && key + 1 != from_sub.end() && ctx_.held.take(key[1].size())) ctx_.hooks_path = key[1];
      return;
    }
    for (const auto& [command, names] : kFired) {
      if (sub != command) continue;
      for (std::string_view rest = names; !rest.empty();) {
        const std::string_view name = rest.substr(0, rest.find(' '));
        rest.remove_prefix(std::min(rest.size(), name.size() + 1));
        const Written* hook = ctx_.written_file(file_key(std::string(ctx_.hooks()) + "/" + std::string(name)));
        if (!hook) continue;
        if (!hook->whole) later(V::ask(kReasonRunsWritten));
        mark_inline();
        if (!hook->text.empty()) inner(nested(hook->text), true);
      }
    }
  }

  // npm scripts the text set or wrote into package.json, judged when npm runs them (with their pre-
  // and post- scripts).
  void npm_scripts(const Located& c) {
    const std::string sub = c.sub_name();
    const auto rest = c.from_sub().subspan(std::min<size_t>(1, c.from_sub().size()));
    if (sub == "pkg" && !rest.empty() && rest[0] == "set") {
      for (const auto& a : rest.subspan(1)) {
        const size_t eq = a.find('=');
        if (!a.starts_with("scripts.") || eq == std::string::npos || !ctx_.held.take(a.size())) continue;
        ctx_.npm_scripts.insert_or_assign(a.substr(8, eq - 8), a.substr(eq + 1));
      }
      return;
    }
    std::string name;
    if ((sub == "run" || sub == "run-script" || sub == "rum" || sub == "urn") && !rest.empty()) {
      const auto script = std::find_if(rest.begin(), rest.end(), [](const std::string& a) { return !a.starts_with('-'); });
      if (script != rest.end()) name = *script;
    } else if (sub == "test" || sub == "t" || sub == "tst" || sub == "start" || sub == "stop" || sub == "restart") {
      name = sub == "t" || sub == "tst" ? "test" : sub;
    }
    if (name.empty()) return;
    const Written* package = ctx_.written_file(file_key("package.json"));
    nlohmann::json scripts;
    if (package) {
      const auto json = nlohmann::json::parse(package->text, nullptr, false);
      if (!package->whole || json.is_discarded()) later(V::ask(kReasonRunsWritten));
      if (!json.is_discarded() && json.is_object() && json.contains("scripts") && json["scripts"].is_object()) scripts = json["scripts"];
    }
    for (const std::string& each : {"pre" + name, name, "post" + name}) {
      std::string text;
      if (const std::string* set = ctx_.npm_script(each)) {
        text = *set;
      } else if (scripts.contains(each) && scripts[each].is_string()) {
        text = scripts[each].get<std::string>();
      }
      if (text.empty()) continue;
      mark_inline();
      inner(nested(text), true);
    }
  }

  // make with a makefile the text wrote: each recipe line is judged as a command.
  void make_written(const Located& c) {
    const auto args = c.args();
    std::string dir;
    std::vector<std::string> names;
    for (size_t k = 0; k < args.size(); ++k) {
      const std::string_view a = args[k];
      const bool next = k + 1 < args.size();
      if ((a == "-f" || a == "--file" || a == "--makefile") && next) names.emplace_back(args[++k]);
      else if (a.starts_with("--file=") || a.starts_with("--makefile=")) names.emplace_back(a.substr(a.find('=') + 1));
      else if (a.starts_with("-f") && a.size() > 2) names.emplace_back(a.substr(2));
      else if ((a == "-C" || a == "--directory") && next) dir = args[++k] + "/";
      else if (a.starts_with("--directory=")) dir = std::string(a.substr(12)) + "/";
    }
    if (names.empty()) names = {"GNUmakefile", "makefile", "Makefile"};
    for (const auto& name : names) {
      const Written* file = ctx_.written_file(file_key(name.starts_with('/') ? name : dir + name));
      if (!file) continue;
      if (!file->whole) later(V::ask(kReasonRunsWritten));
      for (std::string_view rest = file->text; !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (!line.starts_with('\t')) continue;
        line.remove_prefix(std::min(line.size(), line.find_first_not_of("\t @-+")));
        std::string recipe;  // make's "$$" is the shell's "$"
        for (size_t i = 0; i < line.size(); ++i) {
          recipe += line[i];
          if (line[i] == '$' && i + 1 < line.size() && line[i + 1] == '$') ++i;
        }
        if (!recipe.empty()) inner(nested(recipe), true);
      }
      return;
    }
  }

  // `read` fed by a command whose output the text determines (`pwd | while read d; do …`): its
  // names take the first line's words.
  void read_piped(const Located& c) {
    const auto input = piped_text();
    if (!input) return;
    std::vector<std::string> names;
    const auto args = c.args();
    for (size_t k = 0; k < args.size(); ++k) {
      const std::string_view a = args[k];
      if (a.starts_with('-')) {
        if (a.size() == 2 && contains("adinNptu", a.substr(1))) ++k;
        continue;
      }
      names.emplace_back(a);
    }
    if (names.empty()) names.emplace_back("REPLY");
    std::string_view line = trim_ws(std::string_view(*input).substr(0, input->find('\n')));
    for (size_t k = 0; k < names.size(); ++k) {
      const size_t cut = k + 1 < names.size() ? line.find_first_of(" \t") : std::string_view::npos;
      ctx_.state.set(names[k], {{std::string(line.substr(0, cut))}});
      line = cut == std::string_view::npos ? std::string_view() : trim_ws(line.substr(cut));
    }
  }

  // What the command before the pipe prints, when the text determines it.
  std::optional<std::string> piped_text() const { return output_of(cmd_.pipe_from, 0); }

  // What the command at `index` of the script prints, when the text determines it: fixed text it
  // echoes, the working folder, a path made absolute or cut to its folder, the home folder as the
  // environment or the user database gives it, and fields cut from such output.
  std::optional<std::string> output_of(size_t index, int hops) const {
    if (index >= ctx_.script->commands.size() || hops > 4) return std::nullopt;
    const shell::Command& producer = ctx_.script->commands[index];
    std::vector<std::string> fields;
    bool exact = true;  // every word's value is known
    for (const auto& w : producer.words) {
      if (w.fixed()) {
        fields.push_back(w.text);
        continue;
      }
      const Expanded e = expand_fields(ctx_.state, w.raw, ctx_.cwd);
      exact = exact && e.resolved;
      if (e.ways.size() != 1) return std::nullopt;
      fields.insert(fields.end(), e.ways[0].begin(), e.ways[0].end());
    }
    if (!ctx_.budget->spend(size_of(producer.words))) return std::nullopt;
    const Located from = locate(as_words(fields));
    const auto input = from.name == "cut" ? output_of(producer.pipe_from, hops + 1) : std::nullopt;
    return determined_output(from, ctx_.cwd, ctx_.state, input, exact);
  }

  // What `echo` or `printf '%s' ...` prints.
  static std::string printed(const Located& c) {
    auto args = c.args();
    if (c.name == "printf" && args.size() > 1 && contains(args[0], "%")) args = args.subspan(1);
    return join(args);
  }

  // A script read from a process substitution: fixed when it only echoes fixed text.
  void process_script(const shell::Word& w, const NestedInterpreterRule* rule) {
    const shell::Script body = shell::lex(w.text);
    if (body.commands.size() == 1 && body.substitutions.empty()) {
      const Located echo = locate(body.commands[0].words);
      const auto& words = body.commands[0].words;
      const bool fixed = std::all_of(words.begin(), words.end(), [](const shell::Word& x) { return x.fixed(); });
      if (fixed && echo.has_program() && one_of(echo.name, kListingPrograms)) {
        script(printed(echo), rule);
        return;
      }
    }
    later(V::ask(mentions_download(w.text) ? kReasonDownloadExec : kReasonStdinScript));
  }

  // A script whose text is known, run by a shell or (as code) by another interpreter.
  void script(std::string_view text, const NestedInterpreterRule* rule) {
    mark_inline();
    if (rule && rule->code) {
      code(text);
    } else {
      inner(nested(text), true);
    }
  }

  // Program code: its shell commands and strings are judged as shell text; removing the home folder
  // or the root is refused; anything else is asked.
  void code(std::string_view text) {
    mark_inline();
    inner(nested(text), false);
    for (const auto literal : string_literals(text)) inner(nested(literal), false);
    if (code_removes_root_or_home(text)) inner(V::deny(kReasonWipeRoot), false);
    if (code_forks_in_loop(to_lower_unicode(text))) inner(V::deny(kReasonForkBomb), false);
    later(V::ask(kReasonInlineCode));
  }

  void builtins(const Located& c) {
    const auto args = c.args();
    if (c.name == "eval") {
      mark_inline();
      inner(nested(join(!args.empty() && args[0] == "--" ? args.subspan(1) : args)), true);
      runtime_ = true;
    } else if (c.name == "source" || c.name == ".") {
      if (!args.empty() && cmd_.words[c.program + 1].process_sub) process_script(cmd_.words[c.program + 1], nullptr);
      runtime_ = true;
    } else if (c.name == "alias") {
      for (const auto& a : args) {
        const size_t eq = a.find('=');
        if (eq == std::string::npos) continue;
        ctx_.aliases.insert(a.substr(0, eq));
        inner(nested(a.substr(eq + 1)), true);
        if (ctx_.held.take(a.size())) ctx_.alias_values.insert_or_assign(a.substr(0, eq), a.substr(eq + 1));
      }
    } else if (c.name == "cd" || c.name == "pushd" || c.name == "popd") {
      change_folder(c);
    }
    if (ctx_.functions.contains(c.name) || ctx_.aliases.contains(c.name)) runtime_ = true;
    call(c);
  }

  // A call of an alias or a function the text defined: judged as the alias's text followed by the
  // call's words, or as the function's body with the call's operands as "$1", "$@", "$*".
  void call(const Located& c) {
    if (const std::string* text = ctx_.alias(c.name)) inner(nested(*text + " " + join_words(c.args())), true);
    const Function* f = ctx_.function(c.name);
    if (!f || ctx_.in_call(c.name)) return;
    runtime_ = true;
    if (ctx_.depth >= kMaxPolicyDepth) return later(V::ask(kReasonTooDeep));
    Context body(*ctx_.budget, &ctx_);
    body.depth = static_cast<uint8_t>(ctx_.depth + 1);
    body.inline_seen = ctx_.inline_seen;
    body.script = f->script;
    body.outputs = f->output_used;
    body.cwd = ctx_.cwd;
    body.calling = c.name;
    const auto args = c.args();
    body.state.set("@", {std::vector<std::string>(args.begin(), args.end())});
    if (auto v = judge_commands(body, f->begin, f->end)) inner(*v, false);
  }

  // cd, pushd and popd: the folder they move to, as far as the text tells.
  void change_folder(const Located& c) {
    const auto args = c.args();
    size_t k = 0;
    while (k < args.size() && args[k].size() > 1 && args[k][0] == '-' && args[k] != "--" && !is_stack_index(args[k])) ++k;
    if (k < args.size() && args[k] == "--") ++k;
    const bool given = k < args.size();
    const bool keeps = std::any_of(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(k), [](const std::string& a) { return a == "-n"; });
    Folder to;
    if (c.name == "popd") {
      if (given || keeps) return;  // removes a folder from the stack without moving
      if (ctx_.stack.empty()) {
        // The stack may be the parent text's (eval, source); here it is not kept.
        if (ctx_.parent) to = Folder::unknown(); else return;
      } else {
        to = std::move(ctx_.stack.back());
        ctx_.stack.pop_back();
      }
    } else if (!given) {
      if (c.name == "pushd") {
        if (ctx_.stack.empty()) return;
        std::swap(to, ctx_.stack.back());
        ctx_.stack.back() = ctx_.cwd;
      } else {
        to = Folder::home();
      }
    } else if (is_stack_index(args[k])) {
      to = Folder::unknown();  // the stack turned round
    } else if (c.name == "cd" && args[k] == "-") {
      to = ctx_.previous;
    } else {
      to = folder_named(cmd_.words[c.program + 1 + k]);
      if (c.name == "pushd" && !keeps) {
        // The stack keeps its folders' paths alive.
        if (!ctx_.held.take(sizeof(Folder) + (ctx_.cwd.is_known() ? ctx_.cwd.path->size() : 0))) return;
        ctx_.stack.push_back(ctx_.cwd);
      }
      if (keeps) return;
    }
    ctx_.previous = std::move(ctx_.cwd);
    ctx_.cwd = std::move(to);
  }

  static bool is_stack_index(std::string_view w) {
    return w.size() > 1 && (w[0] == '+' || w[0] == '-') && std::all_of(w.begin() + 1, w.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  }

  // The folder a cd operand names from the working folder; unknown when its value is not fixed.
  Folder folder_named(const shell::Word& word) {
    constexpr size_t kMaxPath = 1024;  // a deeper folder is taken as unknown
    std::string path;
    if (word.fixed()) {
      path = word.text;
    } else {
      const std::vector<std::string> values = expand_value(ctx_.state, word.raw, ctx_.cwd);
      const auto home = std::find_if(values.begin(), values.end(), [&](const std::string& v) { return names_root_or_home(v, ctx_.cwd); });
      if (home != values.end()) {
        path = *home;  // of the ways it may come out, the one that matters
      } else if (values.size() == 1) {
        path = values[0];
      } else {
        return Folder::unknown();
      }
      if (path.find_first_of("$`") != std::string::npos) return Folder::unknown();
    }
    if (path.empty()) return ctx_.cwd;
    if (path.find_first_of("*?[") != std::string::npos || (path.starts_with('~') && path.size() > 1 && path[1] != '/')) {
      return Folder::unknown();
    }
    if (!path.starts_with('/') && !path.starts_with('~')) {
      if (ctx_.cwd.is_known()) {
        path = ctx_.cwd.resolve(path);
      } else if (ctx_.cwd.kind == Folder::Kind::Start && !contains("/" + path + "/", "/../")) {
        return ctx_.cwd;  // still below the folder the text started in
      } else {
        return Folder::unknown();
      }
    }
    // Forming the path is work; the working and previous folders are at most two paths held.
    if (path.size() > kMaxPath || !ctx_.budget->spend(path.size())) return Folder::unknown();
    return Folder::known(std::move(path));
  }

  void interpreters(const Located& c) {
    const NestedInterpreterRule* rule = interpreter_for(c.name);
    if (rule) {
      for_each_inline_script(c, *rule, [&](std::string_view s) { script(s, rule); });
    }
    const EmbeddedCode embedded = awk_or_sed_code(c.name, c.args());
    if (embedded.runs) {
      for (const auto& s : embedded.shell) inner(nested(s), true);
      for (const auto& s : embedded.code) code(s);
    }
    // A process substitution read by an interpreter, also one that a runner or find starts.
    bool interpreter = reads_scripts(c.name);
    for (size_t k = c.program + 1; k < cmd_.words.size(); ++k) {
      if (cmd_.words[k].process_sub && interpreter) process_script(cmd_.words[k], rule);
      interpreter = interpreter || reads_scripts(program_name(cmd_.words[k].text));
    }
    if (!reads_scripts(c.name)) return;
    if (!reads_script_from_stdin(c.name, c.args())) return;
    from_stdin(rule, [&](std::string_view text) { script(text, rule); });
  }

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
  void more(const Located& c) {
    Findings found;
    find_more(c, cmd_, ctx_.cwd, ctx_.function(c.name) || ctx_.alias(c.name), found);
    if (found.verdict) own(*found.verdict);
    for (const auto& r : found.commands) run_words(r);
    for (const auto& s : found.scripts) inner(nested(s), true);
    for (const auto& s : found.code) code(s);
    for (const auto& s : found.settings) {
      if (const PolicyVerdict v = nested(s); v.kind == Decision::Deny) inner(v, true);
    }
    if (found.later) later(*found.later);
    switch (found.stdin_script) {
      case StdinScript::None:
        break;
      case StdinScript::Shell:
        from_stdin(nullptr, [&](std::string_view text) { script(text, nullptr); });
        break;
      case StdinScript::Code:
        from_stdin(nullptr, [&](std::string_view text) { code(text); });
        break;
      case StdinScript::Crontab:
        from_stdin(nullptr, [&](std::string_view text) {
          for (const auto& line : crontab_commands(text)) script(line, nullptr);
        });
        break;
    }
  }

  // Words of this command that a runner runs as a command of their own.
  void run_words(WordRange r) {
    if (r.begin >= r.end || r.end > cmd_.words.size()) return;
    if (ctx_.depth + ctx_.runners >= kMaxPolicyDepth) {
      // Too deep to follow: the words still count when read flat.
      later(V::ask(kReasonTooDeep));
      const std::vector<shell::Word> words(cmd_.words.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                           cmd_.words.begin() + static_cast<std::ptrdiff_t>(r.end));
      if (!ctx_.budget->spend(size_of(words))) return;
      if (auto v = refused_anywhere(as_written(words))) inner(*v, false);
      return;
    }
    shell::Command sub;
    sub.words.assign(cmd_.words.begin() + static_cast<std::ptrdiff_t>(r.begin), cmd_.words.begin() + static_cast<std::ptrdiff_t>(r.end));
    sub.redirects = cmd_.redirects;
    sub.pipe_from = cmd_.pipe_from;
    ++ctx_.runners;
    if (auto v = Judge(ctx_, sub, index_).run()) inner(*v, false);
    --ctx_.runners;
  }

  Context& ctx_;
  const shell::Command& cmd_;
  size_t index_;
  std::optional<PolicyVerdict> own_, inner_, later_;
  bool runtime_ = false;
};

std::optional<PolicyVerdict> judge_commands(Context& ctx, size_t begin, size_t end) {
  std::optional<PolicyVerdict> strictest;
  for (size_t i = begin; i < end && !ctx.budget->spent(); ++i) {
    const shell::Command& cmd = ctx.script->commands[i];
    track_command(ctx.state, cmd, ctx.cwd);
    if (auto v = Judge(ctx, cmd, i).run()) {
      keep_stricter(strictest, *v);
      if (strictest->kind == Decision::Deny) return strictest;
    }
  }
  return strictest;
}

// Where each function's body ends: a body in braces at its closing brace, any other after its first
// command. One pass over the commands.
void find_bodies(const shell::Script& script, Context& ctx) {
  const auto fixed = [](const shell::Word& w, std::string_view text) { return w.fixed() && w.text == text; };
  struct Open {
    size_t function;
    int depth;
  };
  std::vector<size_t> ends(script.functions.size(), script.commands.size());
  std::vector<Open> open;
  size_t next = 0;  // the next function by where its body begins
  int depth = 0;
  for (size_t k = 0; k < script.commands.size(); ++k) {
    for (; next < script.function_bodies.size() && script.function_bodies[next] <= k; ++next) open.push_back({next, depth});
    const auto& words = script.commands[k].words;
    for (const auto& w : words) {
      if (!fixed(w, "{")) break;
      ++depth;
    }
    if (!words.empty() && fixed(words[0], "}")) --depth;
    while (!open.empty() && depth <= open.back().depth) {
      ends[open.back().function] = k + 1;
      open.pop_back();
    }
  }
  for (size_t i = 0; i < script.functions.size() && i < script.function_bodies.size(); ++i) {
    if (!ctx.held.take(script.functions[i].size() + sizeof(Function))) return;
    ctx.functions.insert_or_assign(script.functions[i], Function{&script, &ctx.output_used, script.function_bodies[i], ends[i]});
  }
}

std::optional<PolicyVerdict> judge_script(const shell::Script& script, uint8_t depth, bool* inline_seen, Budget& budget,
                                          const Context* parent) {
  Context ctx(budget, parent);
  if (parent) ctx.cwd = parent->cwd;
  ctx.depth = depth;
  ctx.inline_seen = inline_seen;
  ctx.script = &script;
  ctx.output_used = outputs_used(script);
  find_bodies(script, ctx);
  std::optional<PolicyVerdict> strictest = judge_commands(ctx, 0, script.commands.size());
  if (strictest && strictest->kind == Decision::Deny) return strictest;
  if (script.too_deep) keep_stricter(strictest, V::ask(kReasonTooDeep));
  return strictest;
}

PolicyVerdict classify_at(std::string_view text, uint8_t depth, bool* inline_seen, Budget& budget, const Context* parent) {
  // Reading the text, its lower-cased copy and the script read from it.
  Held read(&budget);
  if (!budget.spend(kReadCost * text.size() + 1) || !read.hold(2 * text.size())) return V::ask(kReasonTooLong);
  const std::string lower = to_lower_unicode(text);
  if (depth > kMaxPolicyDepth) {
    if (auto v = whole_text_verdict(lower)) return *v;
    // Too deep to follow: the words still count when read flat.
    if (auto v = refused_anywhere(text)) return *v;
    return V::ask(kReasonTooDeep);
  }
  const shell::Script script = shell::lex(text);
  if (!read.hold(script_bytes(script))) return V::ask(kReasonTooLong);
  // Words that only mention a command (what echo prints, a search pattern) do not run it; a text
  // the reading is unsure of gets no such allowance.
  const std::optional<std::string> mentionless =
      script.inexact ? std::nullopt : without_mentions(lower, script);
  if (auto v = whole_text_verdict(lower); v && !(mentionless && !whole_text_verdict(*mentionless))) return *v;
  const std::string reading = to_lower_unicode(script.reading);
  if (auto v = whole_text_verdict(reading); v && v->reason == kReasonForkBomb) {
    const auto plain = script.inexact ? std::nullopt : without_mentions(reading, script);
    if (!plain || whole_text_verdict(*plain)) return *v;
  }
  std::optional<PolicyVerdict> strictest = judge_script(script, depth, inline_seen, budget, parent);
  // What the reader stopped short of, nested too deep, still counts when read flat.
  if (script.too_deep && (!strictest || strictest->kind != Decision::Deny)) {
    if (auto v = refused_anywhere(text)) return *v;
  }
  // What follows a spot the reading is unsure of is judged on its own as well.
  // Once: the rest read again is not read again itself, so the cost stays linear.
  if (!budget.rereading && script.inexact_at < text.size() && (!strictest || strictest->kind != Decision::Deny)) {
    struct Rereading {
      bool& flag;
      explicit Rereading(bool& f) : flag(f) { flag = true; }
      ~Rereading() { flag = false; }
    } guard(budget.rereading);
    keep_stricter(strictest, classify_at(text.substr(script.inexact_at + 1), static_cast<uint8_t>(depth + 1), inline_seen, budget));
  }
  if (script.inexact) keep_stricter(strictest, V::ask(kReasonInexact));
  // Backslashes in Windows paths are ordinary characters there; that reading is judged as well.
  if (contains(text, "\\") && (!strictest || strictest->kind != Decision::Deny) && budget.spend(kReadCost * text.size())) {
    const shell::Script windows = shell::lex(text, shell::Backslash::Literal);
    if (read.hold(script_bytes(windows))) {
      if (auto v = judge_script(windows, depth, inline_seen, budget, parent)) keep_stricter(strictest, *v);
    }
  }
  const auto download = detect_download_exec(text);
  if (!strictest || strictest->kind != Decision::Deny) {
    if (auto v = download_then_run(script)) return *v;
    if (has_unread_braces(script)) return V::ask(kReasonTooLong);
  }
  if (strictest) {
    // A script built from a download is asked as one, whatever else made its name unknown.
    const bool generic = strictest->reason == kReasonRuntimeName || strictest->reason == kReasonStdinScript;
    if (strictest->kind == Decision::Ask && generic && download) return V::ask(*download);
    return *strictest;
  }
  if (download) return V::ask(*download);
  if (has_redirection(lower) || writes_through_redirect(script)) return V::ask(kReasonRedirection);
  // A substitution inside double quotes is quoted text to the whole-text checks; its own command is not.
  for (const auto& body : script.substitutions) {
    if (auto reason = detect_download_exec(body)) return V::ask(*reason);
    if (has_redirection(to_lower_unicode(body))) return V::ask(kReasonRedirection);
  }
  return V::allow();
}

thread_local uint64_t judged_on_this_thread = 0;

}  // namespace

uint64_t judgements_on_this_thread() { return judged_on_this_thread; }

namespace policy_detail {

Judgement classify_with_budget(std::string_view text, const std::atomic<bool>* stop, uint8_t depth, size_t work_base) {
  ++judged_on_this_thread;
  Budget budget(work_base + kWorkPerByte * text.size(), kMemoryLimit, stop);
  Judgement out{.verdict = V::allow()};
  out.verdict = classify_at(text, depth, &out.inline_seen, budget);
  if (budget.spent()) {
    // Not read through: at least asked, and refused when a refused command stands anywhere in it.
    if (out.verdict.kind != Decision::Deny) {
      if (budget.stopped()) {
        out.verdict = V::ask(kReasonStopped);
      } else if (auto v = refused_anywhere(text)) {
        out.verdict = *v;
      } else {
        out.verdict = V::ask(kReasonTooLong);
      }
    }
    out.inline_seen = true;  // what was not read may hand a script to an interpreter
  }
  out.work = budget.work();
  out.peak_bytes = budget.peak();
  return out;
}

}  // namespace policy_detail

PolicyVerdict classify_command(std::string_view text, uint8_t depth, const std::atomic<bool>* stop) {
  return classify_with_budget(text, stop, depth).verdict;
}

bool runs_inline_script(std::string_view text) { return classify_with_budget(text).inline_seen; }

ToolAssessment check_command_policy(std::string_view text, const std::atomic<bool>* stop) {
  const PolicyVerdict v = classify_command(text, 0, stop);
  ToolAssessment a;
  switch (v.kind) {
    case Decision::Deny:
      a.level = PermissionLevel::L3;
      a.policy = AssessedPolicy{Decision::Deny, std::string(v.reason)};
      a.summary = std::string(v.reason);
      break;
    case Decision::Ask:
      a.level = PermissionLevel::L2;
      a.policy = AssessedPolicy{Decision::Ask, std::string(v.reason)};
      a.summary = std::string(v.reason);
      break;
    case Decision::Allow:
      a.level = PermissionLevel::L1;
      a.summary = std::string(kAllowSummary);
      break;
  }
  return a;
}

ToolAssessment subagent_write_approval_text(std::optional<AssessedPolicy> policy) {
  return ToolAssessment{PermissionLevel::L2, std::move(policy), std::string(kSubagentWriteReason)};
}

}  // namespace velmo
