#pragma once
// Rules over one located command, kept by concern: commands that runners, sub-commands and options
// run (policy_runners.cpp, policy_options.cpp), interpreters and shell escapes
// (policy_interpreters.cpp), what deletes, empties or overwrites (policy_targets.cpp), power, disks
// and processes (policy_power.cpp) and git (policy_git.cpp).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy_internal.h"

namespace velmo::policy_detail {

// Words [begin, end) of a located command that form a command of their own.
struct WordRange {
  size_t begin = 0;
  size_t end = 0;
};

// Words an unknown program is given that read as a command of a known program: judged, they are
// asked at most, as what that program may run. `program_end`: past the named program (and the
// runners before it); `own_operands`: the named program is followed by its own options or targets.
struct OperandCommand {
  WordRange words;
  size_t program_end = 0;
  bool own_operands = false;
};

enum class StdinScript : uint8_t { None, Shell, Code, Crontab };

// What a command does beyond its own table verdict.
struct Findings {
  std::optional<PolicyVerdict> verdict;  // the command's own
  std::vector<WordRange> commands;       // commands it runs, as their words stand
  std::vector<OperandCommand> operand_commands;  // commands an unknown program may run
  std::vector<std::string> scripts;      // shell command lines it runs
  std::vector<std::string> code;         // program code it runs
  std::vector<std::string> settings;     // command lines named in settings: only a refusal of one counts
  std::optional<PolicyVerdict> later;    // asked unless something stricter speaks
  StdinScript stdin_script = StdinScript::None;  // it runs what its standard input holds

  void keep(const PolicyVerdict& v) { keep_stricter(verdict, v); }
};

// Everything below, for one located command. `cmd` is the command as the lexer read it.
// `unknown_rule`: an unknown program's operands may name what it runs; not for a function or alias the
// text defined (its body is judged at the call) nor inside program code (its strings are text).
void find_more(const Located& c, const shell::Command& cmd, const Folder& cwd, bool unknown_rule, Findings& out);

void runner_findings(const Located& c, Findings& out);
// The programs that run a command behind a sub-command or a script option ("rbenv exec", "nix-shell --run").
std::vector<std::string_view> runners_behind_subcommands();
// Runs later or elsewhere (at, cron, tmux, screen, ssh, terminals), in policy_deferred.cpp.
void deferred_findings(const Located& c, Findings& out);
// The word at `i` of a located command, empty past its end.
std::string_view word_at(const Located& c, size_t i);
// The command at `from`: more words are a command as they stand; one word is a command line for a
// shell where the runner gives it to one (terminals, tmux, screen).
void command_at(const Located& c, size_t from, Findings& out, bool one_word_is_script = true);
void option_findings(const Located& c, const Folder& cwd, Findings& out);
void interpreter_findings(const Located& c, const shell::Command& cmd, Findings& out);
void target_findings(const Located& c, const shell::Command& cmd, const Folder& cwd, Findings& out);
void power_findings(const Located& c, const shell::Command& cmd, Findings& out);
void git_findings(const Located& c, Findings& out);
// A program no rule and no list of everyday programs knows: the commands its operands would be
// (a shell's "-c TEXT" among them, or operands that begin with a known program and its own options
// or targets), in policy_unknown.cpp.
void unknown_program_findings(const Located& c, const shell::Command& cmd, Findings& out);

// An interpreter given no script file, or told to read one from its standard input ("-", "-s",
// "/dev/stdin"), with the values of its options read past.
bool reads_script_from_stdin(std::string_view program, std::span<const std::string> args);
// The command lines xargs runs for a known input: the input's words added to its command, or put in
// place of its replace string ("-I{}").
std::vector<std::string> xargs_commands(const Located& c, std::string_view input);
// The file xargs reads its input from ("-a FILE", "--arg-file=FILE"); none when it reads its standard input.
std::optional<std::string> xargs_arg_file(const Located& c);
// The command lines GNU parallel (or sem) runs for a known standard input, when its words give it no
// inputs of their own: each line of the input in place of "{}", or added at the end.
std::vector<std::string> parallel_commands(const Located& c, std::string_view input);
// The commands of a crontab text (the fields after the schedule).
std::vector<std::string> crontab_commands(std::string_view text);

// ---- Option reading shared by the rule files ----

// How a program reads its options: letters of short options that take a value (also attached),
// letters whose value can only be attached, long options that take a value and those whose value
// is a command line (space-separated lists; git-style unique beginnings of long options count).
struct OptionSpec {
  std::string_view short_values;
  std::string_view optional_short;
  std::string_view long_values;
  std::string_view script_short = {};  // letters whose value is a command line
  std::string_view script_long = {};
};

// Reads options from `i` up to the first operand (or past "--"); the values of script options go to
// `scripts`. Returns the index of the first operand.
size_t read_options(std::span<const std::string> words, size_t i, const OptionSpec& spec, std::vector<std::string>* scripts);

// `name` is `option` or a unique-looking beginning of it ("--forc" for "--force").
bool long_option_matches(std::string_view name, std::string_view option, size_t shortest = 4);
// A path word that names the root, the home folder or /home, or everything in one of them, after
// normalising it (braces, "//", "..", bracket globs).
bool names_target(std::string_view word, const Folder& cwd);
// A glob (one path part) that matches `name`.
bool glob_matches(std::string_view glob, std::string_view name);
// `word` is one of the space-separated entries of `list`.
bool in_list(std::string_view word, std::string_view list);
// A path with "//", "/./" and "name/.." folded away (only for absolute paths).
std::string normal_path(std::string_view path);
// A path word that names a disk or partition device after normalising (also "/dev/block/8:0").
bool names_block_device(std::string_view word);
// The words a brace in `word` stands for (the word itself when it holds none).
std::vector<std::string> brace_forms(std::string_view word);
// Words with the brace forms of each expanded in place, at most `limit` words.
std::vector<std::string> expanded_words(std::span<const std::string> words, size_t limit = 256);

}  // namespace velmo::policy_detail
