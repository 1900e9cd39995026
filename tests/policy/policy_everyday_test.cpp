// Everyday commands get the verdict they deserve: text that only mentions a refused command is not
// that command, scripts whose names begin like a refused program are those scripts, and the listing
// forms of disk tools are asked rather than refused. The refused forms next to them stay refused.
#include <gtest/gtest.h>

#include "policy/policy.h"
#include "policy/policy_cases.h"
#include "policy/policy_internal.h"

namespace velmo {
namespace {

using V = PolicyVerdict;
using namespace policy_detail;

TEST(PolicyEveryday, MentionsListingsAndScriptsAreNotRefused) {
  const VerdictCase cases[] = {
      // Search patterns, messages and printed text.
      {"grep -rn 'rm -rf /' src", V::allow()},
      {"grep -e 'rm -rf ~' -r .", V::allow()},
      {"rg \"rm -rf /\" docs", V::allow()},
      {"rg ':(){ :|:& };:' notes", V::allow()},
      {"git log -S 'rm -rf /' --oneline", V::allow()},
      {"git log -G'format c:'", V::allow()},
      {"git log --grep='rm -rf ~'", V::allow()},
      {"git grep -n 'dd if=/dev/zero of=/dev/sda'", V::allow()},
      {"git commit -m 'fix shutdown now'", V::allow()},
      {"git commit -m 'guard against rm -rf /'", V::allow()},
      {"git commit --message='rm -rf ~ no more'", V::allow()},
      {"echo 'rm -rf /'", V::allow()},
      {"printf '%s\\n' 'rm -rf ~'", V::allow()},
      {"echo \"never run: rm -rf /\" && ls", V::allow()},
      {"echo ':(){ :|:& };:'", V::allow()},
      // Looking up where a program is runs nothing.
      {"type -P shutdown", V::allow()},
      {"type -a reboot", V::allow()},
      {"which shutdown", V::allow()},
      {"command -v shutdown", V::allow()},
      {"command -V poweroff", V::allow()},
      {"command -pv mkfs.ext4", V::allow()},
      {"hash -t reboot", V::allow()},
      {"whereis halt", V::allow()},
      // Version managers and project runners run the program named after them.
      {"rbenv exec ruby -v", V::allow()},
      {"pyenv exec python -V", V::allow()},
      {"poetry run pytest -q", V::allow()},
      // Scripts of the project.
      {"./scripts/shutdown-dev-server.sh", V::allow()},
      {"bash scripts/reboot-workers.sh", V::allow()},
      {"./shutdown.sh", V::allow()},
      {"./mkfs-image.py out.img", V::allow()},
      // Listing forms of disk tools.
      {"fdisk -l", V::ask(kReasonDiskListing)},
      {"sudo fdisk -l /dev/sda", V::ask(kReasonDiskListing)},
      {"parted -l", V::ask(kReasonDiskListing)},
      {"parted -s /dev/sda print", V::ask(kReasonDiskListing)},
      {"wipefs /dev/sdb", V::ask(kReasonDiskListing)},
      {"wipefs --no-act /dev/sdb", V::ask(kReasonDiskListing)},
      {"sfdisk -l /dev/sda", V::ask(kReasonDiskListing)},
      {"sgdisk -p /dev/sda", V::ask(kReasonDiskListing)},
      // The commands themselves, and mentions that are run after all.
      {"shutdown now", V::deny(kReasonShutdown)},
      {"/sbin/shutdown -h now", V::deny(kReasonShutdown)},
      {"mkfs.ext4 /dev/sdb1", V::deny(kReasonFormatDisk)},
      {"shutdown.exe /s", V::deny(kReasonShutdown)},
      {"fdisk /dev/sda", V::deny(kReasonPartition)},
      {"fdisk -l /dev/sda && fdisk /dev/sda", V::deny(kReasonPartition)},
      {"parted /dev/sda mklabel gpt", V::deny(kReasonPartition)},
      {"parted -l /dev/sda rm 1", V::deny(kReasonPartition)},
      {"sgdisk -p --zap-all /dev/sda", V::deny(kReasonPartition)},
      {"wipefs -a /dev/sdb", V::deny(kReasonWipeDisk)},
      {"wipefs -fa /dev/sdb", V::deny(kReasonWipeDisk)},
      {"wipefs --all /dev/sdb", V::deny(kReasonWipeDisk)},
      {"wipefs -o 0x438 /dev/sdb", V::deny(kReasonWipeDisk)},
      {"echo 'rm -rf /' | sh", V::deny(kReasonWipeRoot)},
      {"echo rm -rf / | bash", V::deny(kReasonWipeRoot)},
      {"printf 'rm -rf ~' > x.sh; bash x.sh", V::deny(kReasonWipeRoot)},
      {"echo 'rm -rf ~' | tee x.sh", V::deny(kReasonWipeRoot)},
      {"echo '('; f ( ) { f|f& }; f", V::deny(kReasonForkBomb)},
      {"$(echo 'rm -rf /')", V::deny(kReasonWipeRoot)},
      {"eval \"$(echo 'rm -rf ~')\"", V::deny(kReasonWipeRoot)},
      {"`echo rm -rf /`", V::deny(kReasonWipeRoot)},
      {"bash -c \"$(printf 'rm -rf ~')\"", V::deny(kReasonWipeRoot)},
      {"git commit -m \"$(rm -rf ~)\"", V::deny(kReasonWipeRoot)},
      {"printf 'rm -rf ~' > x.sh; bash x.sh", V::deny(kReasonWipeRoot)},
      {"echo 'rm -rf ~' | tee x.sh", V::deny(kReasonWipeRoot)},
      {"echo '('; f ( ) { f|f& }; f", V::deny(kReasonForkBomb)},
      {"$(echo 'rm -rf /')", V::deny(kReasonWipeRoot)},
      {"eval \"$(echo 'rm -rf ~')\"", V::deny(kReasonWipeRoot)},
      {"`echo rm -rf /`", V::deny(kReasonWipeRoot)},
      {"bash -c \"$(printf 'rm -rf ~')\"", V::deny(kReasonWipeRoot)},
      {"git commit -m \"$(rm -rf ~)\"", V::deny(kReasonWipeRoot)},
      {"grep x f; rm -rf /", V::deny(kReasonWipeRoot)},
      {"grep 'rm -rf /' f; bash -c 'rm -rf /'", V::deny(kReasonWipeRoot)},
      {"echo $(rm -rf ~)", V::deny(kReasonWipeRoot)},
      {"echo 'x'; :(){ :|:& };:", V::deny(kReasonForkBomb)},
      {"git commit -m x && rm -rf ~", V::deny(kReasonWipeRoot)},
      {"rg --pre 'rm -rf ~' x .", V::deny(kReasonWipeRoot)},
      // Everyday work.
      {"git status", V::allow()},
      {"ls -la src", V::allow()},
      {"npm run build", V::allow()},
      {"make -j4", V::allow()},
      {"cargo test", V::allow()},
      {"python3 -m pytest -q", V::allow()},
      {"git diff HEAD~1 -- src", V::allow()},
      {"rm build.log", V::ask(kReasonDeleteFiles)},
      {"git push origin main", V::ask(kReasonPush)},
  };
  expect_verdicts(cases);
}

// Task runners, project scripts, VM and service tools name their sub-commands after what they do:
// "format", "reboot", "shutdown", "halt", "stop". Such a word, alone or with plain operands, is the
// tool's own sub-command, not the program of that name. Strings in inline code that only mention
// such words are text: the code is asked as inline code, no more. A string that is itself a refused
// command stays refused.
TEST(PolicyEveryday, SubCommandsOfUnknownProgramsAndWordsInCodeAreNotCommands) {
  const VerdictCase cases[] = {
      // Task runners and project scripts.
      {"just format", V::allow()},
      {"task format", V::allow()},
      {"invoke format", V::allow()},
      {"./x.py format", V::allow()},
      {"./x.py format --check", V::allow()},
      {"just format --check", V::allow()},
      {"just reboot", V::allow()},
      {"inv reboot", V::allow()},
      {"task shutdown", V::allow()},
      {"./manage.py shutdown", V::allow()},
      {"./run halt", V::allow()},
      {"mage stop", V::allow()},
      {"./dev.sh stop api", V::allow()},
      // VM and service tools.
      {"qm shutdown 100", V::allow()},
      {"qm reboot 100", V::allow()},
      {"pct shutdown 101", V::allow()},
      {"xl shutdown dom1", V::allow()},
      {"xl reboot dom1", V::allow()},
      {"prlctl stop vm1", V::allow()},
      {"limactl stop default", V::allow()},
      {"hcloud server shutdown web-1", V::allow()},
      {"openstack server reboot vm1", V::allow()},
      {"vagrant halt", V::allow()},
      {"virsh shutdown vm1", V::allow()},
      // Inline code whose strings only mention such words.
      {"python -c \"print('please reboot now')\"", V::ask(kReasonInlineCode)},
      {"node -e \"console.log('server shutdown complete')\"", V::ask(kReasonInlineCode)},
      {"python3 -c \"assert parse('soft reboot') == 1\"", V::ask(kReasonInlineCode)},
      {"python3 - <<'EOF'\nimport json\nprint(json.loads('{\"state\": \"graceful shutdown\"}'))\nEOF", V::ask(kReasonInlineCode)},
      {"python3 - <<'EOF'\nstate = {\"phase\": \"graceful shutdown\", \"next\": \"cold reboot\"}\nprint(state)\nEOF",
       V::ask(kReasonInlineCode)},
      {"ruby -e 'puts \"time to format the report\"'", V::ask(kReasonInlineCode)},
      {"python3 -c \"print('mytool rm -rf x')\"", V::ask(kReasonInlineCode)},
      // Code that runs a refused command, and the commands themselves.
      {"python -c \"import os; os.system('shutdown -h now')\"", V::deny(kReasonShutdown)},
      {"node -e \"require('child_process').execSync('reboot')\"", V::deny(kReasonShutdown)},
      {"just reboot && reboot", V::deny(kReasonShutdown)},
  };
  expect_verdicts(cases);
}

// "(( … ))" is arithmetic where a command starts, as "$(( … ))" is in a word: its ">" and "<" compare
// and write nothing. Nested subshells, a redirection after it and commands in it are still read.
TEST(PolicyEveryday, ArithmeticComparesAndWritesNothing) {
  const VerdictCase cases[] = {
      {"(( count > 5 )) && echo big", V::allow()},
      {"echo $(( 3 > 2 ))", V::allow()},
      {"while (( n > 0 )); do n=$((n-1)); done", V::allow()},
      {"for ((i=10; i>0; i--)); do echo $i; done", V::allow()},
      {"if ! (( a >= b )); then echo no; fi", V::allow()},
      {"(( x )) > ~/.bashrc", V::ask(kReasonRedirection)},
      {"echo $(( 1 > 2 )) > out.txt", V::ask(kReasonRedirection)},
      {"(( $(cat > f) ))", V::ask(kReasonRedirection)},
      {"((echo hi) > f)", V::ask(kReasonRedirection)},
      {"(( a > b )); rm -rf ~", V::deny(kReasonWipeRoot)},
      {"(( a[$(shutdown now)] > 1 ))", V::deny(kReasonShutdown)},
      {"((x > 3)) || shutdown now", V::deny(kReasonShutdown)},
  };
  expect_verdicts(cases);
}

}  // namespace
}  // namespace velmo
