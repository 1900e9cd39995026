// Scripts a command hands to a shell or an interpreter: inline, on standard input, or as code.
#include "policy/policy_judge.h"

#include "core/base64.h"
#include "core/percent.h"
#include "core/text.h"
#include "core/unicode_case.h"

namespace velmo::policy_detail {

namespace {

constexpr std::string_view kListingPrograms[] = {"echo", "printf"};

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
  // A long flag with its script attached ("--eval=code", "--command=text").
  for (const auto& a : args) {
    const size_t eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) continue;
    const std::string_view flag = std::string_view(a).substr(0, eq);
    if (std::any_of(r.flags.begin(), r.flags.end(), [&](std::string_view f) { return f.starts_with("--") && equals_ascii_ci(flag, f); })) {
      fn(std::string_view(a).substr(eq + 1));
    }
  }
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

// Node loads a module given by --import or a loader option; a data: URL holds the module's code.
std::vector<std::string> data_url_modules(const Located& c) {
  static constexpr std::string_view kOptions[] = {"--import", "--loader", "--experimental-loader"};
  std::vector<std::string> out;
  if (interpreter_name(c.name) != "node") return out;
  const auto args = c.args();
  for (size_t j = 0; j < args.size(); ++j) {
    const std::string_view a = args[j];
    const size_t eq = a.find('=');
    if (!one_of(a.substr(0, eq), kOptions)) continue;
    const std::string_view url = eq != std::string_view::npos ? a.substr(eq + 1) : j + 1 < args.size() ? std::string_view(args[++j]) : "";
    if (!url.starts_with("data:") || url.find(',') == std::string_view::npos) continue;
    const std::string_view head = url.substr(0, url.find(','));
    const std::string_view body = url.substr(head.size() + 1);
    if (head.ends_with(";base64")) {
      // Undecodable text is kept as written: still code, still asked.
      out.push_back(base64_decode(percent_decode(body)).value_or(std::string(body)));
    } else {
      out.push_back(percent_decode(body));
    }
  }
  return out;
}

}  // namespace

std::string Judge::printed(const Located& c) {
  auto args = c.args();
  if (c.name == "printf" && args.size() > 1 && contains(args[0], "%")) args = args.subspan(1);
  return join(args);
}

void Judge::process_script(const shell::Word& w, const NestedInterpreterRule* rule) {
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

void Judge::script(std::string_view text, const NestedInterpreterRule* rule) {
  mark_inline();
  if (rule && rule->code) {
    code(text);
  } else {
    inner(nested(text), true);
  }
}

void Judge::code(std::string_view text) {
  mark_inline();
  // Words and strings of the code are judged as shell text, but they are no unknown program's operands.
  struct InCode {
    int& depth;
    explicit InCode(int& d) : depth(d) { ++depth; }
    ~InCode() { --depth; }
  } guard(ctx_.budget->in_code);
  inner(nested(text), false);
  for (const auto literal : string_literals(text)) inner(nested(literal), false);
  if (code_removes_root_or_home(text)) inner(V::deny(kReasonWipeRoot), false);
  if (code_forks_in_loop(to_lower_unicode(text))) inner(V::deny(kReasonForkBomb), false);
  later(V::ask(kReasonInlineCode));
}

void Judge::interpreters(const Located& c) {
  const NestedInterpreterRule* rule = interpreter_for(c.name);
  if (rule) {
    for_each_inline_script(c, *rule, [&](std::string_view s) { script(s, rule); });
  }
  for (const auto& module : data_url_modules(c)) code(module);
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

}  // namespace velmo::policy_detail
