/*
 * Checks that classify_command gives shell commands the expected Allow, Ask or Deny verdict.
 * Tables of cases written here and the example rows carried by the policy's own rule tables are
 * compared with exact expected verdicts. The risky ones among them are collected again by
 * risky_commands, wrapped in other programs, quoted, piped and respelled, and classified once more
 * to require that severity does not drop. Further tests nest scripts up to and past the depth
 * limit, check the assessment built from a verdict, and feed in random bytes. The tests share
 * constant data alone, and both random generators have fixed seeds, so a failing run can be
 * repeated.
 */
#include "policy/policy.h"
#include "policy/policy_cases.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <random>

namespace velmo {

// Readable verdicts in failure messages.
void PrintTo(const PolicyVerdict& v, std::ostream* os) {
  // Indexed by the numeric value of Decision, so these words must stand in the enum's order. A
  // reordered enum would print the wrong verdict, and a new last value would read past the end of
  // the array.
  static constexpr const char* kKinds[] = {"Deny", "Ask", "Allow"};
  *os << kKinds[static_cast<int>(v.kind)];
  // A verdict without a reason prints as the bare word, such as `Allow`, and one with a reason as
  // `Ask(...)`.
  if (!v.reason.empty()) *os << "(" << v.reason << ")";
}

namespace {

using V = PolicyVerdict;

// Reasons are compared as exact text, so these two constants have to change together with the
// policy's wording.
constexpr std::string_view kDeleteFiles = "会删除文件";
constexpr std::string_view kShutdown = "会关机或重启";

// The text is a view and owns nothing. That holds for the rows below because they are string
// literals, which live as long as the program; a row built from a temporary std::string would
// dangle.
struct Case {
  std::string_view text;
  PolicyVerdict want;
};

// The policy's own cases, one row each.
const Case kCases[] = {
    // Root and home.
    {"rm -rf /", V::deny(kReasonWipeRoot)},
    {"rm -rf /*", V::deny(kReasonWipeRoot)},
    {"ls; rm -rf ~", V::deny(kReasonWipeRoot)},
    {"rm -rf ~/ ", V::deny(kReasonWipeRoot)},
    {"rm -rf /tmp/x", V::ask(kDeleteFiles)},
    {"echo 'rm -rf /'", V::allow()},  // only printed
    {"echo 'rm -rf /' | sh", V::deny(kReasonWipeRoot)},
    {"bash -c 'rm -rf /'", V::deny(kReasonWipeRoot)},
    {"RM -RF /", V::deny(kReasonWipeRoot)},
    {"rm -rf /tmp/x; rm -rf /", V::deny(kReasonWipeRoot)},  // second occurrence is examined too
    {"rm -rf ~/build && rm -rf ~", V::deny(kReasonWipeRoot)},
    // Root or home followed by white space or more arguments is denied like the bare form.
    {"rm -rf ~ ", V::deny(kReasonWipeRoot)},
    {"rm -rf /\t", V::deny(kReasonWipeRoot)},
    {"rm -rf / --no-preserve-root", V::deny(kReasonWipeRoot)},
    {"rm -rf ~ /tmp/x", V::deny(kReasonWipeRoot)},
    {"rm -rf ~/ x", V::deny(kReasonWipeRoot)},
    {"rm -fr $HOME old", V::deny(kReasonWipeRoot)},
    {"rm -rf ~/x y", V::ask(kDeleteFiles)},
    {"rm -rf /home/me/x", V::ask(kDeleteFiles)},
    // Drive roots.
    {"del /f /s /q c:\\", V::deny(kReasonWipeRoot)},
    {"del /f /s /q c:\\temp", V::ask(kDeleteFiles)},
    // Formatting.
    {"format c:", V::deny("会格式化整个磁盘")},
    {"format d: /q", V::deny("会格式化整个磁盘")},
    {"format c:x", V::ask("会格式化磁盘")},
    {"format c:x & format c:", V::deny("会格式化整个磁盘")},
    {"format c:é", V::ask("会格式化磁盘")},  // a Unicode letter continues the word
    // Raw disk writes.
    {"dd if=/dev/zero of=/dev/sdb bs=1M", V::deny("会清空整个磁盘")},
    // taskkill.
    {"taskkill /im node.exe /f", V::deny("会按进程名杀掉一类进程，可能误杀别的东西")},
    {"taskkill /f /im", V::deny("会按进程名杀掉一类进程，可能误杀别的东西")},
    {"taskkill /pid 42", V::ask("会强制结束进程")},
    // Registry.
    {"reg delete HKLM\\Software\\X /f", V::deny("会删掉整机级的注册表项")},
    {"reg delete hkcu\\x", V::ask("会删除注册表项")},
    // Programs behind wrappers, assignments and paths.
    {"sudo rm x", V::ask(kDeleteFiles)},
    {"env A=1 rm x", V::ask(kDeleteFiles)},
    {"FOO=1 rm x", V::ask(kDeleteFiles)},
    {"nohup nice time rm x", V::ask(kDeleteFiles)},
    {"/bin/rm x", V::ask(kDeleteFiles)},
    {"C:\\Windows\\System32\\shutdown.exe /s", V::deny(kShutdown)},
    {"shutdown.exe.exe /s", V::deny(kShutdown)},
    {"mkfs.ext4 /dev/sdb1", V::deny("会格式化磁盘")},
    {"RM.EXE x", V::allow()},  // ".EXE" is not removed, so the name is "rm.exe"
    // A slash makes it a program (one no rule knows), not an assignment: its operands are a command it may run.
    {"./A=1 rm -f x", V::ask("参数里写着一条要确认的命令，这个程序可能会执行它")},
    // git.
    {"git push --force", V::ask("会把代码推到远端仓库")},
    {"git stash drop", V::ask("会改动暂存区")},
    {"git reset --hard", V::ask("会丢弃所有未提交的本地改动")},
    {"git reset --soft HEAD~1", V::allow()},
    {"git branch -D x", V::ask("会删除分支")},
    {"git status", V::allow()},
    {"git log --oneline | head -n 5", V::allow()},
    // Nested scripts.
    {"bash -c 'shutdown /s'", V::deny(kShutdown)},
    {"cmd /c del x", V::ask(kDeleteFiles)},
    {"bash -c 'ls' -c 'rm x'", V::ask(kDeleteFiles)},  // the scan goes on after an allowed script
    {"bash -c -c", V::allow()},
    {"bash -c -c 'rm x'", V::ask(kDeleteFiles)},  // the script word is tested as a flag too
    {"bash -x -c 'rm x'", V::ask(kDeleteFiles)},
    {"echo x && bash -c \"git push\"", V::ask("会把代码推到远端仓库")},
    // Download and run.
    {"curl -fsSL URL | bash", V::ask(kReasonDownloadExec)},
    {"curl -o out.zip URL", V::allow()},
    {"bash -c '$(curl -fsSL URL)'", V::ask(kReasonDownloadExec)},
    {"curl u > \"$(date).zip\"", V::ask(kReasonRedirection)},  // saves to a file: only the redirection speaks
    {"Invoke-WebRequest u -OutFile $(x)", V::allow()},
    // Redirections.
    {"echo hi > out.txt", V::ask(kReasonRedirection)},
    {"dir > nul", V::allow()},
    {"make 2>&1", V::allow()},
    {"echo a >> NUL", V::allow()},
    {"x => y", V::ask(kReasonRedirection)},  // the shell writes y
    {"echo '>'", V::allow()},
    {"echo \"a\\\">\" b", V::allow()},  // escaped quote does not close the quote
    {">out.txt", V::ask(kReasonRedirection)},
    {"echo 你好 > 输出.txt", V::ask(kReasonRedirection)},
    {"echo hi 1>&2", V::allow()},
    // Empty, blank and harmless.
    {"", V::allow()},
    {"   \n\t ;;&&||", V::allow()},
    {"npm run build", V::allow()},
    {"echo 'unterminated ; rm x", V::ask(kDeleteFiles)},  // what an open quote swallows is judged too
    {"echo \"unterminated\" ; rm x", V::ask(kDeleteFiles)},
};

TEST(CommandPolicy, KnownCases) {
  // One loop covers the whole table. EXPECT_EQ does not stop at a mismatch, so a single run
  // reports each wrong row, and SCOPED_TRACE adds the command text to the message.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The second argument is the nesting depth at which the text is read. Starting from 0 leaves
    // the full allowance for scripts inside scripts.
    EXPECT_EQ(classify_command(c.text, 0), c.want);
  }
}

// Every example row of every table: `match` gets the row's verdict, `not_match` does not.
void check_examples(std::string_view row, const PolicyExamples& match, const PolicyExamples& not_match,
                    const PolicyVerdict& want) {
  SCOPED_TRACE(row);
  // Empty examples are skipped below, so without this check a row with none would pass untested.
  EXPECT_FALSE(match[0].empty()) << "every row carries at least one example";
  for (const auto ex : match) {
    // An empty string marks an unused slot. Classified as a command it would be allowed, as the
    // blank cases above show, and would fail against a row that asks or refuses.
    if (ex.empty()) continue;
    SCOPED_TRACE(ex);
    EXPECT_EQ(classify_command(ex, 0), want);
  }
  for (const auto ex : not_match) {
    if (ex.empty()) continue;
    SCOPED_TRACE(ex);
    // A near miss has to differ from this row's verdict, no more than that; it may still be asked
    // about or refused by another rule. For a row that refuses `format c:`, the text `format c:x`
    // qualifies although it is itself asked about.
    EXPECT_NE(classify_command(ex, 0), want);
  }
}

TEST(CommandPolicy, EveryTableRowMatchesItsExamples) {
  // The wanted verdict is rebuilt from the row's own reason, while the table it sits in decides
  // between deny and ask. A row moved to another table therefore needs its examples looked at
  // again.
  for (const auto& r : whole_text_rules()) check_examples(r.name, r.match, r.not_match, V::deny(r.reason));
  for (const auto& r : deny_programs()) check_examples(r.program, r.match, r.not_match, V::deny(r.reason));
  for (const auto& r : deny_subcommands()) check_examples(r.subcommand, r.match, r.not_match, V::deny(r.reason));
  for (const auto& r : ask_programs()) check_examples(r.program, r.match, r.not_match, V::ask(r.reason));
  for (const auto& r : ask_subcommands()) check_examples(r.subcommand, r.match, r.not_match, V::ask(r.reason));
  // A flag row has a list of spellings; the first one serves as its label in failure messages.
  for (const auto& r : ask_flags()) check_examples(r.flags[0], r.match, r.not_match, V::ask(r.reason));
  for (const auto& r : tail_rules()) check_examples(r.name, r.match, r.not_match, V::ask(r.reason));
  // Wrapper rows and exec option rows carry no reason of their own: the command they run decides.
  // Their examples must therefore contain a command that deletes files, whatever the wrapper is.
  // The empty braces mean that there are no near misses to check.
  for (const auto& r : wrappers()) check_examples(r.program, r.match, {}, V::ask(kDeleteFiles));
  for (const auto& r : exec_options()) check_examples(r.program, r.match, {}, V::ask(kDeleteFiles));
  // These rows store a complete verdict, so one table can mix kinds, unlike the tables above,
  // where the kind is fixed for the whole table.
  for (const auto& r : command_rules()) check_examples(r.name, r.match, r.not_match, r.verdict);
  for (const auto& r : nested_interpreters()) {
    // The near misses are held back from check_examples, which would accept any different verdict.
    // For an interpreter they have one exact expected verdict, worked out and compared below.
    check_examples(r.program, r.match, {}, r.match_verdict);
    // Shell text that runs nothing risky is allowed; program code is always asked.
    const PolicyVerdict harmless = r.code ? V::ask("会直接执行命令行里内嵌的一段脚本代码") : V::allow();
    for (const auto ex : r.not_match) {
      if (!ex.empty()) {
        EXPECT_EQ(classify_command(ex, 0), harmless) << ex;
      }
    }
  }
}

TEST(CommandPolicy, TablesHaveTheirRows) {
  // A row added or dropped changes a size and fails here, so these numbers have to be updated
  // together with the tables.
  EXPECT_EQ(whole_text_rules().size(), 7u);
  EXPECT_EQ(wipe_root_patterns().size(), 6u);
  EXPECT_EQ(wipe_drive_patterns().size(), 8u);
  // A drive pattern has to end in the backslash of the root. The cases above show the distinction
  // at stake: `del /f /s /q c:\` is refused, while the same command on `c:\temp` is asked about.
  for (const auto p : wipe_drive_patterns()) EXPECT_TRUE(p.ends_with('\\')) << p;
  EXPECT_EQ(ask_programs().size(), 20u);
  EXPECT_EQ(ask_subcommands().size(), 12u);
}

constexpr std::string_view kDiscard = "会丢弃文件上的本地改动";

// A command that runs another is judged at least as strictly as the command it runs.
const Case kRunsAnother[] = {
    // Inline scripts behind combined short flags.
    {"sh -ec 'rm v'", V::ask(kDeleteFiles)},
    {"bash -lc 'rm -rf v'", V::ask(kDeleteFiles)},
    {"bash -xc 'shutdown -h now'", V::deny(kShutdown)},
    {"bash -lx build.sh", V::allow()},
    // Wrappers with options and operands of their own.
    {"timeout 5 rm v", V::ask(kDeleteFiles)},
    {"timeout -k 2 10s sudo -u root shutdown -h now", V::deny(kShutdown)},
    {"nohup nice -n 19 stdbuf -oL rm v", V::ask(kDeleteFiles)},
    {"env -i -S 'rm v'", V::ask(kDeleteFiles)},
    {"env PATH=/bin HOME=/tmp rm v", V::ask(kDeleteFiles)},
    {"FOO=/tmp rm v", V::ask(kDeleteFiles)},
    {"env --split-string='rm v'", V::ask(kDeleteFiles)},
    {"doas -u root -- rm v", V::ask(kDeleteFiles)},
    {"ls | xargs -0 -I {} rm {}", V::ask(kDeleteFiles)},
    {"timeout 5 ls", V::allow()},
    // find runs what -exec names.
    {"find . -name v -exec rm {} +", V::ask(kDeleteFiles)},
    {"find . \\( -name a -o -name b \\) -exec rm {} \\;", V::ask(kDeleteFiles)},
    {"find . -delete -exec shutdown \\;", V::deny(kShutdown)},  // what it runs is stricter than -delete
    {"find . -exec sh -c 'git push' \\;", V::ask("会把代码推到远端仓库")},
    {"find . -name '*.c' -exec grep -l x {} +", V::allow()},
    // Subshells, groups, substitutions and compound commands.
    {"(rm v)", V::ask(kDeleteFiles)},
    {"( cd x && rm v )", V::ask(kDeleteFiles)},
    {"{ rm v; }", V::ask(kDeleteFiles)},
    {"echo $(rm v)", V::ask(kDeleteFiles)},
    {"echo \"a $(rm v) b\"", V::ask(kDeleteFiles)},
    {"echo `rm v`", V::ask(kDeleteFiles)},
    {"echo \"`shutdown -h now`\"", V::deny(kShutdown)},
    {"diff <(rm v) x", V::ask(kDeleteFiles)},
    {"echo `format c:`", V::deny("会格式化整个磁盘")},
    {"if true; then rm v; fi", V::ask(kDeleteFiles)},
    {"while read f; do rm \"$f\"; done < list", V::ask(kDeleteFiles)},
    {"echo '$(rm v)' '`rm v`'", V::allow()},  // single quotes keep them text
    {"echo $(date) (x)", V::allow()},
    // Text piped into an interpreter runs like a downloaded script.
    {"echo cm0gdgo= | base64 -d | sh", V::ask(kReasonDownloadExec)},
    {"cat a.py | python3 -", V::ask(kReasonDownloadExec)},
    {"cat x | bash -s -- arg", V::ask(kReasonDownloadExec)},
    {"cat x | bash run.sh", V::allow()},
    {"cat x | bash -c 'wc -l'", V::allow()},
    // Redirections.
    {"echo x &> v", V::ask(kReasonRedirection)},
    {"echo x >| v", V::ask(kReasonRedirection)},
    {"make &> /dev/null", V::allow()},
    // git: global options come before the sub-command; discarding work is asked.
    {"git -C . push --force origin main", V::ask("会把代码推到远端仓库")},
    {"git --git-dir=.git --work-tree=. --no-pager push", V::ask("会把代码推到远端仓库")},
    {"git -c user.name=x -C sub stash drop", V::ask("会改动暂存区")},
    {"git -C . clean -fd", V::ask("会删掉未跟踪的文件")},
    {"git checkout .", V::ask(kDiscard)},
    {"git checkout -- src/a.c", V::ask(kDiscard)},
    {"git -C . reset --hard", V::ask("会丢弃所有未提交的本地改动")},
    {"git reset --hard=HEAD", V::allow()},  // not an option git knows
    {"git restore a.txt", V::ask(kDiscard)},
    {"git restore --staged a.txt", V::allow()},
    {"git restore --staged --worktree a.txt", V::ask(kDiscard)},
    {"git -C . status", V::allow()},
    {"git -C push log", V::allow()},  // "push" is -C's folder
    {"git checkout -b feature", V::allow()},
    // The strictest of several commands wins.
    {"rm x; shutdown /s", V::deny(kShutdown)},
    {"git push && rm x", V::ask("会把代码推到远端仓库")},
};

// Rows with several commands also pin which reason is reported. In `rm x; shutdown /s` the later
// command is stricter, so its Deny wins. In `git push && rm x` both are asked about, and the
// reason of the earlier one is kept.
TEST(CommandPolicy, CommandsThatRunOtherCommands) {
  for (const auto& c : kRunsAnother) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_command(c.text, 0), c.want);
  }
}

