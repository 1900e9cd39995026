#pragma once
// The command policy: judges the text of a shell command before it runs and answers Deny (never runs,
// no approval changes that), Ask (runs only once the user approves) or Allow. A pure function of the
// text; every table below carries example commands that the tests run against the whole policy.
//
// This is not a sandbox: it recognises the destructive or irreversible commands a coding assistant
// is likely to produce (wiping a drive or the home folder, formatting, partitioning, boot records,
// shutdown, accounts, registry, services, publishing, force pushes, encoded PowerShell, scripts piped
// from a download, overwriting redirections).
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/assessment.h"

namespace velmo {

struct PolicyVerdict {
  Decision kind = Decision::Allow;
  std::string_view reason;  // one of the constant texts below; empty for Allow

  static constexpr PolicyVerdict deny(std::string_view r) { return {Decision::Deny, r}; }
  static constexpr PolicyVerdict ask(std::string_view r) { return {Decision::Ask, r}; }
  static constexpr PolicyVerdict allow() { return {Decision::Allow, {}}; }
  bool operator==(const PolicyVerdict&) const = default;
};

// Nested scripts are judged down to this depth; a script nested deeper is asked about (and still
// refused when its text holds one of the whole-text refusals).
inline constexpr uint8_t kMaxPolicyDepth = 4;

inline constexpr std::string_view kAllowSummary = "会运行一条本地命令";
inline constexpr std::string_view kReasonWipeRoot = "会删掉根目录或家目录，系统就没了";
inline constexpr std::string_view kReasonDownloadExec =
    "会把网上下载的脚本直接执行 —— 那东西在你机器上跑起来之前，你没机会知道它要干什么";
inline constexpr std::string_view kReasonRedirection = "命令里用了 > 或 >>，会覆盖目标文件的内容";

// Judges a command text at the given nesting depth (0 for a top-level command). Words are read as the
// shell reads them (quotes, backslashes, `$'…'`) before any rule looks at them, and a command is never
// judged milder than what the shell would run for it: the programs behind runners (sudo, timeout,
// setsid, xargs, ...), the command of `find -exec`, inline scripts, scripts fed on standard input,
// `eval`, subshells, groups and substitutions are judged too, and the strictest verdict of all simple
// commands wins (the first one among equals). A program whose name is built at run time is asked.
// One judgement has a bounded budget of work and memory; a text too long or too complex to read
// through within it is asked (refused when a refused command stands anywhere in its words). A raised
// `stop` ends the judging at once with Ask, unless a refusal was already found.
PolicyVerdict classify_command(std::string_view text, uint8_t depth, const std::atomic<bool>* stop = nullptr);

// Whether some simple command of the text hands an inline script to an interpreter (`bash -c`,
// `python -c`, `node -e`, `env -S`, `su -c`, `eval`, a here-string or here-document, ...).
bool runs_inline_script(std::string_view text);

// How many texts this thread has judged (classify_command and runs_inline_script calls, whatever
// called them), so a test can show that a path judges nothing.
uint64_t judgements_on_this_thread();

// classify_command(text, 0) as an assessment: Deny → L3 with the reason as policy and summary;
// Ask → L2 likewise; Allow → L1, no policy, kAllowSummary.
ToolAssessment check_command_policy(std::string_view text, const std::atomic<bool>* stop = nullptr);

// The assessment of a sub-agent started in write mode: L2, the given policy, kSubagentWriteReason.
ToolAssessment subagent_write_approval_text(std::optional<AssessedPolicy> policy);

// ---- Helpers (pure, over text) ----

// First occurrence of `pattern` that begins the haystack or follows one of: tab, line feed, space,
// '"', '\'', '&', '(', ';', '|'.
std::optional<size_t> find_at_word_start(std::string_view haystack, std::string_view pattern);
// Whether the text after a dangerous path ends that path: empty, or starting with one of
// " ' # & ) * ; < > |, or a slash followed (after white space) by nothing or one of " ' & * ; |.
// A space right after the path is no boundary here; `rm -rf` of the root or home adds that itself.
bool ends_at_boundary(std::string_view rest);
// Simple commands separated by line feed, ';', '&', '|', "&&", "||" outside quotes.
std::vector<std::string> split_command_segments(std::string_view text);
// Shell words with their quotes removed.
std::vector<std::string> split_shell_words(std::string_view segment);
// Base name of a program word without trailing ".exe", Unicode-lower-cased.
std::string program_name(std::string_view word);
bool any_word_matches(std::span<const std::string> words, std::span<const std::string_view> flags);
// kReasonDownloadExec when a downloaded script is piped into or substituted into a shell.
std::optional<std::string_view> detect_download_exec(std::string_view text);
// An output redirection other than to the null device, outside quotes. Expects lower-cased text.
bool has_redirection(std::string_view lower);

// ---- Tables, in the order they are tried ----

// Example commands for a row: `match` must get exactly the row's verdict from classify_command at
// depth 0, `not_match` must not. Unused slots are empty.
using PolicyExamples = std::array<std::string_view, 10>;

// Rules over the whole lower-cased text (their logic lives in policy.cpp; the rows name them).
struct WholeTextRule {
  std::string_view name;
  std::string_view reason;  // Deny
  PolicyExamples match;
  PolicyExamples not_match;
};
std::span<const WholeTextRule> whole_text_rules();
std::span<const std::string_view> wipe_root_patterns();   // "rm -rf /", ...
std::span<const std::string_view> wipe_drive_patterns();  // "del /f /s /q c:\", ...

// Programs that run the command named by their remaining words (runners). Their own options are
// read as getopt reads them: "--" ends them, short options combine ("-iu root"), a value may be
// attached ("-uroot", "--user=root") or be the next word. Then `operands` plain words (timeout's
// duration); the value of a `script_options` option is itself a command line and is judged as one.
struct WrapperRule {
  std::string_view program;
  std::string_view short_values = {};                 // letters of short options that take a value
  std::array<std::string_view, 10> long_values = {};  // long options that take a value; unused slots empty
  std::array<std::string_view, 3> script_options = {};
  uint8_t operands = 0;
  PolicyExamples match = {};  // each must be asked like the "rm" it runs
  bool runs_rest = true;        // the words after options and operands are a command
  bool rest_is_script = false;  // ...joined into one command line for a shell
  bool permutes = false;        // script options may also follow its operands
  std::string_view optional_short = {};  // letters whose value can only be attached ("-r/srv")
  std::string_view more_long_values = {};  // further long options that take a value, space-separated
  bool starts_shell = false;  // left without a command, it starts a shell that reads standard input
};
std::span<const WrapperRule> wrappers();
// More runners, read from their manuals (policy_runners.cpp).
std::span<const WrapperRule> more_runners();

// Options of a program that run the command named by the words after them, up to a terminator word.
struct ExecOptionRule {
  std::string_view program;
  std::array<std::string_view, 4> options;
  std::array<std::string_view, 4> terminators;
  PolicyExamples match;  // each must be asked like the "rm" it runs
};
std::span<const ExecOptionRule> exec_options();

// Global options of git that come before the sub-command and take the next word as their argument.
std::span<const std::string_view> git_global_arg_options();

struct ProgramRule {  // DENY_PROGRAMS (program begins with) and ASK_PROGRAMS (program equals)
  std::string_view program;
  std::string_view reason;
  PolicyExamples match;
  PolicyExamples not_match;
};
std::span<const ProgramRule> deny_programs();
std::span<const ProgramRule> ask_programs();

struct SubcommandRule {  // DENY_SUBCOMMANDS (Deny) and ASK_SUBCOMMANDS (Ask)
  std::string_view program;
  std::string_view subcommand;
  std::string_view reason;
  PolicyExamples match;
  PolicyExamples not_match;
};
std::span<const SubcommandRule> deny_subcommands();
std::span<const SubcommandRule> ask_subcommands();

struct FlagRule {  // ASK_FLAGS
  std::string_view program;
  std::string_view subcommand;  // empty: any
  // Compared ignoring ASCII case; unused slots empty. A row without flags fires for every use of the
  // sub-command that names none of `unless`.
  std::array<std::string_view, 4> flags;
  std::string_view reason;
  PolicyExamples match;
  PolicyExamples not_match;
  std::array<std::string_view, 2> unless = {};  // compared exactly
};
std::span<const FlagRule> ask_flags();

struct NestedInterpreterRule {  // NESTED_INTERPRETERS
  std::string_view program;
  std::array<std::string_view, 4> flags;  // flags that introduce an inline script; unused slots empty
  PolicyExamples match;      // nested script that must get this verdict...
  PolicyVerdict match_verdict;
  PolicyExamples not_match;  // ...and commands that must be allowed (shells) or only asked as code
  // Single-letter flags may come combined with others in one word ("-ec", "-lc").
  bool combines = true;
  // The script is program code, not shell text: it is always asked, and refused when it removes
  // the home folder or the root (or holds a refused shell command).
  bool code = false;
};
std::span<const NestedInterpreterRule> nested_interpreters();

// Checks over a whole simple command as the shell reads it (their logic lives in policy.cpp; the
// rows name them): removing the home folder or the root in any spelling, disk devices, signalling
// every process, git settings that run programs, names built at run time, interpreter code.
struct CommandRule {
  std::string_view name;
  PolicyVerdict verdict;
  PolicyExamples match;      // each gets exactly `verdict`
  PolicyExamples not_match;  // none gets it
};
std::span<const CommandRule> command_rules();

// Interpreters that run a script read from their standard input when they name no script file, or
// when given "-s" or "-". After a pipe they are asked like a downloaded script.
std::span<const std::string_view> stdin_interpreters();

// The piping of text into an interpreter and the last two rules (download-and-run, redirection), as
// rows with examples.
struct TailRule {
  std::string_view name;
  std::string_view reason;  // Ask
  PolicyExamples match;
  PolicyExamples not_match;
};
std::span<const TailRule> tail_rules();

}  // namespace velmo
