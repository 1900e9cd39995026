// Builtins, redirections and settings through which the shell runs a piece of text later: `trap`,
// `mapfile -C`, `hash -p`, `coproc`, prompt and start-up variables, editors and pagers, exported
// functions and array subscripts that arithmetic evaluates.
#include "core/text.h"
#include "policy/policy_expand.h"

namespace velmo::policy_detail {

namespace {

constexpr std::string_view kDeclarers[] = {"declare", "typeset", "local", "export", "readonly"};
constexpr std::string_view kCompoundOpeners[] = {"{", "(", "while", "until", "if", "for", "select", "case", "[[", "(("};

bool literal(std::string_view text) { return text.find_first_of("$`") == std::string_view::npos; }

// The value of `name=value` (or `name[i]=value`, `name+=value`) when `name` is `wanted` (or starts
// with it, for a prefix ending in "_").
std::optional<std::string_view> value_of(std::string_view assignment, std::string_view wanted) {
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = assignment.substr(0, eq);
  if (name.ends_with('+')) name.remove_suffix(1);
  if (const size_t bracket = name.find('['); bracket != std::string_view::npos) name = name.substr(0, bracket);
  const bool match = wanted.ends_with('_') ? name.starts_with(wanted) : name == wanted;
  if (!match) return std::nullopt;
  return assignment.substr(eq + 1);
}

// A setting whose value the shell runs or reads commands from later.
void setting(std::string_view assignment, TextRun& run) {
  for (const auto name : {"PROMPT_COMMAND"}) {
    if (const auto v = value_of(assignment, name)) {
      run.commands.emplace_back(*v);
      run.unknown = run.unknown || !literal(*v);
    }
  }
  for (const auto name : {"PS0", "PS1", "PS2", "PS3", "PS4"}) {
    const auto v = value_of(assignment, name);
    if (!v || literal(*v)) continue;
    // A prompt is expanded each time it is shown: the commands substituted into it run then.
    for (const auto& body : shell::lex(*v).substitutions) run.commands.push_back(body);
    run.unknown = true;
  }
  // Programs other programs run by these names later (git, man, less, a browser opener), also when
  // set apart from the command that runs them ("export EDITOR=…; git commit").
  for (const auto name : {"EDITOR", "VISUAL", "PAGER", "MANPAGER", "SYSTEMD_PAGER", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR",
                          "GIT_PAGER", "GIT_SSH_COMMAND", "GIT_SSH", "GIT_EXTERNAL_DIFF", "LESSOPEN", "LESSCLOSE", "BROWSER"}) {
    auto v = value_of(assignment, name);
    if (!v) continue;
    while (v->starts_with('|') || v->starts_with('-')) v->remove_prefix(1);  // less's pipe marks
    if (trim_ws(*v).empty()) continue;
    run.commands.emplace_back(*v);
    run.unknown = run.unknown || !literal(*v);
  }
  for (const auto name : {"BASH_ENV", "ENV"}) {
    if (const auto v = value_of(assignment, name); v && !v->empty()) run.unknown = true;  // a file it sources
  }
  // An exported function: "BASH_FUNC_name%%=() { body; }".
  if (const auto v = value_of(assignment, "BASH_FUNC_")) {
    std::string_view body = trim_ws(*v);
    if (body.starts_with("()")) body.remove_prefix(2);
    run.commands.emplace_back(body);
    run.unknown = true;
  }
}

// A word that arithmetic may evaluate later and whose array subscript holds a command, quoted so the
// shell does not run it now: 'a[$(cmd)]'.
void subscript(const shell::Word& w, TextRun& run) {
  if (w.expands) return;  // a substitution the shell performs is read and judged where it stands
  const size_t bracket = w.text.find('[');
  if (bracket == std::string::npos) return;
  const std::string_view rest = std::string_view(w.text).substr(bracket);
  if (!contains(rest, "$(") && !contains(rest, "`")) return;
  for (const auto& body : shell::lex(rest).substitutions) run.commands.push_back(body);
  run.unknown = true;
}

// The option value `letter` takes among short options that take values (`with_value`).
std::optional<std::string> short_option(std::span<const std::string> args, char letter, std::string_view with_value) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--" || w.size() < 2 || w[0] != '-') return std::nullopt;
    for (size_t k = 1; k < w.size(); ++k) {
      if (with_value.find(w[k]) == std::string_view::npos) continue;
      const std::string value = k + 1 < w.size() ? w.substr(k + 1) : (i + 1 < args.size() ? args[i + 1] : std::string());
      if (w[k] == letter) return value;
      if (k + 1 == w.size()) ++i;
      break;
    }
  }
  return std::nullopt;
}

// The first operand after options (and a "--").
size_t first_operand(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i] != "--") ++i;
  if (i < args.size() && args[i] == "--") ++i;
  return i;
}

}  // namespace

TextRun text_run_by(const Located& c, const shell::Command& cmd) {
  TextRun run;
  for (const auto& a : c.assignments) setting(a, run);
  for (const auto& w : c.words) {
    if (w.starts_with("BASH_FUNC_")) setting(w, run);  // also through env
  }
  for (const auto& w : cmd.words) subscript(w, run);
  if (!c.has_program()) return run;
  const auto args = c.args();
  const std::string& name = c.name;
  if (one_of(name, kDeclarers)) {
    for (const auto& a : args) setting(a, run);
  } else if (name == "trap") {
    const size_t i = first_operand(args);
    if (i > 0 && (args[0] == "-p" || args[0] == "-l" || args[0] == "-P")) return run;
    // "trap action signal…"; a lone operand resets that signal.
    if (i + 1 < args.size() && args[i] != "-" && !args[i].empty()) {
      run.commands.push_back(args[i]);
      run.unknown = run.unknown || !cmd.words[c.program + 1 + i].fixed();
    }
  } else if (name == "mapfile" || name == "readarray") {
    if (const auto callback = short_option(args, 'C', "dnOsucC")) {
      run.commands.push_back(*callback);
      run.unknown = run.unknown || !literal(*callback);
    }
  } else if (name == "hash") {
    if (const auto path = short_option(args, 'p', "pt")) {
      run.commands.push_back(*path);
      for (size_t i = first_operand(args); i < args.size(); ++i) {
        if (args[i] != *path) run.names.push_back(args[i]);
      }
    }
  } else if (name == "coproc" && !args.empty()) {
    // "coproc NAME compound-command" or "coproc simple-command".
    const size_t skip = args.size() > 1 && one_of(args[1], kCompoundOpeners) ? 1 : 0;
    run.commands.push_back(join_words(args.subspan(skip)));
  }
  return run;
}

}  // namespace velmo::policy_detail