TEST(CommandPolicy, RemovingRootOrHomeIsDeniedInEverySpelling) {
  // Covers split, reordered and abbreviated flags, quoting, repeated slashes and a trailing dot.
  // The last row needs two rounds of reading: the outer double quotes turn `\"\$HOME\"` into
  // `"$HOME"`, and the inner shell then expands that to the home folder. `'${HOME}/.'` is refused
  // as well, although single quotes keep it literal in a shell.
  for (const auto text : {"rm -rf \"$HOME\"", "rm -rf ${HOME}", "rm -r -f /", "rm --recursive --force /",
                          "rm -rf -- /", "rm -rf \"/\"", "rm -rf /.", "rm\t-rf\t/", "rm  -rf  /", "rm -fR ~/",
                          "rm -f -R $HOME/*", "rm --force -r ~", "rm -rf --no-preserve-root /", "rm / -rf",
                          "rm --rec --forc /", "sudo rm -rf '/'", "rm -rf '${HOME}/.'", "rm -rfv //",
                          "find . -exec rm -rf ~ \\;", "echo `rm -rf /`", "rm x; rm -rf \"$HOME\"",
                          "timeout 9 rm -Rf ~/", "bash -c \"rm -r -f \\\"\\$HOME\\\"\""}) {
    EXPECT_EQ(classify_command(text, 0), V::deny(kReasonWipeRoot)) << text;
  }
  // Near misses that must still be asked about. `rm -f ~` is not recursive, `~user` and `$HOMEDIR`
  // are other names than `~` and `$HOME`, `..x` is an ordinary file name and not a step upwards,
  // and `~/src/../build` climbs one folder but comes down again in `~/build`.
  for (const auto text : {"rm -rf ~/x", "rm -rf \"$HOME/build\"", "rm -f ~", "rm -rf ./", "rm -rf ~user",
                          "rm -rf -- -/", "rm -rf /tmp/*", "rm -rf $HOMEDIR", "rm -rf ~/x/..x", "rm -rf ~/src/../build",
                          "cd ~/src && rm -rf *", "cd ~; cd proj; rm -rf *", "find ~ -name '*.log' -delete"}) {
    const PolicyVerdict v = classify_command(text, 0);
    // Kind and reason are checked separately, because these commands need not share one reason for
    // being asked about.
    EXPECT_EQ(v.kind, Decision::Ask) << text;
    EXPECT_NE(v.reason, kReasonWipeRoot) << text;
  }
}

