#pragma once
// The shapes under which approvals of shell commands are remembered, and the forms of a command that
// a remembered approval never covers.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// How a remembered approval sees a shell command: the words the shell runs (quotes, escapes and
// `$'…'` read, braces expanded) from the program a runner starts on; the program word, its
// sub-command (a plain word right after the program; for git the first word after git's own
// options), the set of option words ("-la" counts as "-l" and "-a", "--forc" as "--force" where the
// program's long options are known; sorted, each once), the settings (variables assigned for the
// program, and "key=value" given with -c / --config) and the other words (values of "--x=value" options and of git's argument-taking
// options included).
struct CommandShape {
  std::string program;
  std::string subcommand;
  std::vector<std::string> options;
  std::vector<std::string> operands;
  std::vector<std::string> settings;
};
CommandShape command_shape(std::string_view command);

// rm or git rm with -r, -R, -f, --recursive or --force, git clean -f, find -delete, anywhere among
// the words (behind sudo, xargs, ... too).
bool deletes_forcibly_or_recursively(std::string_view command);
// git push with -f, --force, --force-with-lease, --force-if-includes, --mirror or a "+ref".
bool pushes_by_force(std::string_view command);
// git push with a refspec whose source is empty (":main", "+:main"): it deletes that remote ref.
bool push_deletes_remote_ref(std::string_view command);
// An operand (or the value after "=" in one, or a value attached to a short option) that names the
// home folder (~...), a variable ($...), an absolute path outside every root, or a relative path
// whose ".." steps lead out of the first root (the working folder).
bool names_target_outside(std::string_view command, std::span<const std::filesystem::path> roots);
// Every word the shell reads in the text is fixed text: no expansion, substitution, glob or brace.
bool runs_plain_words(std::string_view command);
}  // namespace velmo
