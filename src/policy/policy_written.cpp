// Files the text writes and then runs or reads: scripts, makefiles, npm scripts, git hooks and xargs input.
#include "policy/policy_judge.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace velmo::policy_detail {

namespace {

constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "busybox"};
// Used by the script, hook, npm and make paths when the record of a written file is not `whole`.
// What is known of its text is still judged as well.
constexpr std::string_view kReasonRunsWritten = "会执行这段命令自己写出的文件，但看不清文件里写了什么";

}  // namespace

// Gives writes and later runs one spelling of a path, so that both meet at the same entry. Every
// lookup in `ctx_.written` has to go through here, or a file written as "./a/./b" would not be
// found when it is run as "a/b".
std::string Judge::file_key(std::string_view word) const {
  std::string path = ctx_.cwd.resolve(word);
  while (path.starts_with("./")) path.erase(0, 2);
  // Erasing two characters of "/./" leaves one slash, so "a/./b" becomes "a/b"; the search then
  // starts over, which also catches repeats such as "a/././b".
  for (size_t at; (at = path.find("/./")) != std::string::npos;) path.erase(at, 2);
  return path;
}

// Records what a file holds after a write. A `content` of nullopt means the file is written but
// its text is unknown: the entry is kept with `whole` false, so that running it later still raises
// a question.
void Judge::write_file(std::string_view word, std::optional<std::string> content, bool append) {
  // These words name no file that could be run later, so they get no entry.
  if (word.empty() || word == "/dev/null" || word.starts_with("/dev/fd") || word == "-") return;
  std::string key = file_key(word);
  Written file{content ? std::move(*content) : std::string(), content.has_value()};
  if (append) {
    const Written* before = ctx_.written_file(key);
    // An append is fully known only if both the earlier text and the added text are. Appending to
    // a file without an entry therefore gives a partial one.
    file.whole = file.whole && before && before->whole;
    // What was there before is kept in front, as far as it is known.
    if (before && before->text.size() + file.text.size() <= kMostKeptBytes && ctx_.budget->spend(before->text.size())) {
      file.text = before->text + file.text;
    } else {
      file.whole = false;
    }
  }
  // Text over the limit is dropped, not cut, so a script is never judged from a truncated end.
  if (file.text.size() > kMostKeptBytes) file = Written{};
  // The old entry's share is returned before the new one is taken. Both sums count key plus text
  // and must stay alike, or the held total would drift with each overwrite.
  if (const auto old = ctx_.written.find(key); old != ctx_.written.end()) ctx_.held.give_back(old->first.size() + old->second.text.size());
  if (!ctx_.held.take(key.size() + file.text.size())) return;
  ctx_.written.insert_or_assign(std::move(key), std::move(file));
}