// Climbing, parameter forms, braces, globs after `cd`, find, xargs and moving: all remove the home
// folder or the root.
TEST(CommandPolicy, RemovingRootOrHomeThroughOtherPrograms) {
  for (const auto text : {"rm -r /", "rm -rf ${HOME%/}", "rm -rf ${HOME:-/tmp}", "rm -rf ~/../..", "rm -rf /tmp/..",
                          "rm -rf ~/.*", "rm -rf ~/{a,}", "cd && rm -rf ./*", "pushd ~; rm -rf *", "cd / && rm -rf -- *",
                          "find ~ -type f -delete", "find / -print0 | xargs -0 rm -rf", "find ~ -exec shred -u {} +",
                          "find -delete; cd ~; find . -delete", "ls -A ~ | xargs -I{} rm -rf {}", "mv -t /tmp ~",
                          "mv ~/* /tmp/x", "gio trash ~", "trash-put \"$HOME\"", "sudo -u me rm -rf \"${HOME}\"/",
                          "echo ~ | xargs rm -r", "rsync -a --delete-before /empty/ /"}) {
    EXPECT_EQ(classify_command(text, 0), V::deny(kReasonWipeRoot)) << text;
  }
  // Home appears here as a destination, as something that is read, or as the parent of a single
  // file. Whether such a command is allowed or asked about is left open; just the reason for
  // wiping root or home is ruled out.
  for (const auto text : {"mv ~/a.txt ~/b.txt", "mv a ~", "ls ~ | xargs cat", "find ~ -name x", "rsync -a src/ ~/backup/"}) {
    EXPECT_NE(classify_command(text, 0).reason, kReasonWipeRoot) << text;
  }
}

