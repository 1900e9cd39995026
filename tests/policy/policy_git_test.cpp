// git commands and settings that run programs, and forcing or discarding work in every spelling.
#include <gtest/gtest.h>

#include <string>

#include "policy/policy.h"
#include "policy/policy_cases.h"

namespace velmo {
namespace git_test {

using V = PolicyVerdict;

// The reason expected when git starts a program that is itself no ground for refusal. When the
// started command is judged worse, its own reason is expected instead.
constexpr std::string_view kRunsCommand = "这条 git 命令会运行别的程序";
// The counterpart for settings and environment variables, such as core.editor or PAGER, where the
// program is named by a value and not by a git subcommand.
constexpr std::string_view kRunsProgram = "git 的这项设置会让它运行别的程序";
constexpr std::string_view kShutdown = "会关机或重启";
// Expected for changes lost in files or by switching branches; the next one is for losing all
// uncommitted work, as with git reset --keep or a forced worktree removal.
constexpr std::string_view kDiscardFile = "会丢弃文件上的本地改动";
constexpr std::string_view kDiscardAll = "会丢弃所有未提交的本地改动";

using policy_cases::Case;
using policy_cases::expect_cases;

// A command handed to git is judged by what it runs: "git bisect run make test" asks, but with
// "shutdown now" the same form is denied. The option is also found in a cluster (-ix), shortened
// (--exe=) and attached (-Ovim). In the ext:: address "% " stands for a space, so it runs
// "shutdown now". An alias value starting with "!" is a shell command. The allowed rows hold near
// misses: a message that only mentions a command, and "git grep -O pattern", where the separate
// word is the pattern and not a pager.
const Case kRunsPrograms[] = {
    {"git bisect run make test", V::ask(kRunsCommand)},
    {"git bisect run shutdown now", V::deny(kShutdown)},
    {"git rebase --exec 'make test' main", V::ask(kRunsCommand)},
    {"git rebase -x 'shutdown now' main", V::deny(kShutdown)},
    {"git rebase -ix 'shutdown now' main", V::deny(kShutdown)},
    {"git rebase -i --exe='shutdown now' main", V::deny(kShutdown)},
    {"git submodule foreach 'git pull'", V::ask(kRunsCommand)},
    {"git submodule foreach --recursive shutdown now", V::deny(kShutdown)},
    {"git filter-branch --tree-filter 'rm -f secret' HEAD", V::ask(kRunsCommand)},
    {"git fetch --upload-pack='shutdown now' origin", V::deny(kShutdown)},
    {"git clone -u 'touch x' host:repo", V::ask(kRunsCommand)},
    {"git ls-remote --upload-pack=x origin", V::ask(kRunsCommand)},
    {"git archive --remote=origin --exec=x HEAD", V::ask(kRunsCommand)},
    {"git difftool -x 'shutdown now'", V::deny(kShutdown)},
    {"git difftool --extcmd=meld", V::ask(kRunsCommand)},
    {"git grep -Ovim pattern", V::ask(kRunsCommand)},
    {"git clone 'ext::sh -c shutdown% now' x", V::deny(kShutdown)},
    // Settings that run programs, and the environment.
    {"git -c include.path=/tmp/evil status", V::ask(kRunsProgram)},
    {"git -c interactive.diffFilter=x add -p", V::ask(kRunsProgram)},
    {"git -c mergetool.x.cmd=y mergetool", V::ask(kRunsProgram)},
    {"git -c protocol.ext.allow=always fetch", V::ask(kRunsProgram)},
    {"git -c trailer.sign.command=x commit", V::ask(kRunsProgram)},
    {"git -c gpg.ssh.defaultKeyCommand=x commit -S", V::ask(kRunsProgram)},
    {"git config --global include.path ~/x.inc", V::ask(kRunsProgram)},
    {"git -c alias.x='!rm -r ~' x", V::deny(kReasonWipeRoot)},
    {"git config alias.x '!shutdown now'", V::deny(kShutdown)},
    {"git -c core.editor='shutdown now' commit", V::deny(kShutdown)},
    {"EDITOR=vim git commit", V::ask(kRunsProgram)},
    {"VISUAL=nano git rebase -i HEAD~3", V::ask(kRunsProgram)},
    {"PAGER=less git log", V::ask(kRunsProgram)},
    {"GIT_EDITOR='shutdown now' git commit", V::deny(kShutdown)},
    {"git commit -m 'run make test'", V::allow()},
    {"git grep -O pattern", V::allow()},
    {"git fetch origin", V::allow()},
    {"git -c user.name=x log", V::allow()},
};

TEST(CommandPolicyGit, CommandsAndSettingsThatRunPrograms) { expect_cases(kRunsPrograms); }

// git accepts shortened long options and clustered short ones, so --forc, --ke and -qf must count
// like the full spelling, and braces expand first: -{f,q} becomes -f -q. The allowed rows guard
// against reading too much: in -bfix the f belongs to the branch name after -b, --staged alone
// leaves the working file as it is, and rm --cached keeps the file. A leading plus, as in +main,
// forces the push without any option.
const Case kForceAndDiscard[] = {
    {"git checkout -qf main", V::ask(kDiscardFile)},
    {"git checkout --forc main", V::ask(kDiscardFile)},
    {"git checkout HEAD src/a.c", V::ask(kDiscardFile)},
    {"git checkout '*.c'", V::ask(kDiscardFile)},
    {"git checkout --ours a.c", V::ask(kDiscardFile)},
    {"git checkout -{f,q} main", V::ask(kDiscardFile)},
    {"git switch --disc main", V::ask(kDiscardFile)},
    {"git switch -qf main", V::ask(kDiscardFile)},
    {"git restore -SW a.txt", V::ask(kDiscardFile)},
    {"git restore --staged --wor a.txt", V::ask(kDiscardFile)},
    {"git restore --staged -sHEAD~1 a.txt", V::ask(kDiscardFile)},
    {"git reset --ke HEAD~1", V::ask(kDiscardAll)},
    {"git reset --{hard,soft}", V::ask(kDiscardAll)},
    {"git branch -qD topic", V::ask("会删除分支")},
    {"git branch --dele topic", V::ask("会删除分支")},
    {"git tag -qd v1", V::ask("会删除标签")},
    {"git rm -qr src", V::ask("会删除文件")},
    {"git worktree remove --force ../wt", V::ask(kDiscardAll)},
    {"git worktree remove -ff ../wt", V::ask(kDiscardAll)},
    {"git send-pack --force origin main", V::ask("会把代码推到远端仓库")},
    {"git send-pack origin +main", V::ask("会把代码推到远端仓库")},
    {"git checkout main", V::allow()},
    {"git checkout -b fix origin/fix", V::allow()},
    {"git checkout -bfix", V::allow()},
    {"git checkout --track origin/x", V::allow()},
    {"git switch --detach v1", V::allow()},
    {"git restore --staged a.txt", V::allow()},
    {"git branch -m old new", V::allow()},
    {"git tag -m 'first' v1", V::allow()},
    {"git worktree remove ../wt", V::allow()},
    {"git rm --cached a.txt", V::allow()},
};

// The asked and allowed rows share one table, so a rule made wider to catch a new spelling is
// checked at once against the harmless neighbours.
TEST(CommandPolicyGit, ForceAndDiscardInEverySpelling) { expect_cases(kForceAndDiscard); }

}  // namespace git_test
}  // namespace velmo
