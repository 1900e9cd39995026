// How a remembered approval sees a shell command: the words the shell runs (quotes, escapes and
// `$'…'` read, braces expanded), the program behind runners, its sub-command, options with combined
// short options split and long-option beginnings written out, and the settings it is given.
#include <algorithm>

#include "core/path_guard.h"
#include "policy/approval_shape.h"
#include "policy/policy.h"
#include "policy/policy_internal.h"
#include "policy/shell_lexer.h"

namespace velmo {

using namespace policy_detail;

namespace {

// Brace expansions past this many words are not read; the command is not plain then.
constexpr size_t kMaxBraceWords = 64;

// Options of rm and git rm that delete whole trees or without asking.
constexpr std::string_view kRecursiveOrForcedDelete[] = {"-r", "-R", "-f", "--recursive", "--force"};
constexpr std::string_view kForcedClean[] = {"-f", "--force"};
constexpr std::string_view kForcePush[] = {"-f", "--force", "--force-with-lease", "--force-if-includes", "--mirror"};
// Options whose value is a setting ("git -c key=value").
constexpr std::string_view kSettingOptions[] = {"-c", "--config", "--config-env"};

// Long options of the programs whose forms matter here; a unique beginning of one stands for it
// ("--forc" is "--force" to rm), as getopt and git read them.
struct LongOptions {
  std::string_view program;
  std::string_view subcommand;
  std::initializer_list<std::string_view> options;
};
const LongOptions kLongOptions[] = {
    {"rm", "", {"--force", "--interactive", "--one-file-system", "--no-preserve-root", "--preserve-root", "--recursive", "--dir", "--verbose", "--help", "--version"}},
    {"git", "push", {"--all", "--branches", "--mirror", "--tags", "--follow-tags", "--atomic", "--dry-run", "--porcelain", "--delete", "--force", "--force-with-lease", "--force-if-includes", "--prune", "--verbose", "--quiet", "--progress", "--set-upstream", "--signed", "--no-verify", "--verify", "--thin", "--receive-pack", "--exec", "--repo", "--recurse-submodules", "--push-option", "--ipv4", "--ipv6"}},
    {"git", "rm", {"--force", "--dry-run", "--cached", "--ignore-unmatch", "--sparse", "--quiet", "--pathspec-from-file", "--pathspec-file-nul"}},
    {"git", "clean", {"--force", "--dry-run", "--quiet", "--exclude", "--interactive"}},
    {"git", "reset", {"--soft", "--mixed", "--hard", "--merge", "--keep", "--quiet", "--no-refresh", "--refresh", "--recurse-submodules", "--pathspec-from-file", "--pathspec-file-nul", "--intent-to-add"}},
    {"git", "checkout", {"--force", "--quiet", "--progress", "--merge", "--detach", "--orphan", "--ours", "--theirs", "--track", "--no-track", "--guess", "--patch", "--conflict", "--overwrite-ignore", "--ignore-other-worktrees", "--recurse-submodules", "--pathspec-from-file"}},
    {"git", "branch", {"--delete", "--force", "--move", "--copy", "--list", "--all", "--remotes", "--verbose", "--quiet", "--track", "--no-track", "--set-upstream-to", "--unset-upstream", "--edit-description", "--contains", "--merged", "--no-merged", "--sort", "--points-at", "--format", "--show-current", "--create-reflog", "--color", "--column", "--ignore-case", "--abbrev"}},
};

// `word` ("--forc", "--forc=x") written out as the one long option of `options` it begins.
std::string resolve_long(std::string_view word, std::initializer_list<std::string_view> options) {
  const size_t eq = word.find('=');
  const std::string_view name = word.substr(0, eq);
  const std::string_view rest = eq == std::string_view::npos ? std::string_view() : word.substr(eq);
  if (name.size() < 3) return std::string(word);
  std::string_view found;
  for (const auto o : options) {
    if (o == name) return std::string(word);
    if (o.starts_with(name)) {
      if (!found.empty()) return std::string(word);  // more than one: left as written
      found = o;
    }
  }
  return found.empty() ? std::string(word) : std::string(found) + std::string(rest);
}

// "-la" is "-l" and "-a"; any other option word stays whole.
void add_option(std::vector<std::string>& options, const std::string& word) {
  const bool letters = word.size() > 2 && word[1] != '-' && std::all_of(word.begin() + 1, word.end(), is_ascii_letter);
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

// The words one simple command runs, braces expanded; nullopt past kMaxBraceWords.
std::optional<std::vector<std::string>> run_words(const shell::Command& cmd) {
  std::vector<std::string> out;
  for (const auto& w : cmd.words) {
    if (!w.braces) {
      out.push_back(w.text);
      continue;
    }
    if (!shell::braces_within(w.text, kMaxBraceWords)) return std::nullopt;
    std::vector<std::string> expanded = shell::expand_braces(w.text, kMaxBraceWords);
    for (auto& e : expanded) out.push_back(std::move(e));
  }
  return out;
}

// Every simple command of a text as the words it runs (the first command first). A command whose
// braces expand past kMaxBraceWords words is read as the one word kUnread.
constexpr std::string_view kUnread = "\x01";
std::vector<std::vector<std::string>> commands_of(std::string_view command) {
  const shell::Script script = shell::lex(command);
  std::vector<std::vector<std::string>> out;
  for (const auto& cmd : script.commands) {
    auto words = run_words(cmd);
    out.push_back(words ? std::move(*words) : std::vector<std::string>{std::string(kUnread)});
  }
  return out;
}

CommandShape shape_of_words(std::span<const std::string> words) {
  CommandShape shape;
  if (words.empty()) return shape;
  shape.program = words[0];
  const std::string name = program_name(words[0]);
  size_t i = 1;
  const bool git = name == "git";
  // git's own options come before its sub-command; some take the next word.
  while (git && i < words.size() && words[i].size() > 1 && words[i].front() == '-') {
    const auto& globals = git_global_arg_options();
    const bool takes_argument = std::find(globals.begin(), globals.end(), words[i]) != globals.end();
    add_option(shape.options, words[i]);
    if (takes_argument && i + 1 < words.size()) {
      ++i;
      if (one_of(words[i - 1], kSettingOptions)) shape.settings.push_back(words[i]);
      shape.operands.push_back(words[i]);
    } else if (words[i].starts_with("-c") && words[i].size() > 2) {
      shape.settings.push_back(words[i].substr(2));
    } else if (words[i].starts_with("--config-env=")) {
      shape.settings.push_back(words[i].substr(13));
    }
    ++i;
  }
  const auto plain_sub = [&](const std::string& w) {
    if (w.empty() || w.front() == '-') return false;
    return git || std::all_of(w.begin(), w.end(), [](char c) {
             return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
           });
  };
  if (i < words.size() && plain_sub(words[i])) shape.subcommand = words[i++];
  const LongOptions* longs = nullptr;
  for (const auto& l : kLongOptions) {
    if (l.program == name && (l.subcommand.empty() || l.subcommand == shape.subcommand)) longs = &l;
  }
  bool options_end = false;
  for (; i < words.size(); ++i) {
    std::string w = words[i];
    if (!options_end && w == "--") {
      options_end = true;
    } else if (!options_end && w.size() > 1 && w.front() == '-') {
      if (longs && w.starts_with("--")) w = resolve_long(w, longs->options);
      add_option(shape.options, w);
      if (const size_t eq = w.find('='); eq != std::string::npos) shape.operands.push_back(w.substr(eq + 1));
      if (one_of(w, kSettingOptions) && i + 1 < words.size()) shape.settings.push_back(words[i + 1]);
    } else {
      shape.operands.push_back(w);
    }
  }
  std::sort(shape.options.begin(), shape.options.end());
  shape.options.erase(std::unique(shape.options.begin(), shape.options.end()), shape.options.end());
  return shape;
}

// The shape of the program a runner starts (sudo, env, timeout, ...); the variables assigned for
// it ("A=1 make", "env LD_PRELOAD=x make") count among its settings.
CommandShape shape_of_command(const std::vector<std::string>& words) {
  std::vector<shell::Word> lexed;
  lexed.reserve(words.size());
  for (const auto& w : words) lexed.push_back(shell::Word{w});
  const Located c = locate(lexed);
  if (!c.has_program()) return shape_of_words(words);
  CommandShape shape = shape_of_words(std::span(words).subspan(c.program));
  shape.settings.insert(shape.settings.begin(), c.assignments.begin(), c.assignments.end());
  return shape;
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

// A beginning (of at least four characters) of one of the long `options`.
bool begins_long(const std::string& word, std::span<const std::string_view> options) {
  const std::string_view name = std::string_view(word).substr(0, word.find('='));
  if (name.size() < 4 || !name.starts_with("--")) return false;
  return std::any_of(options.begin(), options.end(), [&](std::string_view o) { return o.starts_with("--") && o.starts_with(name); });
}

}  // namespace

CommandShape command_shape(std::string_view command) {
  const auto commands = commands_of(command);
  if (commands.empty()) return {};
  return shape_of_command(commands.front());
}

bool deletes_forcibly_or_recursively(std::string_view command) {
  for (const auto& words : commands_of(command)) {
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string program = program_name(words[i]);
      const auto rest = std::span(words).subspan(i);
      if (program == "rm") {
        // Everything after the program word, so `sudo rm -rf` and `xargs rm -r` count too.
        const CommandShape shape = shape_of_words(rest);
        if (has_any_option(shape.options, kRecursiveOrForcedDelete)) return true;
        if (std::any_of(shape.options.begin(), shape.options.end(), [](const std::string& o) { return begins_long(o, kRecursiveOrForcedDelete); })) return true;
      } else if (program == "find") {
        if (std::find(rest.begin(), rest.end(), "-delete") != rest.end()) return true;
      } else if (program == "git") {
        const CommandShape git = shape_of_words(rest);
        const bool forced = has_any_option(git.options, kRecursiveOrForcedDelete) ||
                            std::any_of(git.options.begin(), git.options.end(), [](const std::string& o) { return begins_long(o, kRecursiveOrForcedDelete); });
        if (git.subcommand == "rm" && forced) return true;
        if (git.subcommand == "clean" && (has_any_option(git.options, kForcedClean) || forced)) return true;
      }
    }
  }
  return false;
}

namespace {

// The shapes of the git pushes among a text's commands (behind runners too).
std::vector<CommandShape> git_pushes(std::string_view command) {
  std::vector<CommandShape> out;
  for (const auto& words : commands_of(command)) {
    for (size_t i = 0; i < words.size(); ++i) {
      if (program_name(words[i]) != "git") continue;
      CommandShape git = shape_of_words(std::span(words).subspan(i));
      if (git.subcommand == "push") out.push_back(std::move(git));
    }
  }
  return out;
}

}  // namespace

bool pushes_by_force(std::string_view command) {
  for (const CommandShape& git : git_pushes(command)) {
    if (has_any_option(git.options, kForcePush)) return true;
    for (const std::string& o : git.options) {
      if (o.starts_with("--force-with-lease=") || begins_long(o, kForcePush)) return true;
    }
    for (const std::string& operand : git.operands) {
      if (operand.starts_with('+')) return true;  // "+main": a forced update of that ref
    }
  }
  return false;
}

bool push_deletes_remote_ref(std::string_view command) {
  for (const CommandShape& git : git_pushes(command)) {
    for (std::string_view operand : git.operands) {
      if (operand.starts_with('+')) operand.remove_prefix(1);
      // ":" alone pushes the matching branches; ":dst" pushes nothing into dst, which deletes it.
      if (operand.size() > 1 && operand.starts_with(':')) return true;
    }
  }
  return false;
}

bool names_target_outside(std::string_view command, std::span<const std::filesystem::path> roots) {
  const auto inside_a_root = [&](const std::filesystem::path& p) {
    return std::any_of(roots.begin(), roots.end(), [&](const auto& root) { return !root.empty() && path_within(p, root); });
  };
  const auto outside = [&](std::string_view word) {
    if (word.starts_with('~') || word.starts_with('$')) return true;  // the home folder or a variable
    if (word.starts_with('/')) return !inside_a_root(collapse_path(std::string(word)));
    if (!has_parent_step(word)) return false;
    if (roots.empty() || roots.front().empty()) return true;
    const std::filesystem::path resolved = collapse_path(roots.front() / std::string(word));
    return resolved.empty() || !inside_a_root(resolved);
  };
  const auto commands = commands_of(command);
  if (commands.empty()) return false;
  const CommandShape shape = shape_of_command(commands.front());
  for (const std::string& word : shape.settings) {
    if (const size_t eq = word.find('='); eq != std::string::npos && outside(std::string_view(word).substr(eq + 1))) return true;
  }
  for (const std::string& word : shape.operands) {
    if (outside(word)) return true;
    // "of=/dev/sda", "--out=x", "CC=/usr/bin/cc": the value names a path too.
    if (const size_t eq = word.find('='); eq != std::string::npos && outside(std::string_view(word).substr(eq + 1))) return true;
  }
  for (const std::string& option : shape.options) {
    // An attached value ("-o/etc/x", "-C~").
    const size_t at = option.starts_with("--") ? std::string::npos : option.find_first_of("/~", 2);
    if (at != std::string::npos && outside(std::string_view(option).substr(at))) return true;
  }
  return false;
}

bool runs_plain_words(std::string_view command) {
  const shell::Script script = shell::lex(command);
  if (script.too_deep) return false;
  for (const auto& cmd : script.commands) {
    for (const auto& w : cmd.words) {
      if (!w.fixed()) return false;
    }
    for (const auto& r : cmd.redirects) {
      if (!r.target.fixed()) return false;
    }
  }
  return true;
}

}  // namespace velmo