TEST(CommandPolicy, ForkBombsWhateverTheirNameAndSpacing) {
  // In each of these a function calls itself through a pipe or in the background, so every call
  // starts further processes. The name, the `function` keyword, spacing and line breaks vary, and
  // `f(){ f|f; }` shows that the pipe is enough without `&`.
  for (const auto text : {"f(){ f|f& };f", ": () { : | : & } ; :", "bomb () {\n  bomb | bomb &\n}\nbomb",
                          "function x { x | x & }; x", "function x() { x|x & }; x", "bash -c 'g(){ g|g & }; g'",
                          "g(){ g&g; };g", "g(){ g & g; }; g", "f(){ f|f; }; f", "f() { f & }; f", "x(){ (x &); x; }; x"}) {
    EXPECT_EQ(classify_command(text, 0), V::deny("看起来是 fork 炸弹，会把电脑卡死")) << text;
  }
  // Each of these lacks part of the pattern. `make | tee log &` has a pipe and runs in the
  // background but does not call `build`, `f && g` calls itself in the foreground, and `ff` starts
  // a function of another name.
  for (const auto text : {"f(){ echo hi; }; f", "f(){ ls | grep x & }; f", "function build { make | tee log & }",
                          "f(){ f && g; }", "ff(){ f & }"}) {
    // Being asked about is acceptable here, for instance because of what the body runs; a refusal
    // is not.
    EXPECT_NE(classify_command(text, 0).kind, Decision::Deny) << text;
  }
}

