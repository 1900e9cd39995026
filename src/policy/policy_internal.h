#pragma once
// Shared pieces of the command policy's files (not part of its interface).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.h"
#include "policy/shell_lexer.h"

namespace velmo::policy_detail {

using V = PolicyVerdict;

// ---- Reasons ----
inline constexpr std::string_view kReasonForkBomb = "看起来是 fork 炸弹，会把电脑卡死";
inline constexpr std::string_view kReasonFormatDisk = "会格式化磁盘";
inline constexpr std::string_view kReasonFormatDrive = "会格式化整个磁盘";
inline constexpr std::string_view kReasonPartition = "会改动磁盘分区";
inline constexpr std::string_view kReasonWipeDisk = "会清空整个磁盘";
inline constexpr std::string_view kReasonTaskkillByName = "会按进程名杀掉一类进程，可能误杀别的东西";
inline constexpr std::string_view kReasonRegDeleteMachine = "会删掉整机级的注册表项";
inline constexpr std::string_view kReasonDeleteFiles = "会删除文件";
inline constexpr std::string_view kReasonDeleteDirs = "会删除目录";
inline constexpr std::string_view kReasonFileRights = "会改动文件权限";
inline constexpr std::string_view kReasonDynamicPs = "会执行动态拼出来的 PowerShell 代码";
inline constexpr std::string_view kReasonPublish = "会把包发布到公共仓库，撤不回来";
inline constexpr std::string_view kReasonDiscardFile = "会丢弃文件上的本地改动";
inline constexpr std::string_view kReasonDiscardAll = "会丢弃所有未提交的本地改动";
inline constexpr std::string_view kReasonEncodedPs = "会执行混淆过的命令";
inline constexpr std::string_view kReasonShutdown = "会关机或重启";
inline constexpr std::string_view kReasonPush = "会把代码推到远端仓库";
inline constexpr std::string_view kReasonRuntimeName = "命令名是运行时才拼出来的";
inline constexpr std::string_view kReasonInlineCode = "会直接执行命令行里内嵌的一段脚本代码";
inline constexpr std::string_view kReasonStdinScript = "会把运行时才拼出来的脚本交给解释器执行";
inline constexpr std::string_view kReasonTooDeep = "命令一层套一层，嵌套太深，看不清最后会执行什么";
inline constexpr std::string_view kReasonGitRunsProgram = "git 的这项设置会让它运行别的程序";
inline constexpr std::string_view kReasonRunsTextLater = "会让 shell 之后执行一段看不到内容的命令文本";
inline constexpr std::string_view kReasonInexact = "这条命令的写法读不准，看不清 shell 最后会执行什么";
inline constexpr std::string_view kReasonUnpublish = "会把已发布的包从公共仓库撤下";
inline constexpr std::string_view kReasonUninstall = "会卸载 Python 包";
inline constexpr std::string_view kReasonDiskListing = "会读取磁盘和分区信息";
inline constexpr std::string_view kReasonTooLong = "命令太长太复杂，看不完它会执行什么";
inline constexpr std::string_view kReasonDestroyVolume = "会销毁存储池、卷组或逻辑卷，上面的数据全没了";
inline constexpr std::string_view kReasonShredFiles = "会不可恢复地擦除文件";
inline constexpr std::string_view kReasonStopped = "还没看完这条命令会执行什么就停下了";
inline constexpr std::string_view kReasonUnknownRuns = "参数里写着一条要确认的命令，这个程序可能会执行它";

// ---- Small helpers ----

// The working folder a text has moved to, as far as its own words tell: where it started (the
// project folder, which relative paths stay relative to), a folder it named ("~/proj", "/tmp/x"), or
// one it cannot know ("cd \"$x\""). Copies share the path.
struct Folder {
  enum class Kind : uint8_t { Start, Known, Unknown };
  Kind kind = Kind::Start;
  std::shared_ptr<const std::string> path;  // Known: begins with "~" or "/"

  static Folder known(std::string p) { return {Kind::Known, std::make_shared<const std::string>(std::move(p))}; }
  static Folder home() { return known("~"); }
  static Folder unknown() { return {Kind::Unknown, nullptr}; }
  bool is_known() const { return kind == Kind::Known; }
  // A relative path word read from a known folder ("../x" from "~/proj" is "~/proj/../x"); any other
  // word as written.
  std::string resolve(std::string_view word) const;
};

bool equals_ascii_ci(std::string_view a, std::string_view b);
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
inline bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

template <class Range>
bool one_of(std::string_view s, const Range& words) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// `word` is one of the non-empty entries of `list`, compared exactly.
inline bool listed(std::string_view word, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view x) { return !x.empty() && x == word; });
}

int severity(const PolicyVerdict& v);
// Keeps the stricter verdict; among equals the one found first.
void keep_stricter(std::optional<PolicyVerdict>& kept, const PolicyVerdict& v);

// The whole-text rules over a lower-cased text (fork bombs, wiping the root, formatting, ...).
std::optional<PolicyVerdict> whole_text_verdict(std::string_view lower);

// ---- Locating the program of a simple command (policy_locate.cpp) ----

// One simple command as the shell reads it, with the program it runs (after assignments, leading
// shell words and runners) and its sub-command.
struct Located {
  std::vector<std::string> words;
  std::vector<std::string> assignments;  // before the program
  std::vector<std::string> scripts;      // command lines given to runners
  size_t program = 0;                    // words.size() when there is none
  size_t sub = 0;
  std::string name;
  bool via_exec = false;
  bool via_xargs = false;
  bool stdin_shell = false;  // a runner left without a command starts a shell reading standard input

