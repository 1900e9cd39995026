// The command policy's verdict: every simple command the shell would run for a text is located (its
// program behind assignments, runners and wrappers) and judged by the tables, the command checks and
// what it runs in turn.
#include "policy/policy.h"

#include <cctype>

#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy_budget.h"
#include "policy/policy_expand.h"
#include "policy/policy_internal.h"
#include "policy/policy_judge.h"
#include "policy/policy_rules.h"

namespace velmo {

using namespace policy_detail;

namespace {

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

}  // namespace

namespace policy_detail {

std::optional<PolicyVerdict> Judge::run() {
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
  if (auto input = c.via_xargs ? xargs_input(c) : std::nullopt) {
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
  if (auto input = named.name == "parallel" || named.name == "sem" ? piped_text() : std::nullopt) {
    for (const auto& line : parallel_commands(named, *input)) inner(nested(line), true);
  }

  builtins(named);
  interpreters(named);
  for_each_exec_command(named, [&](const std::string& command) { inner(nested(command), false); });
  if (runtime_ || (c.via_exec && c.has_program())) later(V::ask(kReasonRuntimeName));
  return result();
}

void Judge::runs_text(const Located& c) {
  const TextRun run = text_run_by(c, cmd_);
  for (const auto& t : run.commands) inner(nested(t), true);
  ctx_.aliases.insert(run.names.begin(), run.names.end());
  if (run.unknown) later(V::ask(kReasonRunsTextLater));
}

std::optional<PolicyVerdict> Judge::result() const {
  std::optional<PolicyVerdict> v = own_;
  if (inner_) keep_stricter(v, *inner_);
  if (later_) keep_stricter(v, *later_);
  return v;
}

std::optional<PolicyVerdict> Judge::refused_by_any_name(size_t program) const {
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

bool Judge::fed_listing_of_root_or_home() const {
  if (cmd_.pipe_from == shell::kNoCommand) return false;
  const Located from = locate(ctx_.script->commands[cmd_.pipe_from].words);
  return from.has_program() && lists_root_or_home(from.name, from.args(), ctx_.cwd);
}

void Judge::builtins(const Located& c) {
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

void Judge::more(const Located& c) {
  Findings found;
  const bool defined = ctx_.function(c.name) || ctx_.alias(c.name);
  find_more(c, cmd_, ctx_.cwd, !defined && ctx_.budget->in_code == 0, found);
  if (found.verdict) own(*found.verdict);
  for (const auto& r : found.commands) run_words(r);
  for (const auto& m : found.operand_commands) operand_command(m);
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

void Judge::run_words(WordRange r) {
  if (auto v = words_verdict(r)) inner(*v, false);
}

std::optional<PolicyVerdict> Judge::words_verdict(WordRange r) {
  if (r.begin >= r.end || r.end > cmd_.words.size()) return std::nullopt;
  if (ctx_.depth + ctx_.runners >= kMaxPolicyDepth) {
    // Too deep to follow: the words still count when read flat.
    std::optional<PolicyVerdict> v = V::ask(kReasonTooDeep);
    const std::vector<shell::Word> words(cmd_.words.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                         cmd_.words.begin() + static_cast<std::ptrdiff_t>(r.end));
    if (!ctx_.budget->spend(size_of(words))) return v;
    if (auto refused = refused_anywhere(as_written(words))) keep_stricter(v, *refused);
    return v;
  }
  shell::Command sub;
  sub.words.assign(cmd_.words.begin() + static_cast<std::ptrdiff_t>(r.begin), cmd_.words.begin() + static_cast<std::ptrdiff_t>(r.end));
  sub.redirects = cmd_.redirects;
  sub.pipe_from = cmd_.pipe_from;
  ++ctx_.runners;
  auto v = Judge(ctx_, sub, index_).run();
  --ctx_.runners;
  return v;
}

void Judge::operand_command(const OperandCommand& m) {
  const auto tail = words_verdict(m.words);
  if (!tail || tail->kind == Decision::Allow) return;
  // Without its own options or targets the words are a command only where they say more than the
  // program's name alone ("git push origin", not "shutdown 100").
  if (!m.own_operands) {
    const auto lone = words_verdict({m.words.begin, m.program_end});
    if (lone && severity(*lone) >= severity(*tail)) return;
  }
  inner(V::ask(kReasonUnknownRuns), false);
}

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

}  // namespace policy_detail

namespace {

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

}  // namespace

PolicyVerdict policy_detail::classify_at(std::string_view text, uint8_t depth, bool* inline_seen, Budget& budget, const Context* parent) {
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

namespace {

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