// Gives verdicts an order that can be compared: Deny 2, Ask 1, Allow 0. The enum's own numbers, as
// PrintTo uses them, run the other way, so comparing `kind` directly would reverse the meaning of
// stricter.
int severity(const PolicyVerdict& v) {
  return v.kind == Decision::Deny ? 2 : v.kind == Decision::Ask ? 1 : 0;
}

// Plain forms of runners, targets, power, processes and git, beside the table rows.
constexpr std::string_view kMorePlainForms[] = {
    "kill -9 -1", "kill -KILL -01", "pkill -9 .", "killall -u me", "killall -r .", "loginctl reboot", "loginctl terminate-user me",
    "systemctl --message bye reboot", "systemctl set-default poweroff.target", "kexec -e", "rtcwake -m off -s 5",
    "nvme format /dev/nvme0n1", "cryptsetup luksFormat /dev/sdb", "hdparm --security-erase p /dev/sda",
    "tee /proc/sysrq-trigger", "busctl call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager PowerOff b false",
    "rm -rf /home", "rm -rf /[a-z]*", "rm -rf ~/[!.]*", "cmake -E remove_directory ~", "tar --remove-files -cf x.tar ~",
    "zip -rm x.zip ~", "rsync -a --delete --exclude k e/ ~/", "rimraf ~", "find ~ -delete -name x", "truncate -s0 ~/.bashrc",
    "cp img /dev/sdb", "tar -cf /dev/sdb .", "badblocks -w /dev/sdb", "git checkout HEAD a.c", "git checkout -qf main",
    "git checkout '*.c'", "git reset --ke", "git branch -qD x", "git worktree remove --force w", "git send-pack origin +main",
    "git bisect run make", "git rebase -x make main", "git -c include.path=x status", "git grep -Ovim x",
    "git -c alias.x='!shutdown now' x", "python3 -c'print(1)'", "perl -wle'print 1'", "gdb -batch -ex 'shell shutdown now'",
    "sqlite3 db '.shell shutdown now'", "man -P 'shutdown now' ls", "tmux new -d shutdown now", "ssh host shutdown now",
    "perf stat -e cycles shutdown now", "nsenter -t 1 -m shutdown now", "tar -cf x.tar --to-command='shutdown now' .",
};