  bool has_program() const { return program < words.size(); }
  std::span<const std::string> args() const { return std::span(words).subspan(std::min(program + 1, words.size())); }
  std::span<const std::string> from_sub() const { return std::span(words).subspan(std::min(sub, words.size())); }
  std::string sub_name() const { return sub < words.size() ? program_name(words[sub]) : std::string(); }
};

Located locate(const std::vector<shell::Word>& lexed);

// Words joined with single spaces (what `eval` runs).
std::string join(std::span<const std::string> words);
// Words joined back into a command line, quoting those the shell would cut or change.
std::string join_words(std::span<const std::string> words);

// ---- One program by itself (policy_program.cpp) ----

// The first table row that speaks for the program itself.
std::optional<PolicyVerdict> table_verdict(const Located& c, const Folder& cwd);
// Disks, power and signals: refusals that depend on a command's arguments and redirections.
std::optional<PolicyVerdict> device_verdict(const Located& c, const shell::Command& cmd);
// git run with a setting or environment variable that makes it run another program.
bool git_runs_program(const Located& c);

// ---- Root, home and devices (policy_paths.cpp) ----

// A path word (as the shell reads it) that names the root or the home folder, everything directly
// under one of them ("~/*"), or a folder above them ("~/.."). Relative words are read from `cwd`.
bool names_root_or_home(std::string_view word, const Folder& cwd = {});
// rm's arguments remove the root or the home folder recursively.
bool rm_wipes_root_or_home(std::span<const std::string> args, const Folder& cwd);
// The removal, moving away or emptying of the root or home folder by `program` with `args`.
bool removes_root_or_home(std::string_view program, std::span<const std::string> args, const Folder& cwd);
// A listing of the root or home folder (what `xargs rm` would be fed).
bool lists_root_or_home(std::string_view program, std::span<const std::string> args, const Folder& cwd);
// Programs that delete or move away what they are given.
bool deletes_operands(std::string_view program);
// A disk or partition device ("/dev/sda", "/dev/nvme0n1p2", "/dev/mapper/x").
bool is_block_device(std::string_view path);
// `kill` arguments that signal every process (pid -1).
bool kills_every_process(std::span<const std::string> args);

// ---- Program code on the command line and git settings (policy_code.cpp) ----

struct EmbeddedCode {
  std::vector<std::string> code;   // the awk or sed programs
  std::vector<std::string> shell;  // shell commands they name (sed's `e command`)
  bool runs = false;               // the programs run commands
};
// The programs given to awk or sed in `args`; empty for other programs.
EmbeddedCode awk_or_sed_code(std::string_view program, std::span<const std::string> args);
// The contents of the quoted strings of a piece of code.
std::vector<std::string_view> string_literals(std::string_view code);
// Code that removes a folder and names the home folder or the root.
bool code_removes_root_or_home(std::string_view code);
// A git setting ("core.editor", "alias.x=...") whose value is a program git runs.
bool git_key_runs_program(std::string_view key);
// An environment assignment that makes git run a program ("GIT_SSH_COMMAND=...").
bool git_env_runs_program(std::string_view assignment);

// ---- Mentions, forks, publishing (policy_mentions.cpp, policy_forks.cpp, policy_publish.cpp) ----

// The words of a command from its program on, joined, leaving out those that only mention text (what
// echo prints, a search pattern, a commit message). `lexed` are the words `c` was located from.
// `output_used`: the command's output is piped or written to a file.
std::string judged_text(const Located& c, const std::vector<shell::Word>& lexed, bool output_used);
// For each command of a script: its output is piped into another, written to a file, or (when the
// script has substitutions) may be taken by one.
std::vector<bool> outputs_used(const shell::Script& script);
// The lower-cased text with the quoted words that only mention text blanked out, when the script has
// any such word that a whole-text rule would see; nullopt otherwise.
std::optional<std::string> without_mentions(std::string_view lower, const shell::Script& script);
// `program` is the refused program `refused` under its own or a longer name ("mkfs.ext4"), not a
// script whose name only begins with it ("shutdown-dev-server.sh").
bool is_refused_program(std::string_view program, std::string_view refused);
// Ask for the forms of disk tools that only list (fdisk -l, parted -l, wipefs without -a).
std::optional<PolicyVerdict> disk_listing_verdict(const Located& c);
// A character that ends a function's name (blanks, operators, brackets, quotes).
bool ends_function_name(char c);
// Shell functions that call themselves (or each other) without end, some call in a new process.
// Expects lower-cased text.
bool defines_endless_forks(std::string_view lower);
// Program code that forks in a loop. Expects lower-cased text.
bool code_forks_in_loop(std::string_view lower);
// Ask for publishing a package or image, unpublishing, and uninstalling Python packages, whatever
// options come before the sub-command.
std::optional<PolicyVerdict> publish_verdict(const Located& c);
// Ask when a script is run right after it is downloaded: piped into an interpreter or saved to a
// file that a later command runs.
std::optional<PolicyVerdict> download_then_run(const shell::Script& script);
// Some command writes a file through a redirection (not the null device, not a descriptor).
bool writes_through_redirect(const shell::Script& script);
// Some word's braces expand to more words than are read (shell::expand_braces' default limit).
bool has_unread_braces(const shell::Script& script);

}  // namespace velmo::policy_detail
