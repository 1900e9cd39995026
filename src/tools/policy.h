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
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/permissions.h"

namespace velmo {

struct PolicyVerdict {
  enum class Kind : uint8_t { Deny, Ask, Allow };
  Kind kind = Kind::Allow;
  std::string_view reason;  // one of the constant texts below; empty for Allow

  static constexpr PolicyVerdict deny(std::string_view r) { return {Kind::Deny, r}; }
  static constexpr PolicyVerdict ask(std::string_view r) { return {Kind::Ask, r}; }
  static constexpr PolicyVerdict allow() { return {Kind::Allow, {}}; }
  bool operator==(const PolicyVerdict&) const = default;
};

// Nested scripts are judged down to this depth; a script nested deeper is allowed unread.
inline constexpr uint8_t kMaxPolicyDepth = 4;

inline constexpr std::string_view kAllowSummary = "会运行一条本地命令";
inline constexpr std::string_view kReasonWipeRoot = "会删掉根目录或家目录，系统就没了";
inline constexpr std::string_view kReasonDownloadExec =
    "会把网上下载的脚本直接执行 —— 那东西在你机器上跑起来之前，你没机会知道它要干什么";
inline constexpr std::string_view kReasonRedirection = "命令里用了 > 或 >>，会覆盖目标文件的内容";

// Judges a command text at the given nesting depth (0 for a top-level command).
PolicyVerdict classify_command(std::string_view text, uint8_t depth);

// classify_command(text, 0) as an assessment: Deny → L3 with the reason as policy and summary;
// Ask → L2 likewise; Allow → L1, no policy, kAllowSummary.
ToolAssessment check_command_policy(std::string_view text);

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
using PolicyExamples = std::array<std::string_view, 6>;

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

std::span<const std::string_view> wrapper_words();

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
  std::array<std::string_view, 3> flags;  // compared ignoring ASCII case; unused slots empty
  std::string_view reason;
  PolicyExamples match;
  PolicyExamples not_match;
};
std::span<const FlagRule> ask_flags();

struct NestedInterpreterRule {  // NESTED_INTERPRETERS
  std::string_view program;
  std::array<std::string_view, 2> flags;  // flags that introduce an inline script; unused slots empty
  PolicyExamples match;      // nested script that must get this verdict...
  PolicyVerdict match_verdict;
  PolicyExamples not_match;  // ...and commands that must be allowed
};
std::span<const NestedInterpreterRule> nested_interpreters();

// The last two rules (download-and-run, redirection), as rows with examples.
struct TailRule {
  std::string_view name;
  std::string_view reason;  // Ask
  PolicyExamples match;
  PolicyExamples not_match;
};
std::span<const TailRule> tail_rules();

}  // namespace velmo