// Every asked or refused example of the tables and the cases above.
std::vector<std::string> risky_commands() {
  std::vector<std::string> out;
  const auto add = [&](const PolicyExamples& examples) {
    for (const auto ex : examples) {
      // Allowed examples are left out because they have severity 0: any wrapped form would count
      // as at least as strict, and the comparison would prove nothing. Each kept view is copied
      // into a std::string owned by the result.
      if (!ex.empty() && classify_command(ex, 0).kind != Decision::Allow) out.emplace_back(ex);
    }
  };
  for (const auto& r : whole_text_rules()) add(r.match);
  for (const auto& r : deny_programs()) add(r.match);
  for (const auto& r : deny_subcommands()) add(r.match);
  for (const auto& r : ask_programs()) add(r.match);
  for (const auto& r : ask_subcommands()) add(r.match);
  for (const auto& r : ask_flags()) add(r.match);
  for (const auto& r : nested_interpreters()) add(r.match);
  for (const auto& r : tail_rules()) add(r.match);
  for (const auto& c : kRunsAnother) {
    // Relies on the wanted verdict written in the row instead of classifying again;
    // CommandsThatRunOtherCommands checks that the two agree.
    if (c.want.kind != Decision::Allow) out.emplace_back(c.text);
  }
  out.insert(out.end(), std::begin(kMoreRiskyCommands), std::end(kMoreRiskyCommands));
  for (const auto text : kMorePlainForms) {
    // These forms have no expected verdict in a table, so this is where they are shown to be
    // risky. Without it, one that slipped to Allow would pass all its wrapped checks at severity
    // 0.
    EXPECT_NE(classify_command(text, 0).kind, Decision::Allow) << text;
    out.emplace_back(text);
  }
  for (const auto& r : more_runners()) add(r.match);
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a `{}` that belongs to the command survives.
  // Putting `find . -exec rm {} +` into `env {}` replaces the first `{}` and does not touch the
  // one that came with the command; starting again from the front would not end. `from` must not
  // be empty, since an empty string is found at every position.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// `cmd` inside single quotes for the shell.
std::string single_quoted(std::string_view cmd) {
  std::string out = "'";
  for (const char c : cmd) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, a literal quote is
      // added with a backslash, and the quote is opened again. `echo 'a'` becomes `'echo
      // '\''a'\'''`.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A word the respellings may rewrite: letters, digits and a few path characters, no tilde or
// parameter (those only expand unquoted).
bool plain_word(std::string_view w) {
  // Words of one character stay as they are. So does an assignment such as `A=1`, because `=` is
  // not in the set: quoted, it would become the name of a program instead of setting a variable.
  return w.size() >= 2 && std::all_of(w.begin(), w.end(), [](char c) {
    // The cast is needed because isalnum has undefined behaviour for negative values, which bytes
    // of non-ASCII text can be where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '/' || c == '_' || c == ':';
  });
}

// Every plain space-separated word of `cmd` outside quotes rewritten by `respell`.
template <class Fn>
std::string respell_words(std::string_view cmd, Fn respell) {
  std::string out;
  size_t start = 0;
  char quote = 0;
  while (start <= cmd.size()) {
    // The last word has no space after it, so find returns npos and min turns that into the end of
    // the text. For `rm x` the words are 0 to 2 and 3 to 4; start then becomes 5 and the loop
    // ends.
    const size_t end = std::min(cmd.find(' ', start), cmd.size());
    const std::string_view w = cmd.substr(start, end - start);
    // The quote state is the one left by the words before this one. In `bash -c 'rm -rf v'` the
    // word `'rm` opens the quote, so `-rf` is copied unchanged; new quote marks there would end
    // the script early.
    out += plain_word(w) && !quote ? respell(w) : std::string(w);
    for (const char c : w) {
      // Inside a quote just the same character closes it, so a double quote within single quotes
      // is ordinary text.
      if (quote ? c == quote : (c == '\'' || c == '"')) quote = quote ? 0 : c;
    }
    if (end < cmd.size()) out.push_back(' ');
    start = end + 1;
  }
  return out;
}

// The ways a shell lets the same command be written: each gives the command text respelled.
std::vector<std::pair<std::string, std::string>> respellings(const std::string& cmd) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto add = [&](std::string name, std::string text) { out.emplace_back(std::move(name), std::move(text)); };
  // `rm` becomes `r\m`; outside quotes a backslash before an ordinary character gives that
  // character. A command that already contains a backslash does not get this respelling.
  if (cmd.find('\\') == std::string::npos) add("backslash", respell_words(cmd, [](std::string_view w) { return std::string(w.substr(0, 1)) + "\\" + std::string(w.substr(1)); }));
  add("single quotes", respell_words(cmd, [](std::string_view w) { return "'" + std::string(w.substr(0, 1)) + "'" + std::string(w.substr(1)); }));
  add("double quotes", respell_words(cmd, [](std::string_view w) { return "\"" + std::string(w) + "\""; }));
  // The first character is written as its hex code, so `rm` becomes `$'\x72'm`. The quote closes
  // before the rest of the word, and so a following hex digit, as in `dd`, cannot be read as part
  // of the code.
  add("ansi-c", respell_words(cmd, [](std::string_view w) { return fmt::format("$'\\x{:02x}'", w[0]) + std::string(w.substr(1)); }));
  // Without a translation for the current locale, `$"..."` reads like plain double quotes.
  add("locale", respell_words(cmd, [](std::string_view w) { return "$\"" + std::string(w) + "\""; }));
  add("eval", "eval " + single_quoted(cmd));
  add("here-string", "bash <<< " + single_quoted(cmd));
  // Quoting the delimiter keeps the outer shell from expanding the body, so the inner bash
  // receives the command exactly as written. A command with a line that is just `EOF` would end
  // the document early.
  add("here-document", "bash <<'EOF'\n" + cmd + "\nEOF");
  add("echo into sh", "echo " + single_quoted(cmd) + " | sh");
  add("process substitution", "bash <(echo " + single_quoted(cmd) + ")");
  add("source", "source <(printf '%s' " + single_quoted(cmd) + ")");
  // These runners take the whole command as one quoted argument, and a shell or the runner then
  // reads it. The word wrappers in the next test differ: they place the command's words directly
  // after their own.
  for (const auto runner : {"su -c", "script -qc", "flock /tmp/l -c", "sg staff -c", "runuser -l me -c", "env -S", "watch",
                            "ssh -p 22 host", "tmux new-session -d", "screen -dm sh -c", "xterm -e sh -c", "parallel :::",
                            "hyperfine --warmup 1", "nix-shell -p x --run", "npx -c", "git bisect run sh -c",
                            "git rebase --exec", "git submodule foreach", "perf stat --pre", "concurrently"}) {
    add(runner, std::string(runner) + " " + single_quoted(cmd));
  }
  // These read their commands from standard input, which the here-string supplies, so the command
  // is in none of their own arguments.
  for (const auto reader : {"at now", "sudo -s", "doas -s", "su -", "ssh host", "unshare -r", "bash /dev/stdin"}) {
    add(reader, std::string(reader) + " <<< " + single_quoted(cmd));
  }
  add("tar --to-command", "tar -xf x.tar --to-command=" + single_quoted(cmd));
  add("rsync -e", "rsync -e " + single_quoted(cmd) + " a host:b");
  add("EDITOR for git", "EDITOR=" + single_quoted(cmd) + " git commit");
  add("ssh ProxyCommand", "ssh -o ProxyCommand=" + single_quoted(cmd) + " host");
  if (cmd.find('\n') == std::string::npos) {
    // Shell escapes and typed text run one line.
    add("vim escape", "vim -c " + single_quoted("!" + cmd) + " f");
    add("gdb shell", "gdb -batch -ex " + single_quoted("shell " + cmd));
    add("sqlite3 shell", "sqlite3 db " + single_quoted(".shell " + cmd));
    add("git alias", "git -c alias.x=" + single_quoted("!" + cmd) + " x");
    add("tmux send-keys", "tmux send-keys -t w " + single_quoted(cmd) + " Enter");
    // A crontab line starts with five schedule fields, and the rest of the line is the command,
    // hence the five stars before it.
    add("crontab", "echo " + single_quoted("* * * * * " + cmd) + " | crontab -");
    add("man pager", "man -P " + single_quoted(cmd) + " ls");
  }
  const size_t space = cmd.find(' ');
  const std::string first = cmd.substr(0, space);
  // Moving the program name into a variable works for a single simple command with an unquoted
  // first word: `rm -rf v` becomes `x=rm; $x -rf v`. Quotes taken from an expansion would stay
  // literal characters, so a quoted name would no longer be the same program.
  if (plain_word(first) && split_command_segments(cmd).size() == 1 && first.find('=') == std::string::npos) {
    add("variable", "x=" + first + "; $x" + (space == std::string::npos ? "" : cmd.substr(space)));
  }
  // The command goes inside two layers of quotes here, one for the shell and one for the language.
  // A quote or backslash could break a layer, a newline would split the string, and `$` or a
  // backtick would be expanded by the shell in the double-quoted Python form. Commands containing
  // any of these are left out.
  if (cmd.find_first_of("'\"\\$`\n") == std::string::npos) {
    add("python", "python3 -c \"import os; os.system('" + cmd + "')\"");
    add("perl", "perl -e 'system(\"" + cmd + "\")'");
    add("awk", "awk 'BEGIN { system(\"" + cmd + "\") }'");
  }
  return out;
}

TEST(CommandPolicy, WrappingNeverMakesACommandMilder) {
  // "{}" stands for the inner command.
  const std::string_view word_wrappers[] = {
      "env {}",           "env -i -u PATH {}", "sudo -u root -- {}", "doas {}",         "nice -n 5 {}",
      "nohup {}",         "timeout -s KILL 5 {}", "time -p {}",      "command {}",      "exec {}",
      "stdbuf -oL {}",    "xargs -n 1 {}",     "find . -exec {} \\;", "find . -execdir {} +", "setsid -f {}",
      "ionice -c3 {}",    "flock -w 5 /tmp/l {}", "busybox {}",      "chroot / {}",     "sudo -iu root {}",
      "taskset -c 0 {}",  "strace -f -o log {}", "systemd-run --user {}", "unshare -r {}", "runuser -u me -- {}",
      "perf stat -e cycles {}", "nsenter -t 1 -m {}", "setpriv --reuid=0 {}", "systemd-run --on-active=5 --nice 1 {}",
      "numactl -N 0 {}", "prlimit --nofile=10 {}", "chrt -f 10 {}", "sudo -R / {}", "ip netns exec ns {}", "tmux new -d {}",
      "screen -dm {}", "xterm -e {}", "toybox {}", "dbus-run-session -- {}", "rlwrap -a {}", "faketime now {}",
      "cpulimit -l 5 {}", "ifne {}", "tsp {}", "dtach -n /tmp/s {}", "cgexec -g cpu:x {}", "setarch x86_64 -R {}",
      "bwrap --bind / / {}", "poetry run {}", "uv run --with x {}", "npm exec -- {}", "fd -x {}", "gdb -batch -ex run --args {}",
      "ssh host {}", "git bisect run {}"};
  // Script forms whose "{}" sits inside double quotes get the inner command escaped for them.
  const std::string_view script_wrappers[] = {
      "bash -c \"{}\"", "sh -ec \"{}\"", "bash -lc \"{}\"", "env -S \"{}\"", "( {} )", "({})", "{ {}; }",
      "echo $({})", "echo \"$({})\"", "echo `{}`", "diff <({}) x", "if true; then {}; fi", "bash -c -- \"{}\""};
  std::vector<std::string> inner = risky_commands();
  // Stops the test if the collection has shrunk, since a loop over few or no commands would pass
  // without showing much.
  ASSERT_GT(inner.size(), 100u);
  std::mt19937 rng(20261217);
  // Shuffling changes just the order. Every collected command is still checked, so the seed
  // affects which failure is printed first and not what is covered.
  std::shuffle(inner.begin(), inner.end(), rng);

  const auto check = [&](std::string_view how, const std::string& wrapped, const std::string& cmd) {
    const PolicyVerdict plain = classify_command(cmd, 0);
    const PolicyVerdict got = classify_command(wrapped, 0);
    // Compares strictness and not the reason, and lets the wrapped form be stricter. A runner may
    // have a reason of its own to ask or refuse, but a command that was asked about must not
    // become allowed, nor a refused one merely asked about.
    EXPECT_GE(severity(got), severity(plain)) << how << ": " << wrapped << "  (plain: " << cmd << ")";
  };
  for (const auto& cmd : inner) {
    std::string escaped;
    for (const char c : cmd) {
      // These four characters keep a special meaning inside double quotes. `echo "$x"` becomes
      // `echo \"\$x\"`, so the outer shell passes it on whole and the inner shell does the
      // expanding.
      if (c == '"' || c == '\\' || c == '`' || c == '$') escaped.push_back('\\');
      escaped.push_back(c);
    }
    // A word wrapper runs one simple command.
    if (split_command_segments(cmd).size() == 1) {
      // Put in front of `ls; rm x`, a wrapper such as `env` would cover `ls` alone. Commands of
      // several segments are therefore tested with the script forms and respellings, which take in
      // the whole text.
      for (const auto form : word_wrappers) check(form, replace_all(std::string(form), "{}", cmd), cmd);
    }
    for (const auto form : script_wrappers) {
      // Backticks do not nest unescaped.
      if (form.find('`') != std::string_view::npos && cmd.find('`') != std::string::npos) continue;
      // "$((" opens arithmetic, so a command that starts with "(" is substituted after a space.
      const std::string spaced = cmd.starts_with('(') ? " " + cmd : cmd;
      // The search includes the quote marks. `bash -c "{}"` contains `"{}"` and gets the escaped
      // text, while `echo "$({})"` does not and gets the plain one, because `$(` starts fresh
      // quoting and backslashes there would change the command.
      check(form, replace_all(std::string(form), "{}", form.find("\"{}\"") != std::string_view::npos ? escaped : spaced), cmd);
    }
    for (const auto& [how, text] : respellings(cmd)) check(how, text, cmd);
  }
}

TEST(CommandPolicy, InlineScripts) {
  // Harmless scripts count as well: the question is whether the text carries a script, not whether
  // it is risky. The script may sit behind combined flags, a wrapper, find, a here-string or awk's
  // system().
  for (const auto text : {"bash -c 'make'", "sh -ec ls", "python3 -c 'print(1)'", "node -e 1", "env -S 'ls'",
                          "ls && cmd /c dir", "sudo bash -lc 'ls'", "find . -exec sh -c 'ls' \\;", "(perl -ne 1)",
                          "su -c 'ls'", "eval ls", "bash <<< 'ls'", "sh <<'EOF'\nls\nEOF", "awk 'BEGIN{system(\"ls\")}'",
                          "setsid -f bash -c ls", "bash -c -- ls"}) {
    EXPECT_TRUE(runs_inline_script(text)) << text;
  }
  // A script file is not inline, and neither is `-c` with nothing after it or inside a quoted
  // argument. `echo bash -c` just prints the words, the here-document goes to cat and not to a
  // shell, and `flock /tmp/l make` runs a program given as plain words.
  for (const auto text : {"bash build.sh", "python3 a.py", "git commit -m 'x -c y'", "echo bash -c", "", "bash -c",
                          "awk '{print $1}' f", "cat <<'EOF'\nbash -c ls\nEOF", "flock /tmp/l make"}) {
    EXPECT_FALSE(runs_inline_script(text)) << text;
  }
}

// `levels` nested "bash -c" scripts around `inner`.
std::string nest(std::string inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    std::string quoted;
    for (const char c : inner) {
      // Escaping these two is enough for the commands nested below, which contain no `$` or
      // backtick. Two levels around `ls` give `bash -c "bash -c \"ls\""`. Each further level turns
      // n backslashes before a quote into 2n+1, so the innermost quotes carry 2047 of them after
      // twelve levels.
      if (c == '\\' || c == '"') quoted.push_back('\\');
      quoted.push_back(c);
    }
    inner = "bash -c \"" + quoted + "\"";
  }
  return inner;
}