void Judge::keep_written(const Located& c) {
  std::optional<std::string> document;
  for (const auto& r : cmd_.redirects) {
    // The last literal here-document or here-string wins, as the shell gives a command only its
    // last stdin. A here-string gets the newline that the shell adds.
    if ((r.op == "<<" || r.op == "<<-" || r.op == "<<<") && r.literal) document = r.body + (r.op == "<<<" ? "\n" : "");
  }
  for (const auto& r : cmd_.redirects) {
    if (r.op != ">" && r.op != ">>" && r.op != ">|" && r.op != "&>" && r.op != "&>>") continue;
    // A target that is not fixed text gives no dependable key.
    if (!r.target.fixed()) continue;
    std::optional<std::string> content;
    // `cat` without operands copies its stdin, so the file gets the here-document, or else the
    // piped text. Other programs are asked for their output.
    if (c.name == "cat" && c.args().empty()) {
      content = document ? document : piped_text();
    } else if (c.has_program()) {
      content = output_of(index_, 0);
    }
    // Both ">>" and "&>>" end in ">>" and append; the other operators replace the file.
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

// Finds the text xargs reads its arguments from: stdin unless an argument file is named. A partly
// known file still returns the text it has, while an empty one counts as unknown.
std::optional<std::string> Judge::xargs_input(const Located& c) const {
  const std::optional<std::string> name = xargs_arg_file(c);
  if (!name || *name == "-" || *name == "/dev/stdin" || *name == "/dev/fd/0") return piped_text();
  const Written* file = ctx_.written_file(file_key(*name));
  if (!file || file->text.empty()) return std::nullopt;
  return file->text;
}

void Judge::run_written(const Located& c) {
  if (!c.has_program()) return;
  const auto args = c.args();
  std::string_view path;
  if (c.name == "source" || c.name == "." || one_of(c.name, kShells)) {
    const auto script = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-') && !a.starts_with('+'); });
    // Only options before the first plain operand count. In "bash -lc 'ls'" the "-lc" makes 'ls'
    // command text, not a script path; in "bash run.sh -c" the "-c" belongs to the script.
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
  // The question is added and judging goes on, so a stricter finding in the known part is not
  // lost.
  if (!file->whole) later(V::ask(kReasonRunsWritten));
  if (file->text.empty()) return;
  mark_inline();
  inner(nested(file->text), true);
}

void Judge::git_hooks(const Located& c) {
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
    // Only a key followed by a value changes the hooks folder; a plain read of the setting leaves
    // it as it was. Git compares this key without regard to case.
    const auto key = std::find_if(from_sub.begin(), from_sub.end(), [](const std::string& w) { return equals_ascii_ci(w, "core.hooksPath"); });
    if (key != from_sub.end() && key + 1 != from_sub.end() && ctx_.held.take(key[1].size())) ctx_.hooks_path = key[1];
    return;
  }
  for (const auto& [command, names] : kFired) {
    if (sub != command) continue;
    for (std::string_view rest = names; !rest.empty();) {
      const std::string_view name = rest.substr(0, rest.find(' '));
      // The last name has no space after it, so the step is capped at what is left.
      rest.remove_prefix(std::min(rest.size(), name.size() + 1));
      const Written* hook = ctx_.written_file(file_key(std::string(ctx_.hooks()) + "/" + std::string(name)));
      if (!hook) continue;
      if (!hook->whole) later(V::ask(kReasonRunsWritten));
      mark_inline();
      if (!hook->text.empty()) inner(nested(hook->text), true);
    }
  }
}

void Judge::npm_scripts(const Located& c) {
  const std::string sub = c.sub_name();
  // With no sub-command the span is empty, and the cap keeps `subspan` within its bounds.
  const auto rest = c.from_sub().subspan(std::min<size_t>(1, c.from_sub().size()));
  if (sub == "pkg" && !rest.empty() && rest[0] == "set") {
    for (const auto& a : rest.subspan(1)) {
      const size_t eq = a.find('=');
      if (!a.starts_with("scripts.") || eq == std::string::npos || !ctx_.held.take(a.size())) continue;
      // "scripts.build=tsc" has its "=" at 13, so the five characters from 8 give the name "build"
      // and the rest gives "tsc".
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
    // Exceptions are turned off here: text that does not parse comes back as a discarded value,
    // which leads to a question.
    const auto json = nlohmann::json::parse(package->text, nullptr, false);
    if (!package->whole || json.is_discarded()) later(V::ask(kReasonRunsWritten));
    if (!json.is_discarded() && json.is_object() && json.contains("scripts") && json["scripts"].is_object()) scripts = json["scripts"];
  }
  // npm runs the "pre" and "post" scripts around the named one. A script set through "npm pkg set"
  // takes precedence over the one in the written package.json.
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

void Judge::make_written(const Located& c) {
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
  // The order in which GNU make looks for its default file; the loop stops at the first name that
  // has an entry.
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
      // Strips make's own prefixes, so "\t@-rm x" is judged as "rm x". A line of nothing else has
      // no such position, and the cap then empties it.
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

}  // namespace velmo::policy_detail
