// What the judge keeps as the text runs: variables, the working folder, known output and calls.
#include "policy/policy_judge.h"

#include "core/text.h"

namespace velmo::policy_detail {

// Keeps the state the judge carries from one command to the next: variable values, the current and
// previous folder, and the folder stack. Assignments and piped input store values, and later
// expansions of words and folder operands read the piped ones back. A function call is judged in a
// child context that starts from the caller's folder. What cannot be worked out is stored as an
// empty optional or an unknown folder, never as a guess.
void Judge::remember(std::string_view assignment) {
  const size_t eq = assignment.find('=');
  const std::string name(assignment.substr(0, eq));
  const std::string_view value = assignment.substr(eq + 1);
  if (value.find_first_of("$`") == std::string_view::npos) {
    ctx_.variables[name] = std::string(value);
  } else {
    ctx_.variables[name] = std::nullopt;
  }
}

std::optional<std::string> Judge::variable(std::string_view w) const {
  if (!w.starts_with('$')) return std::nullopt;
  std::string_view name = w.substr(1);
  // Only the outer braces go, so "${DIR}" looks up DIR.
  if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
  return ctx_.literal(name);
}

void Judge::read_piped(const Located& c) {
  const auto input = piped_text();
  if (!input) return;
  std::vector<std::string> names;
  const auto args = c.args();
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    if (a.starts_with('-')) {
      // These options take the next word as their value, so "read -p Name x" yields only the
      // variable x.
      if (a.size() == 2 && contains("adinNptu", a.substr(1))) ++k;
      continue;
    }
    names.emplace_back(a);
  }
  if (names.empty()) names.emplace_back("REPLY");
  std::string_view line = trim_ws(std::string_view(*input).substr(0, input->find('\n')));
  for (size_t k = 0; k < names.size(); ++k) {
    // The last name takes the whole rest: "a b c" read into x and y gives x "a" and y "b c". Names
    // left over once the line is used up are set to empty.
    const size_t cut = k + 1 < names.size() ? line.find_first_of(" \t") : std::string_view::npos;
    ctx_.state.set(names[k], {{std::string(line.substr(0, cut))}});
    line = cut == std::string_view::npos ? std::string_view() : trim_ws(line.substr(cut));
  }
}

std::optional<std::string> Judge::output_of(size_t index, int hops) const {
  // The hop limit bounds the walk back along a pipe: starting from 0, at most five commands are
  // visited.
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
    // A word with several possible results gives no single argument list. One result may still
    // hold several fields or none, hence the insert below.
    if (e.ways.size() != 1) return std::nullopt;
    fields.insert(fields.end(), e.ways[0].begin(), e.ways[0].end());
  }
  if (!ctx_.budget->spend(size_of(producer.words))) return std::nullopt;
  const Located from = locate(as_words(fields));
  const auto input = from.name == "cut" ? output_of(producer.pipe_from, hops + 1) : std::nullopt;
  return determined_output(from, ctx_.cwd, ctx_.state, input, exact);
}

void Judge::call(const Located& c) {
  // The arguments are quoted again so that parsing the joined text gives the same words, while the
  // alias text keeps its operators. A function of the same name is still judged afterwards.
  if (const std::string* text = ctx_.alias(c.name)) inner(nested(*text + " " + join_words(c.args())), true);
  const Function* f = ctx_.function(c.name);
  // A function already being called is not entered again, which ends recursion.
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
  // One field per argument, so an argument holding blanks stays whole.
  body.state.set("@", {std::vector<std::string>(args.begin(), args.end())});
  if (auto v = judge_commands(body, f->begin, f->end)) inner(*v, false);
}

void Judge::change_folder(const Located& c) {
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
      // With /a current and /b on top, this moves to /b and leaves /a on top.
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
    // The lexed word is needed here, not its text, because only it tells a fixed word from one to
    // expand. The index holds because locating keeps one text per lexed word.
    to = folder_named(cmd_.words[c.program + 1 + k]);
    if (c.name == "pushd" && !keeps) {
      // The stack keeps its folders' paths alive.
      if (!ctx_.held.take(sizeof(Folder) + (ctx_.cwd.is_known() ? ctx_.cwd.path->size() : 0))) return;
      ctx_.stack.push_back(ctx_.cwd);
    }
    if (keeps) return;
  }
  // This comes last because the steps above still read the old folder. It also makes a second "cd
  // -" return to where the first one began.
  ctx_.previous = std::move(ctx_.cwd);
  ctx_.cwd = std::move(to);
}

// Accepts "+1" and "-0" but not a lone "-", which "cd" treats as the previous folder.
bool Judge::is_stack_index(std::string_view w) {
  return w.size() > 1 && (w[0] == '+' || w[0] == '-') && std::all_of(w.begin() + 1, w.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

Folder Judge::folder_named(const shell::Word& word) {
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
    // A "$" or backtick left after expansion means part of the value is unknown. In a fixed word
    // they are plain characters, so that branch skips this test.
    if (path.find_first_of("$`") != std::string::npos) return Folder::unknown();
  }
  if (path.empty()) return ctx_.cwd;
  // "~" and "~/src" pass, but "~name" and patterns depend on the machine.
  if (path.find_first_of("*?[") != std::string::npos || (path.starts_with('~') && path.size() > 1 && path[1] != '/')) {
    return Folder::unknown();
  }
  if (!path.starts_with('/') && !path.starts_with('~')) {
    if (ctx_.cwd.is_known()) {
      path = ctx_.cwd.resolve(path);
    } else if (ctx_.cwd.kind == Folder::Kind::Start && !contains("/" + path + "/", "/../")) {
      // The added slashes let ".." match as a whole component: "a/.." is caught, "..a" is not.
      return ctx_.cwd;  // still below the folder the text started in
    } else {
      return Folder::unknown();
    }
  }
  // Forming the path is work; the working and previous folders are at most two paths held.
  if (path.size() > kMaxPath || !ctx_.budget->spend(path.size())) return Folder::unknown();
  return Folder::known(std::move(path));
}

}  // namespace velmo::policy_detail
