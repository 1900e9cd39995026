// Every row of the runner, interpreter, standard-input, power, disk and publish tables, each shown by
// a command written out here with a spelling that uses the row's options: a row dropped from its
// table fails its line below.
#include <gtest/gtest.h>

#include "policy/policy.h"
#include "policy/policy_cases.h"
#include "policy/policy_internal.h"

namespace velmo {
namespace tables_test {

using V = PolicyVerdict;
using namespace policy_detail;
using policy_cases::Case;
using policy_cases::expect_cases;

constexpr std::string_view kInline = "会直接执行命令行里内嵌的一段脚本代码";
const V kDeletes = V::ask(kReasonDeleteFiles);
const V kPowersOff = V::deny(kReasonShutdown);

// wrappers(): the program a runner starts is judged through the runner's options and operands.
const Case kWrapperRows[] = {
    {"env -u HOME -C /tmp rm x", kDeletes},
    {"sudo -g wheel --chdir /tmp rm x", kDeletes},
    {"time -o t.log rm x", kDeletes},
    {"exec -a name rm x", kDeletes},
    {"nice --adjustment 5 rm x", kDeletes},
    {"nohup rm x", kDeletes},
    {"ls | xargs -d , -L 1 rm", kDeletes},
    {"start rm x", kDeletes},
    {"command -p rm x", kDeletes},
    {"builtin rm x", kDeletes},
    {"timeout --signal TERM --kill-after 2 5 rm x", kDeletes},
    {"stdbuf -i 0 -e L rm x", kDeletes},
    {"doas -u me rm x", kDeletes},
    {"setsid -w rm x", kDeletes},
    {"ionice --class 2 --classdata 7 rm x", kDeletes},
    {"flock --timeout 5 /tmp/l rm x", kDeletes},
    {"chroot --groups wheel /srv rm x", kDeletes},
    {"busybox rm x", kDeletes},
    {"taskset -c 0 rm x", kDeletes},
    {"strace -e trace=file -o log rm x", kDeletes},
    {"ltrace -e malloc rm x", kDeletes},
    {"valgrind --leak-check=full rm x", kDeletes},
    {"firejail --private rm x", kDeletes},
    {"runuser -g wheel -u me rm x", kDeletes},
    {"su -s /bin/sh -c 'rm x' me", kDeletes},
    {"script -E never -c 'rm x' out.log", kDeletes},
    {"sg staff -c 'rm x'", kDeletes},
    {"watch --interval 5 'rm x'", kDeletes},
    {"pkexec --user root rm x", kDeletes},
    {"fakeroot -s state rm x", kDeletes},
    {"xvfb-run -s '-screen 0 1024x768x24' rm x", kDeletes},
    {"unbuffer rm x", kDeletes},
    {"eatmydata rm x", kDeletes},
    {"torsocks rm x", kDeletes},
    {"proxychains -f p.conf rm x", kDeletes},
};

// more_runners().
const Case kMoreRunnerRows[] = {
    {"setpriv --ruid 0 rm x", kDeletes},
    {"unshare --map-user 0 -w /tmp rm x", kDeletes},
    {"nsenter --target 1 -S 0 rm x", kDeletes},
    {"chrt -d --sched-runtime 5 0 rm x", kDeletes},
    {"systemd-run --unit job --slice s rm x", kDeletes},
    {"numactl --physcpubind 0 rm x", kDeletes},
    {"cgexec -g memory:b rm x", kDeletes},
    {"prlimit -o RESOURCE --nofile=10 rm x", kDeletes},
    {"setarch x86_64 -R rm x", kDeletes},
    {"linux32 rm x", kDeletes},
    {"linux64 rm x", kDeletes},
    {"dbus-run-session --dbus-daemon d rm x", kDeletes},
    {"rlwrap -f words rm x", kDeletes},
    {"faketime -f '+2d' rm x", kDeletes},
    {"cpulimit --limit 50 rm x", kDeletes},
    {"ifne -n rm x", kDeletes},
    {"tsp -N 2 rm x", kDeletes},
    {"dtach -c /tmp/s rm x", kDeletes},
    {"toybox rm x", kDeletes},
    {"chpst -u me rm x", kDeletes},
    {"bwrap --ro-bind /usr /usr rm x", kDeletes},
    {"flatpak-spawn --host --directory /tmp rm x", kDeletes},
    {"catchsegv rm x", kDeletes},
    {"sudo-rs -u root rm x", kDeletes},
    {"ls | entr -r rm x", kDeletes},
    {"setuidgid me rm x", kDeletes},
    {"envuidgid me rm x", kDeletes},
    {"envdir ./env rm x", kDeletes},
    {"setlock -n /tmp/l rm x", kDeletes},
    {"softlimit -m 1000 rm x", kDeletes},
    {"systemd-inhibit --why build rm x", kDeletes},
    {"run0 --user me rm x", kDeletes},
    {"uvx --from pkg rm x", kDeletes},
    {"bunx -p pkg rm x", kDeletes},
    {"pnpx rm x", kDeletes},
    {"cross-env A=1 rm x", kDeletes},
    {"cross-env-shell A=1 'rm x'", kDeletes},
    {"dotenv -e .env rm x", kDeletes},
    {"env-cmd --file .env rm x", kDeletes},
    {"systemd-nspawn --machine box rm x", kDeletes},
    {"nodemon -x 'rm x'", kDeletes},
};

// exec_options().
const Case kExecOptionRows[] = {
    {"find . -okdir rm {} \\;", kDeletes},
};

TEST(PolicyTables, EveryRunnerRowRunsItsCommand) {
  expect_cases(kWrapperRows);
  expect_cases(kMoreRunnerRows);
  expect_cases(kExecOptionRows);
}

// nested_interpreters(): shell text is judged as the commands it runs, program code is asked.
const Case kInterpreterRows[] = {
    {"bash -xc 'rm x'", kDeletes},
    {"sh -e -c 'rm x'", kDeletes},
    {"zsh -fc 'rm x'", kDeletes},
    {"dash -c 'rm x'", kDeletes},
    {"ksh -c 'rm x'", kDeletes},
    {"mksh -c 'rm x'", kDeletes},
    {"ash -c 'rm x'", kDeletes},
    {"fish --command 'rm x'", kDeletes},
    {"csh -c 'rm x'", kDeletes},
    {"tcsh -c 'rm x'", kDeletes},
    {"cmd /k del x", kDeletes},
    {"powershell -command 'del x'", kDeletes},
    {"pwsh -c 'del x'", kDeletes},
    {"python -c 'print(1)'", V::ask(kInline)},
    {"python3 -Bc 'print(1)'", V::ask(kInline)},
    {"py -c 'print(1)'", V::ask(kInline)},
    {"python2 -c 'print 1'", V::ask(kInline)},
    {"pypy3 -c 'print(1)'", V::ask(kInline)},
    {"node --print 1", V::ask(kInline)},
    {"bun --eval 1", V::ask(kInline)},
    {"deno eval 1", V::ask(kInline)},
    {"perl -E 'say 1'", V::ask(kInline)},
    {"ruby -e 'puts 1'", V::ask(kInline)},
    {"php -r 'echo 1;'", V::ask(kInline)},
    {"lua -e 'print(1)'", V::ask(kInline)},
    {"Rscript -e 'print(1)'", V::ask(kInline)},
    {"osascript -e 'beep'", V::ask(kInline)},
};

TEST(PolicyTables, EveryInterpreterRowReadsItsInlineScript) { expect_cases(kInterpreterRows); }

// stdin_interpreters(): text piped into one is asked like a downloaded script.
const V kPiped = V::ask(kReasonDownloadExec);
const Case kStdinRows[] = {
    {"cat x | sh -s", kPiped},
    {"cat x | bash -s -- a", kPiped},
    {"cat x | zsh", kPiped},
    {"cat x | dash -e", kPiped},
    {"cat x | ksh", kPiped},
    {"cat x | mksh", kPiped},
    {"cat x | ash", kPiped},
    {"cat x | fish", kPiped},
    {"cat x | csh", kPiped},
    {"cat x | tcsh", kPiped},
    {"cat x | cmd", kPiped},
    {"cat x | python -", kPiped},
    {"cat x | python3 -u", kPiped},
    {"cat x | python2", kPiped},
    {"cat x | pypy3", kPiped},
    {"cat x | py", kPiped},
    {"cat x | node -", kPiped},
    {"cat x | bun", kPiped},
    {"cat x | perl -w", kPiped},
    {"cat x | ruby", kPiped},
    {"cat x | php", kPiped},
    {"cat x | lua -", kPiped},
    {"cat x | pwsh", kPiped},
    {"cat x | powershell", kPiped},
    {"cat x | busybox sh", kPiped},
};

TEST(PolicyTables, EveryStandardInputInterpreterRunsWhatIsPiped) { expect_cases(kStdinRows); }

// The units, sub-commands and session tools that power the machine off.
const Case kPowerRows[] = {
    {"systemctl start poweroff.target", kPowersOff},
    {"systemctl isolate reboot.target", kPowersOff},
    {"systemctl restart halt.target", kPowersOff},
    {"systemctl start kexec.target", kPowersOff},
    {"systemctl start ctrl-alt-del.target", kPowersOff},
    {"systemctl start soft-reboot.target", kPowersOff},
    {"systemctl start systemd-poweroff.service", kPowersOff},
    {"systemctl start systemd-reboot.service", kPowersOff},
    {"systemctl start systemd-halt.service", kPowersOff},
    {"systemctl start systemd-kexec.service", kPowersOff},
    {"systemctl start systemd-soft-reboot.service", kPowersOff},
    {"systemctl isolate rescue.target", kPowersOff},
    {"systemctl isolate emergency.target", kPowersOff},
    {"systemctl isolate runlevel0.target", kPowersOff},
    {"systemctl isolate runlevel1.target", kPowersOff},
    {"systemctl isolate runlevel6.target", kPowersOff},
    {"systemctl --job-mode replace-irreversibly rescue", kPowersOff},
    {"systemctl -M box emergency", kPowersOff},
    {"systemctl try-restart reboot.target", kPowersOff},
    {"systemctl reload-or-restart reboot.target", kPowersOff},
    {"systemctl try-reload-or-restart reboot.target", kPowersOff},
    {"systemctl set-default runlevel0.target", kPowersOff},
    {"systemctl enable --now poweroff.target", kPowersOff},
    {"systemctl reenable --now poweroff.target", kPowersOff},
    {"loginctl -H host poweroff", kPowersOff},
    {"loginctl reboot", kPowersOff},
    {"loginctl halt", kPowersOff},
    {"loginctl kexec", kPowersOff},
    {"loginctl terminate-user me", kPowersOff},
    {"loginctl --kill-whom all kill-user me", kPowersOff},
    {"gnome-session-quit --power-off", kPowersOff},
    {"cinnamon-session-quit --reboot", kPowersOff},
    {"mate-session-save --shutdown", kPowersOff},
    {"xfce4-session-logout --halt", kPowersOff},
    {"lxqt-leave --restart", kPowersOff},
    {"lxsession-logout --poweroff", kPowersOff},
    {"budgie-session-quit --reboot", kPowersOff},
    // The plain forms next to them.
    {"systemctl status poweroff.target", V::allow()},
    {"systemctl enable poweroff.target", V::allow()},
    {"loginctl list-sessions", V::allow()},
    {"gnome-session-quit --logout", V::allow()},
};

TEST(PolicyTables, EveryPowerRowPowersOff) { expect_cases(kPowerRows); }

// The device names of disks and partitions: writing one wipes the disk.
const V kWipes = V::deny(kReasonWipeDisk);
const Case kDiskRows[] = {
    {"tee /dev/sdb < img", kWipes},
    {"tee /dev/hda < img", kWipes},
    {"tee /dev/vdb < img", kWipes},
    {"tee /dev/xvda < img", kWipes},
    {"tee /dev/nvme0n1 < img", kWipes},
    {"tee /dev/mmcblk0 < img", kWipes},
    {"tee /dev/md0 < img", kWipes},
    {"tee /dev/dm-0 < img", kWipes},
    {"tee /dev/loop0 < img", kWipes},
    {"tee /dev/mapper/root < img", kWipes},
    {"tee /dev/disk/by-id/x < img", kWipes},
    {"tee /dev/nbd0 < img", kWipes},
    {"tee /dev/sr0 < img", kWipes},
    {"tee /dev/zram0 < img", kWipes},
    {"tee /dev/rbd0 < img", kWipes},
    {"tee /dev/bcache0 < img", kWipes},
    {"tee /dev/mtdblock0 < img", kWipes},
    {"tee /dev/root < img", kWipes},
    {"tee /dev/null < img", V::allow()},
};

TEST(PolicyTables, EveryDiskRowNamesADisk) { expect_cases(kDiskRows); }

// Publishing commands, reached past the options before their sub-command.
const V kPublishes = V::ask(kReasonPublish);
const Case kPublishRows[] = {
    {"pnpm --filter app publish", kPublishes},
    {"yarn --cwd app publish", kPublishes},
    {"yarn --cwd app npm publish", kPublishes},
    {"bun --cwd app publish", kPublishes},
    {"twine upload dist/*", kPublishes},
    {"poetry -C app publish", kPublishes},
    {"uv --project app publish", kPublishes},
    {"gem push x.gem", kPublishes},
    {"cargo -Z unstable publish", kPublishes},
    {"dotnet nuget push a.nupkg", kPublishes},
    {"docker --context prod push me/app", kPublishes},
    {"docker -H h image push me/app", kPublishes},
    {"podman --url u push me/app", kPublishes},
    {"podman --url u pull me/app", V::allow()},
};

TEST(PolicyTables, EveryPublishRowPublishes) { expect_cases(kPublishRows); }

}  // namespace tables_test
}  // namespace velmo
