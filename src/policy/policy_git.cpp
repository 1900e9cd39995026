// git: commands that run programs (bisect run, rebase --exec, submodule foreach, filter-branch,
// --upload-pack, difftool --extcmd, grep -O), settings whose value is a program, and the forms that
// force or discard work however their options are written (combined short options, unique
// beginnings of long options, braces, a tree-ish before paths, pathspec globs).
#include <algorithm>

#include "core/text.h"
#include "policy/policy_rules.h"

namespace velmo::policy_detail {

namespace {

constexpr std::string_view kReasonGitRunsCommand = "这条 git 命令会运行别的程序";
constexpr std::string_view kReasonDeleteBranch = "会删除分支";
constexpr std::string_view kReasonDeleteTag = "会删除标签";

// Settings beyond the common ones whose value is a program or a file of settings.
bool more_keys_run_program(std::string_view key) {
  // Takes a bare key as well as "key=value". Lower-cased because git ignores case in section and
  // variable names.
  const std::string k = to_lower_ascii(trim_ws(key.substr(0, key.find('='))));
  const std::string_view s = k;
  // The middle part is free: "remote.origin.vcs" fits "remote." and ".vcs".
  const auto has = [&](std::string_view a, std::string_view b) { return s.starts_with(a) && s.ends_with(b); };
  return s == "include.path" || has("includeif.", ".path") || s == "interactive.difffilter" || s.ends_with("cmd") ||
         s == "protocol.ext.allow" || s == "protocol.allow" || has("trailer.", ".command") || has("gpg.", "command") ||
         has("gpg.", ".program") || s == "core.alternaterefscommand" || s == "imap.tunnel" || has("remote.", ".vcs") ||
         s == "web.browser" || has("browser.", ".path") || has("mergetool.", ".path") || has("difftool.", ".path") ||
         has("man.", ".path") || has("submodule.", ".update") || s.starts_with("instaweb.");
}

bool key_runs_program(std::string_view key) { return git_key_runs_program(key) || more_keys_run_program(key); }

// The command line in a setting's value ("!rm -r ~" for an alias runs "rm -r ~").
std::string setting_command(std::string_view key_value) {
  const size_t eq = key_value.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view value = trim_ws(key_value.substr(eq + 1));
  const std::string key = to_lower_ascii(key_value.substr(0, eq));
  // For these keys only a value starting with "!" is a shell command; "alias.st=status" names a
  // git sub-command and gives an empty result.
  if (key.starts_with("alias.") || key.starts_with("submodule.")) {
    if (!value.starts_with('!')) return {};
    value.remove_prefix(1);
  }
  return std::string(value);
}

// One option word of a sub-command split into its options: "-qf" → "-q", "-f"; a value letter ends
// the split ("-bfix" is "-b" with "fix"); long options keep their word.
std::vector<std::string> split_options(std::span<const std::string> words, std::string_view value_letters) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (w.size() > 2 && w[0] == '-' && w[1] != '-') {
      for (size_t k = 1; k < w.size(); ++k) {
        out.push_back(std::string("-") + w[k]);
        // Without this stop the "f" of "-bfix" would pass for "-f". With "bB", "-fbnew" becomes
        // "-f", "-b", "new".
        if (value_letters.find(w[k]) != std::string_view::npos) {
          if (k + 1 < w.size()) out.push_back(w.substr(k + 1));
          break;
        }
      }
    } else {
      out.push_back(w);
    }
  }
  return out;
}

// A flag in any spelling; an option that takes a value may have it after "=".
bool has_option(std::span<const std::string> opts, std::string_view short_name, std::string_view long_name, bool takes_value = false) {
  // Short names are compared whole, so combined letters must have gone through split_options
  // first. An empty name means the option has no such spelling. With `takes_value`,
  // "--source=HEAD" is compared as "--source".
  return std::any_of(opts.begin(), opts.end(), [&](const std::string& o) {
    if (!short_name.empty() && o == short_name) return true;
    const std::string_view name = takes_value ? std::string_view(o).substr(0, o.find('=')) : std::string_view(o);
    return !long_name.empty() && long_option_matches(name, long_name);
  });
}

// checkout restores files when given paths: after "--", a tree-ish and a path, a pathspec glob, or
// --ours/--theirs.
bool checkout_discards(std::span<const std::string> args) {
  std::vector<std::string_view> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "--") return true;
    if (w.starts_with('-')) {
      // Step over the option's value so that it is not counted as an operand: "-b new main" leaves
      // only "main", which discards nothing.
      if (w == "-b" || w == "-B" || w == "--orphan" || w == "--conflict" || w == "--pathspec-from-file") ++i;
      if (long_option_matches(w, "--ours") || long_option_matches(w, "--theirs") || w.starts_with("--pathspec-from-file")) return true;
      continue;
    }
    operands.push_back(w);
  }
  // Two operands are read as a tree-ish and a path ("HEAD~1 a.txt"). A single one may be just a
  // branch name, so it counts only when it looks like a pathspec.
  if (operands.size() >= 2) return true;
  return std::any_of(operands.begin(), operands.end(), [](std::string_view o) {
    return o.find_first_of("*?[") != std::string_view::npos || o == "." || o == "./" || o.starts_with(":/") || o.starts_with(":(");
  });
}

}  // namespace

