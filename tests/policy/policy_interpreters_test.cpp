// Interpreters, scripts read from standard input and programs with a shell escape.
#include <gtest/gtest.h>

#include <string>

#include "policy/policy.h"
#include "policy/policy_cases.h"

namespace velmo {
namespace interpreters_test {

using V = PolicyVerdict;

// Expected where the code found inside the interpreter or the escape deletes a file; like the next
// reason, it comes from the inner command and not from the program that carries it.
constexpr std::string_view kDelete = "会删除文件";
constexpr std::string_view kShutdown = "会关机或重启";
// Expected for inline code in which no worse command is found: "tclsh <<< 'puts hi'" asks with
// this reason, while "exec shutdown now" in the same place is denied.
constexpr std::string_view kInline = "会直接执行命令行里内嵌的一段脚本代码";

using policy_cases::Case;
using policy_cases::expect_cases;

// The code must be found wherever the program takes it: attached (-c'...'), in a cluster (-Bc,
// -l0e), after a pipe or in a here-string. Options with a value must not hide a script on standard
// input: in "python3 -W ignore" the word ignore belongs to -W, so Python still runs what the pipe
// brings. With -m json.tool the pipe is only data, so that row is allowed. Editors, debuggers and
// database clients are asked about or denied only where their own escape starts a command; "gdb
// -ex bt" and "select 1" pass.
const Case kInterpreters[] = {
    // Code attached to its option.
    {"python3 -c'import os; os.system(\"shutdown now\")'", V::deny(kShutdown)},
    {"python3 -Bc'print(1)'", V::ask(kInline)},
    {"perl -wle'system(\"shutdown now\")'", V::deny(kShutdown)},
    {"perl -l0e'print 1'", V::ask(kInline)},
    {"ruby -e'system(\"shutdown now\")'", V::deny(kShutdown)},
    {"node --eval='require(\"child_process\").execSync(\"shutdown now\")'", V::deny(kShutdown)},
    {"node --print=1", V::ask(kInline)},
    {"php -r'system(\"shutdown now\");'", V::deny(kShutdown)},
    // Scripts on standard input, also behind value options.
    {"bash /dev/stdin <<< 'shutdown now'", V::deny(kShutdown)},
    {"sh /proc/self/fd/0 <<< 'rm x'", V::ask(kDelete)},
    {"cat x | bash /dev/fd/0", V::ask(kReasonDownloadExec)},
    {"bash --rcfile x.rc <<< 'shutdown now'", V::deny(kShutdown)},
    {"cat x | python3 -W ignore", V::ask(kReasonDownloadExec)},
    {"cat x | python3 -X dev", V::ask(kReasonDownloadExec)},
    {"cat x | python3 -m json.tool", V::allow()},
    // More shells.
    {"rbash -c 'shutdown now'", V::deny(kShutdown)},
    {"yash -c 'rm x'", V::ask(kDelete)},
    {"posh <<< 'rm x'", V::ask(kDelete)},
    {"fish --command='shutdown now'", V::deny(kShutdown)},
    {"echo 'shutdown now' | yash", V::deny(kShutdown)},
    // Program-code interpreters that read standard input.
    {"tclsh <<< 'exec shutdown now'", V::deny(kShutdown)},
    {"tclsh <<< 'puts hi'", V::ask(kInline)},
    {"expect -c 'spawn shutdown now'", V::deny(kShutdown)},
    {"awk -f - f <<< 'BEGIN{system(\"shutdown now\")}'", V::deny(kShutdown)},
    {"sed -f /dev/stdin f <<< '1e shutdown now'", V::deny(kShutdown)},
    {"sed 's/a\\' f", V::allow()},  // a script that ends on a backslash
    {"sed -e 's/a\\' -e '1e shutdown now' f", V::deny(kShutdown)},
    {"tclsh build.tcl", V::allow()},
    // Shell escapes.
    {"vim -c '!shutdown now' f", V::deny(kShutdown)},
    {"vim +'!rm x' -c q f", V::ask(kDelete)},
    {"ex -s f <<< '!shutdown now'", V::deny(kShutdown)},
    {"ed f <<< '!rm x'", V::ask(kDelete)},
    {"emacs --batch --eval '(shell-command \"shutdown now\")'", V::deny(kShutdown)},
    {"emacs --batch --eval='(message \"hi\")'", V::ask(kInline)},
    {"gdb -batch -ex 'shell shutdown now'", V::deny(kShutdown)},
    {"gdb --eval-command='!rm x' a.out", V::ask(kDelete)},
    {"gdb -batch -ex run --args shutdown now", V::deny(kShutdown)},
    {"sqlite3 db '.shell shutdown now'", V::deny(kShutdown)},
    {"sqlite3 db '.once |rm x'", V::ask(kDelete)},
    {"dc -e '!shutdown now'", V::deny(kShutdown)},
    {"m4 <<< 'syscmd(shutdown now)'", V::deny(kShutdown)},
    {"man -P 'shutdown now' ls", V::deny(kShutdown)},
    {"man --pager='rm x' ls", V::ask(kDelete)},
    {"MANPAGER='shutdown now' man ls", V::deny(kShutdown)},
    {"LESSOPEN='|rm x %s' less f", V::ask(kDelete)},
    {"psql -c '\\! shutdown now' db", V::deny(kShutdown)},
    {"mysql -e 'system shutdown now'", V::deny(kShutdown)},
    {"psql -c 'select 1' db", V::allow()},
    {"vim f", V::allow()},
    {"sqlite3 db 'select 1'", V::allow()},
    {"gdb -batch -ex bt ./a.out core", V::allow()},
    {"man ls", V::allow()},
    {"PAGER=cat man ls", V::allow()},
};

// The rows without an escape stand beside those with one, so a rule that matched the program name
// alone would fail here.
TEST(CommandPolicyInterpreters, CodeEscapesAndStandardInput) { expect_cases(kInterpreters); }

}  // namespace interpreters_test
}  // namespace velmo