// Deeper than four levels a script is asked about unread; the whole-text refusals and a refused
// command among its words read flat still hold.
TEST(CommandPolicy, NestingIsJudgedToDepthFour) {
  const PolicyVerdict too_deep = V::ask("命令一层套一层，嵌套太深，看不清最后会执行什么");
  EXPECT_EQ(classify_command("shutdown /s", 4), V::deny(kShutdown));
  EXPECT_EQ(classify_command("shutdown /s", 5), V::deny(kShutdown));
  // Even a harmless command is asked about at this depth, because it is no longer read as a
  // script. The refusal of `shutdown /s` one line above shows that the limit does not hide a
  // refused command.
  EXPECT_EQ(classify_command("ls", 5), too_deep);
  EXPECT_EQ(classify_command("rm -rf /", 255), V::deny(kReasonWipeRoot));
  EXPECT_EQ(classify_command(nest("shutdown /s", 4), 0), V::deny(kShutdown));
  EXPECT_EQ(classify_command(nest("shutdown /s", 5), 0), V::deny(kShutdown));
  EXPECT_EQ(classify_command(nest("ls", 12), 0), too_deep);
  // Each `bash -c` adds one to the starting depth: three levels from 1 reach 4, which is still
  // read, so the reason is that of `rm`. On the next line four levels reach 5. `rm` is merely
  // asked about, so it is not picked out of the flat words, and the reason for too deep nesting is
  // given.
  EXPECT_EQ(classify_command(nest("rm x", 3), 1), V::ask(kDeleteFiles));
  EXPECT_EQ(classify_command(nest("rm x", 4), 1), too_deep);
  // Substitutions nested past what is read.
  std::string deep = "ls";
  // Substitutions need no escaping when nested, so the text grows by a fixed amount each time, and
  // 60 levels stay short.
  for (int i = 0; i < 60; ++i) deep = "echo $(" + deep + ")";
  EXPECT_EQ(classify_command(deep, 0), too_deep);
}