// Adds to `out` in steps: settings and environment first, then programs the sub-command would run,
// then forced or discarding forms. A finding does not end the function, so one command can add
// several.
void git_findings(const Located& c, Findings& out) {
  if (c.name != "git") return;
  const auto& w = c.words;
  const size_t sub = c.sub;
  // Settings given on the command line, and environment variables naming programs.
  for (size_t i = c.program + 1; i < std::min(sub, w.size()); ++i) {
    // Only words before the sub-command are looked at, where "-c" is git's own option for a
    // setting.
    std::string_view kv;
    if (w[i] == "-c" && i + 1 < w.size()) {
      kv = w[i + 1];
    } else if (w[i].starts_with("-c") && w[i].size() > 2) {
      kv = std::string_view(w[i]).substr(2);
    } else if (w[i].starts_with("--exec-path")) {
      out.keep(V::ask(kReasonGitRunsProgram));
    }
    if (kv.empty() || !key_runs_program(kv)) continue;
    // Asks only for keys that more_keys_run_program alone knows; the command in the value is
    // recorded for both kinds.
    if (!git_key_runs_program(kv)) out.keep(V::ask(kReasonGitRunsProgram));
    if (auto cmd = setting_command(kv); !cmd.empty()) out.settings.push_back(std::move(cmd));
  }
  for (const auto& a : c.assignments) {
    const std::string_view name = std::string_view(a).substr(0, a.find('='));
    if (in_list(name, "EDITOR VISUAL PAGER GIT_EDITOR GIT_PAGER GIT_SEQUENCE_EDITOR GIT_SSH_COMMAND GIT_EXTERNAL_DIFF")) {
      out.keep(V::ask(kReasonGitRunsProgram));
      // The value begins one past the name, so entries of `assignments` must have the form
      // NAME=value.
      out.settings.emplace_back(std::string_view(a).substr(name.size() + 1));
    }
  }
  // No sub-command, as in "git -c key=value": what was found so far stands, and nothing below may
  // read w[sub].
  if (sub >= w.size()) return;
  const std::string name = program_name(w[sub]);
  const std::vector<std::string> raw = expanded_words(std::span(w).subspan(sub + 1));
  // A view into `raw`, which has to stay alive and unchanged for as long as `args` and the lambdas
  // using it.
  const std::span<const std::string> args(raw);
  const auto runs = [&](std::string cmd) {
    out.keep(V::ask(kReasonGitRunsCommand));
    out.scripts.push_back(std::move(cmd));
  };
  // Options whose value is a program: "--upload-pack=x", "--exec x", "-u x" (clone, ls-remote), also
  // after other letters ("-ix cmd").
  const auto program_option = [&](std::string_view long_name, char short_letter) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string_view a = args[i];
      const size_t eq = a.find('=');
      // The letter may stand behind others: in "-ix" the "x" is last, so the next word is the
      // command, while "-xmake" carries "make" itself. A `short_letter` of 0 turns this off.
      const size_t letter = a.size() > 1 && a[0] == '-' && a[1] != '-' && short_letter ? a.find(short_letter) : std::string_view::npos;
      if (a.starts_with("--") && long_option_matches(a.substr(0, eq), long_name, 4)) {
        if (eq != std::string_view::npos) {
          runs(std::string(a.substr(eq + 1)));
        } else if (i + 1 < args.size()) {
          // Moving `i` on keeps the command from being read as an option in its turn.
          runs(args[++i]);
        }
      } else if (letter != std::string_view::npos) {
        if (letter + 1 < a.size()) {
          runs(std::string(a.substr(letter + 1)));
        } else if (i + 1 < args.size()) {
          runs(args[++i]);
        }
      }
    }
  };
  for (const auto& a : args) {
    if (a.starts_with("ext::")) {
      std::string cmd = a.substr(5);
      // In an ext:: address "% " stands for a space inside an argument; dropping the "%" turns
      // "touch% x" into "touch x".
      for (size_t p = cmd.find("% "); p != std::string::npos; p = cmd.find("% ", p + 1)) cmd.erase(p, 1);
      runs(cmd);
    }
  }
  if (name == "bisect" && !args.empty() && args[0] == "run") {
    out.keep(V::ask(kReasonGitRunsCommand));
    // Positions in `c.words`, not in `args`: for "git bisect run make test" `sub` is 1 and the
    // range is 3 to 5, "make test".
    out.commands.push_back({sub + 2, w.size()});
  } else if (name == "rebase") {
    program_option("--exec", 'x');
  } else if (name == "submodule") {
    const auto it = std::find(args.begin(), args.end(), "foreach");
    if (it != args.end()) {
      // Options of foreach itself, such as "--recursive", come before the command.
      auto from = it + 1;
      while (from != args.end() && from->starts_with('-')) ++from;
      if (from != args.end()) runs(join(std::span(from, args.end())));
    }
  } else if (name == "filter-branch") {
    for (const std::string_view f : {"--tree-filter", "--index-filter", "--env-filter", "--msg-filter", "--commit-filter",
                                     "--parent-filter", "--tag-name-filter", "--setup"}) {
      program_option(f, 0);
    }
  } else if (name == "clone" || name == "ls-remote") {
    program_option("--upload-pack", 'u');
  } else if (name == "fetch" || name == "pull" || name == "archive") {
    // No short letter here or for push: their "-u" means something else and takes no program.
    program_option("--upload-pack", 0);
    program_option("--exec", 0);
  } else if (name == "push" || name == "send-pack") {
    program_option("--receive-pack", 0);
    program_option("--exec", 0);
  } else if (name == "difftool") {
    program_option("--extcmd", 'x');
  } else if (name == "grep") {
    for (const auto& a : args) {
      // The pager must be attached to "-O"; a bare "-O" names no program, so there is nothing to
      // record.
      if (a.starts_with("-O") && a.size() > 2) runs(a.substr(2));
      if (a.starts_with("--open-files-in-pager=")) runs(a.substr(22));
    }
  } else if (name == "config") {
    // git config [options] KEY VALUE, git config set KEY VALUE.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      // The first program key takes the next word as its value and ends the search, so a value
      // that looks like a key is not read as one. Words such as "set" are passed over.
      if (!args[i].starts_with('-') && key_runs_program(args[i])) {
        if (!git_key_runs_program(args[i])) out.keep(V::ask(kReasonGitRunsProgram));
        // Joined with "=" so that setting_command treats both forms alike: "alias.x" and "!ls"
        // give "ls".
        if (auto cmd = setting_command(args[i] + "=" + args[i + 1]); !cmd.empty()) out.settings.push_back(std::move(cmd));
        break;
      }
    }
  }

  // Forcing and discarding, however the options are spelled.
  if (name == "reset") {
    // "--soft" and "--mixed" leave the working files alone and are not asked about.
    const auto opts = split_options(args, "");
    if (has_option(opts, "", "--hard") || has_option(opts, "", "--keep") || has_option(opts, "", "--merge")) {
      out.keep(V::ask(kReasonDiscardAll));
    }
  } else if (name == "checkout") {
    const auto opts = split_options(args, "bB");
    // checkout_discards gets the split words too, so that "-bfix" reaches it as "-b" and "fix" and
    // the branch name is skipped.
    if (has_option(opts, "-f", "--force") || checkout_discards(opts)) out.keep(V::ask(kReasonDiscardFile));
  } else if (name == "switch") {
    const auto opts = split_options(args, "cC");
    if (has_option(opts, "-f", "--force") || has_option(opts, "", "--discard-changes")) out.keep(V::ask(kReasonDiscardFile));
  } else if (name == "restore") {
    const auto opts = split_options(args, "s");
    const bool staged = has_option(opts, "-S", "--staged");
    const bool worktree = has_option(opts, "-W", "--worktree");
    const bool source = has_option(opts, "-s", "--source", true);
    // restore writes to the working files unless only "--staged" is given. "-S a.txt" passes, "-SW
    // a.txt" and "-S -s HEAD a.txt" are asked about.
    if (worktree || source || !staged) out.keep(V::ask(kReasonDiscardFile));
  } else if (name == "branch") {
    // "u" takes a value: otherwise the "d" in "-uorigin/dev" would look like "-d".
    const auto opts = split_options(args, "u");
    if (has_option(opts, "-d", "--delete") || has_option(opts, "-D", "")) out.keep(V::ask(kReasonDeleteBranch));
  } else if (name == "tag") {
    // Message, file and key letters end the split, so "-mdone" is not taken for a deletion.
    const auto opts = split_options(args, "mFu");
    if (has_option(opts, "-d", "--delete")) out.keep(V::ask(kReasonDeleteTag));
  } else if (name == "rm") {
    const auto opts = split_options(args, "");
    if (has_option(opts, "-r", "")) out.keep(V::ask(kReasonDeleteFiles));
  } else if (name == "worktree" && !args.empty() && args[0] == "remove") {
    const auto opts = split_options(args.subspan(1), "");
    if (has_option(opts, "-f", "--force")) out.keep(V::ask(kReasonDiscardAll));
  } else if (name == "send-pack" || name == "http-push") {
    // send-pack has also been through the chain above for "--receive-pack"; keeping the two chains
    // apart lets both findings be made.
    out.keep(V::ask(kReasonPush));
  }
}

}  // namespace velmo::policy_detail