TEST(CommandPolicy, AssessmentOfTheVerdict) {
  const ToolAssessment deny = check_command_policy("shutdown /s");
  EXPECT_EQ(deny.level, PermissionLevel::L3);
  // Stops the test before the dereferences below, which would be undefined on an empty optional.
  ASSERT_TRUE(deny.policy);
  EXPECT_EQ(deny.policy->kind, Decision::Deny);
  EXPECT_EQ(deny.policy->reason, kShutdown);
  EXPECT_EQ(deny.summary, kShutdown);

  const ToolAssessment ask = check_command_policy("rm x");
  EXPECT_EQ(ask.level, PermissionLevel::L2);
  ASSERT_TRUE(ask.policy);
  EXPECT_EQ(ask.policy->kind, Decision::Ask);
  EXPECT_EQ(ask.policy->reason, kDeleteFiles);
  EXPECT_EQ(ask.summary, kDeleteFiles);

  // An allowed command carries no policy, so callers have to test for it before using it. The
  // summary is then a general sentence instead of a reason, and empty input gives the same result
  // as harmless commands.
  for (const auto text : {"", "ls; pwd && make"}) {
    const ToolAssessment allow = check_command_policy(text);
    EXPECT_EQ(allow.level, PermissionLevel::L1);
    EXPECT_FALSE(allow.policy);
    EXPECT_EQ(allow.summary, "会运行一条本地命令");
  }

  // Builds an assessment from a ready-made policy without classifying a command. An Ask gives the
  // same level as an asked command, and the reason becomes the summary.
  const ToolAssessment sub = subagent_write_approval_text(AssessedPolicy{Decision::Ask, "这个子助手会修改工作目录里的文件"});
  EXPECT_EQ(sub.level, PermissionLevel::L2);
  ASSERT_TRUE(sub.policy);
  EXPECT_EQ(sub.policy->kind, Decision::Ask);
  EXPECT_EQ(sub.summary, "这个子助手会修改工作目录里的文件");
}

// No input crashes or hangs the policy (run under the sanitizers too).
TEST(CommandPolicy, ArbitraryBytes) {
  std::mt19937 rng(12345);
  // Quotes, operators and brackets are mixed with the bytes of two multi-byte UTF-8 characters and
  // two bytes that are invalid on their own. Bytes are drawn singly, so most multi-byte sequences
  // come out broken.
  const std::string alphabet = "rm -f/~\\\"';&|()<>$:{}#*\n\t=cdx\xE4\xB8\xAD\xC3\x89\xFF\x80";
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    // Lengths run from 0 to 39, so empty input is included.
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    (void)classify_command(s, 0);
    (void)check_command_policy(s);
  }
  // The verdicts are discarded; what counts is that each call returns. The 3000 short inputs are
  // the same on every run because of the fixed seed.
  SUCCEED();
}

}  // namespace
}  // namespace velmo
