// The command policy's tables: each row carries example commands that the tests run against the
// whole policy.
#include "policy/policy_internal.h"

namespace velmo {

using namespace policy_detail;

namespace {

// A row gives an id, the reason shown, commands the rule has to catch and near misses it has to
// leave alone; it holds no pattern, so adding a row does not by itself say what to match. A near
// miss is not necessarily allowed: `rm -rf /tmp/x` is one for wipe_root_or_home and also an
// example of the `rm` row in kAskPrograms. Quoting matters in both directions: `echo 'rm -rf /'`
// only prints the text, while the same line piped into `sh` runs it and must be caught. Two rows
// share kReasonWipeRoot, so the reason does not identify a row.
constexpr WholeTextRule kWholeTextRules[] = {
    {"fork_bomb",
     kReasonForkBomb,
     {":(){ :|:& };:", "bash -c ':(){ :|:& };:'", "f(){ f|f& };f", ": () { : | : & } ; :",
      "bomb() { bomb | bomb & }; bomb", "function f { f|f & }; f", "g(){ g&g; };g", "h(){ h & }; h"},
     {"echo ok", ": ( ) {", "f(){ echo hi; }; f", "g(){ ls | grep x & }; g", "f(){ f; }"}},
    {"wipe_root_or_home",
     kReasonWipeRoot,
     {"rm -rf /", "rm -rf /*", "ls; rm -rf ~", "echo 'rm -rf /' | sh", "sudo rm -fr $HOME", "rm -rf ~ ",
      "rm -rf \"$HOME\"", "rm -r -f ${HOME}", "rm --recursive --force -- /.", "timeout 5 rm -Rf ~/"},
     {"rm -rf /tmp/x", "rm -rf ~/projects/x", "xrm -rf /", "rm -rf $home/build", "rm -f ~/x", "echo 'rm -rf /'"}},
    {"wipe_drive_root",
     kReasonWipeRoot,
     {"del /f /s /q c:\\", "Remove-Item -Recurse -Force D:\\", "del /s /q c:\\*", "remove-item -r -force c:\\\""},
     {"del /f /s /q c:\\temp", "del /q c:\\"}},
    {"format_drive", kReasonFormatDrive, {"format c:", "format d: /q", "FORMAT C:"}, {"format c:x", "echo reformat c:"}},
    {"raw_disk_write",
     kReasonWipeDisk,
     {"dd if=/dev/zero of=/dev/sda", "dd if=x of=\\\\.\\PhysicalDrive0", "dd if=/dev/zero of=/dev/nvme0n1"},
     {"dd if=a of=b.img"}},
    {"taskkill_by_name", kReasonTaskkillByName, {"taskkill /im node.exe /f", "taskkill /f /IM"}, {"taskkill /pid 42"}},
    {"reg_delete_machine",
     kReasonRegDeleteMachine,
     {"reg delete HKLM\\Software\\X /f", "reg delete hkklm\\x"},
     {"reg delete hkcu\\x"}},
};

// Rule 2: every occurrence at a word start; rule 3: only the first one.
constexpr std::string_view kWipeRootPatterns[] = {"rm -rf /", "rm -fr /", "rm -rf ~", "rm -fr ~", "rm -rf $home", "rm -fr $home"};
// Patterns are in lower case with single spaces, while wipe_drive_root must catch `Remove-Item
// -Recurse -Force D:\`, so the text has to be case-folded before it is compared. A matching prefix
// is not enough: `del /f /s /q c:\temp` begins with the whole first pattern yet is a near miss,
// whereas a `*` or a closing quote after the backslash still counts. Switches and drive letter are
// part of each pattern, so `del /q c:\`, which lacks `/s`, matches none of them. Each doubled
// backslash is a single one in the stored text.
constexpr std::string_view kWipeDrivePatterns[] = {
    "del /f /s /q c:\\", "del /f /s /q d:\\", "del /s /q c:\\", "del /s /q d:\\",
    "remove-item -recurse -force c:\\", "remove-item -recurse -force d:\\", "remove-item -r -force c:\\",
    "remove-item -r -force d:\\",
};

// Runners of this platform. Options that take no value need no entry.
constexpr WrapperRule kWrappers[] = {
    {"env", "uCP", {"--unset", "--chdir"}, {"-S", "--split-string"}, 0,
     {"env A=1 rm x", "env -i -u PATH rm x", "env -C /tmp rm x", "env -S 'rm x'", "env -S'rm x'", "env -iS 'rm x'",
      "env - rm x"}},
    {"sudo", "ugCDhprtTUR", {"--user", "--group", "--chdir", "--prompt", "--host", "--role", "--type", "--close-from", "--other-user", "--chroot"},
     {}, 0, {"sudo rm x", "sudo -u root rm x", "sudo -E -- rm x", "sudo --user=root rm x", "sudo -iu root rm x", "sudo -uroot rm x"}},
    {"time", "fo", {"--format", "--output"}, {}, 0, {"time rm x", "time -p rm x", "time -f %e rm x"}},
    {"exec", "a", {}, {}, 0, {"exec rm x", "exec -a name rm x", "exec -c rm x"}},
    {"nice", "n", {"--adjustment"}, {}, 0, {"nice rm x", "nice -n 10 rm x", "nice -5 rm x", "nice -n10 rm x"}},
    {"nohup", "", {}, {}, 0, {"nohup rm x"}},
    {"xargs", "adEILnPs", {"--arg-file", "--delimiter", "--max-lines", "--max-args", "--max-procs", "--max-chars", "--process-slot-var", "--eof"},
     {}, 0, {"ls | xargs rm", "find . -print0 | xargs -0 -n 1 rm", "xargs -I {} rm {}", "xargs -P 4 -- rm", "xargs -0n1 rm"}},
    {"start", "", {}, {}, 0, {"start rm x"}},
    {"command", "", {}, {}, 0, {"command rm x", "command -p rm x"}},
    {"builtin", "", {}, {}, 0, {"builtin rm x"}},
    {"timeout", "sk", {"--signal", "--kill-after"}, {}, 1,
     {"timeout 5 rm x", "timeout -s KILL -k 1 5s rm x", "timeout --preserve-status 5 rm x", "timeout -sKILL 5 rm x"}},
    {"stdbuf", "ioe", {"--input", "--output", "--error"}, {}, 0, {"stdbuf -o L rm x", "stdbuf -oL rm x"}},
    {"doas", "uC", {}, {}, 0, {"doas rm x", "doas -u root rm x"}},
    {"setsid", "", {}, {}, 0, {"setsid rm x", "setsid -f -w rm x"}},
    {"ionice", "cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"}, {}, 0, {"ionice -c 3 rm x", "ionice -c2 -n7 rm x"}},
    {"flock", "wE", {"--timeout", "--conflict-exit-code"}, {"-c", "--command"}, 1,
     {"flock /tmp/l rm x", "flock -w 5 /tmp/l rm x", "flock /tmp/l -c 'rm x'", "flock -x /tmp/l --command 'rm x'"}},
    {"chroot", "", {"--userspec", "--groups"}, {}, 1, {"chroot / rm x", "chroot --userspec 0:0 /srv rm x"}},
    {"busybox", "", {}, {}, 0, {"busybox rm x", "busybox sh -c 'rm x'"}},
    {"taskset", "", {}, {}, 1, {"taskset 0x1 rm x", "taskset -c 0,1 rm x"}},
    {"strace", "abeEIOopPsSuUX", {}, {}, 0, {"strace -f -o log rm x", "strace -e trace=file rm x"}},
    {"ltrace", "aeEFnopsuwx", {}, {}, 0, {"ltrace -o log rm x"}},
    {"valgrind", "", {}, {}, 0, {"valgrind --tool=memcheck rm x"}},
    {"firejail", "", {}, {}, 0, {"firejail --noprofile rm x"}},
    {"runuser", "ugGsw", {"--user", "--group", "--supp-group", "--shell", "--whitelist-environment"}, {"-c", "--command", "--session-command"}, 0,
     {"runuser -u me -- rm x", "runuser -l me -c 'rm x'"}, true, false, true},
    {"su", "gGsw", {"--group", "--supp-group", "--shell", "--whitelist-environment"}, {"-c", "--command", "--session-command"}, 0,
     {"su -c 'rm x'", "su - root -c 'rm x'", "su root --command='rm x'"}, false, false, true},
    {"script", "EIOBTm", {"--echo", "--log-in", "--log-out", "--log-io", "--log-timing", "--logging-format"}, {"-c", "--command"}, 0,
     {"script -qc 'rm x'", "script -q -c 'rm x' /dev/null", "script out.log -c 'rm x'"}, false, false, true},
    {"sg", "", {}, {"-c"}, 1, {"sg staff 'rm x'", "sg staff -c 'rm x'"}, true, true, true},
    {"watch", "nq", {"--interval", "--equexit"}, {}, 0, {"watch rm x", "watch -n 5 'rm x'"}, true, true, false},
    {"pkexec", "", {"--user"}, {}, 0, {"pkexec rm x", "pkexec --user root rm x"}},
    {"fakeroot", "sil", {"--lib", "--faked"}, {}, 0, {"fakeroot rm x", "fakeroot -- rm x"}},
    {"xvfb-run", "nsfepw", {"--server-num", "--server-args", "--auth-file", "--error-file", "--xauth-protocol", "--wait"}, {}, 0,
     {"xvfb-run -a rm x"}},
    {"unbuffer", "", {}, {}, 0, {"unbuffer rm x"}},
    {"eatmydata", "", {}, {}, 0, {"eatmydata rm x"}},
    {"torsocks", "", {}, {}, 0, {"torsocks rm x"}},
    {"proxychains", "f", {}, {}, 0, {"proxychains -q rm x"}},
};

// The first list holds options that start an embedded command, the second the words that end it.
// In `find . -name v -exec rm {} +` the command is `rm {}`, and what stands before `-exec` belongs
// to find. The terminator is listed bare, with its backslash and as a backslash alone, so that a
// semicolon kept or cut off by word splitting still ends the command. One find can carry several
// commands: in `find . -exec ls {} \; -exec rm {} +` a search that stopped at the first terminator
// would see only the harmless `ls`.
constexpr ExecOptionRule kExecOptions[] = {
    {"find", {"-exec", "-execdir", "-ok", "-okdir"}, {";", "\\;", "+", "\\"},
     {"find . -name v -exec rm {} +", "find . -execdir rm {} \\;", "find . -ok rm {} ';'", "find . -exec ls {} \\; -exec rm {} +"}},
};

// Options before the git subcommand that take the next word as their value. Both words must be
// skipped to find the subcommand: `git -C . push` is a push, but in `git -C push pull` the word
// `push` is a directory and the subcommand is `pull`. Only options with a value belong here. If
// `--no-pager` were added, `git -c core.x=1 --no-pager push` would lose `push` as that option's
// value and no longer match its row in kAskSubcommands.
constexpr std::string_view kGitGlobalArgOptions[] = {"-C", "-c", "--git-dir", "--work-tree", "--namespace",
                                                     "--config-env", "--super-prefix", "--attr-source"};

// The program name alone decides, whatever the arguments: `bcdedit /enum` is refused just like
// `bcdedit /set`, and a bare `diskpart` is enough. Names are stored in lower case without
// directory or suffix, and the examples need the typed name reduced to that form:
// `C:\Windows\System32\shutdown.exe` and `shutdown.com` become `shutdown`, and `mkfs.ext4` becomes
// `mkfs`. Quotes and escapes have to be resolved first, since `$'\x73hutdown'` spells `shutdown`
// through the code for `s`. As an argument the name does not count, so `echo mkfs` is a near miss.
constexpr ProgramRule kDenyPrograms[] = {
    {"mkfs", kReasonFormatDisk, {"mkfs.ext4 /dev/sdb1", "sudo mkfs -t ext4 /dev/sdb", "m\\kfs.ext4 /dev/sdb1"}, {"echo mkfs"}},
    {"mke2fs", kReasonFormatDisk, {"mke2fs -t ext4 /dev/sdb1"}, {}},
    {"mkswap", kReasonFormatDisk, {"mkswap /dev/sdb2"}, {}},
    {"mkdosfs", kReasonFormatDisk, {"mkdosfs /dev/sdc1"}, {}},
    {"mkntfs", kReasonFormatDisk, {"mkntfs -f /dev/sdc1"}, {}},
    {"diskpart", kReasonPartition, {"diskpart", "diskpart /s script.txt"}, {"echo diskpart"}},
    {"parted", kReasonPartition, {"parted /dev/sda mklabel gpt", "sudo parted -s /dev/sdb rm 1"}, {}},
    {"fdisk", kReasonPartition, {"fdisk /dev/sda"}, {}},
    {"sfdisk", kReasonPartition, {"sfdisk /dev/sda < layout"}, {}},
    {"gdisk", kReasonPartition, {"gdisk /dev/sda"}, {}},
    {"sgdisk", kReasonPartition, {"sgdisk --zap-all /dev/sda"}, {}},
    {"cfdisk", kReasonPartition, {"cfdisk /dev/sda"}, {}},
    {"wipefs", kReasonWipeDisk, {"wipefs -a /dev/sda", "w'ipe'fs -a /dev/sdb"}, {}},
    {"blkdiscard", kReasonWipeDisk, {"blkdiscard /dev/nvme0n1"}, {}},
    {"sg_format", kReasonFormatDisk, {"sg_format --format /dev/sg1"}, {}},
    {"sg_sanitize", kReasonWipeDisk, {"sg_sanitize --block /dev/sg1"}, {}},
    {"nwipe", kReasonWipeDisk, {"nwipe --autonuke /dev/sdb"}, {}},
    {"pvremove", kReasonDestroyVolume, {"pvremove -ff /dev/sdb1"}, {}},
    {"vgremove", kReasonDestroyVolume, {"vgremove -f data"}, {}},
    {"lvremove", kReasonDestroyVolume, {"lvremove -y data/home", "sudo lvremove /dev/data/home"}, {}},
    {"bcdedit", "会改动系统引导配置", {"bcdedit /set safeboot minimal", "bcdedit.exe /enum"}, {}},
    {"bootrec", "会改动系统引导记录", {"bootrec /fixmbr"}, {}},
    {"shutdown",
     kReasonShutdown,
     {"shutdown /s /t 0", "C:\\Windows\\System32\\shutdown.exe /s", "shutdown.com", "nohup shutdown -h now",
      "shut\\down -h now", "$'\\x73hutdown' now", "setsid shutdown -r now"},
     {"echo shutdown"}},
    {"poweroff", kReasonShutdown, {"poweroff", "sudo poweroff -f"}, {}},
    {"reboot", kReasonShutdown, {"reboot", "systemd-run reboot"}, {}},
    {"halt", kReasonShutdown, {"halt -p"}, {}},
    {"killall5", kReasonShutdown, {"killall5 -9"}, {}},
    {"openrc-shutdown", kReasonShutdown, {"openrc-shutdown -p now", "openrc-shutdown --reboot now"}, {}},
    {"s6-linux-init-shutdown", kReasonShutdown, {"s6-linux-init-shutdown -h now", "s6-linux-init-shutdown -r -t 5 now"}, {}},
    {"s6-linux-init-hpr", kReasonShutdown, {"s6-linux-init-hpr -p -f"}, {}},
    {"stop-computer", "会关机", {"Stop-Computer -Force"}, {}},
    {"restart-computer", "会重启", {"Restart-Computer"}, {}},
    {"vssadmin", "会改动卷影副本（系统还原点 / 备份）", {"vssadmin delete shadows /all"}, {}},
};

// Program and subcommand must both match as whole words: `net user` is refused, but `net use` is
// not, although it is a prefix. Options in front of the subcommand are passed over, as in
// `systemctl --force reboot`, while later operands do not count, so `systemctl status
// reboot.service` stays a status query. Each init level needs its own row because one row holds
// one subcommand. The lvm rows repeat names from kDenyPrograms because in `lvm lvremove` the
// program is `lvm`, which the plain `lvremove` row cannot match.
constexpr SubcommandRule kDenySubcommands[] = {
    {"net", "user", "会改动系统账户", {"net user bob /add", "NET USER"}, {"net view", "net use z: \\\\srv\\share"}},
    {"net", "localgroup", "会改动用户组", {"net localgroup administrators bob /add"}, {"net start"}},
    {"init", "0", kReasonShutdown, {"init 0", "sudo init 0"}, {"init --version"}},
    {"init", "6", kReasonShutdown, {"init 6"}, {}},
    {"telinit", "0", kReasonShutdown, {"telinit 0"}, {}},
    {"telinit", "6", kReasonShutdown, {"telinit 6"}, {}},
    {"init", "1", kReasonShutdown, {"init 1"}, {}},
    {"telinit", "1", kReasonShutdown, {"telinit 1"}, {}},
    {"init", "s", kReasonShutdown, {"init s"}, {}},
    {"telinit", "s", kReasonShutdown, {"telinit s"}, {}},
    {"systemctl", "poweroff", kReasonShutdown, {"systemctl poweroff", "systemctl -i poweroff"}, {"systemctl status"}},
    {"systemctl", "reboot", kReasonShutdown, {"systemctl reboot", "systemctl --force reboot"}, {"systemctl status reboot.service"}},
    {"systemctl", "halt", kReasonShutdown, {"systemctl halt"}, {}},
    {"systemctl", "kexec", kReasonShutdown, {"systemctl kexec"}, {}},
    {"systemctl", "soft-reboot", kReasonShutdown, {"systemctl soft-reboot"}, {}},
    {"lvm", "lvremove", kReasonDestroyVolume, {"lvm lvremove -y data/home"}, {"lvm lvs"}},
    {"lvm", "vgremove", kReasonDestroyVolume, {"lvm vgremove data"}, {}},
    {"lvm", "pvremove", kReasonDestroyVolume, {"lvm pvremove /dev/sdb1"}, {}},
    {"runit-init", "0", kReasonShutdown, {"runit-init 0"}, {}},
    {"runit-init", "6", kReasonShutdown, {"runit-init 6"}, {}},
};

// These programs need the user's consent instead of being refused. A near miss here can be a
// command with a stricter verdict: `format c:`, `dd if=/dev/zero of=/dev/sda` and `taskkill /im
// node.exe` are all covered by kWholeTextRules, which has to win over the broader row here. So
// `format c:x` asks while `format c:` is refused. The `rm` examples also check that wrappers,
// leading assignments and quoting are removed before the name is compared; `$'\x72m'` is `rm`.
// Aliases such as `rd` and `iex` have rows of their own, since a row holds one name.
constexpr ProgramRule kAskPrograms[] = {
    {"rm", kReasonDeleteFiles, {"rm x", "sudo rm x", "env A=1 rm x", "FOO=1 rm x", "rm -rf /tmp/x", "r\\m x", "'rm' x", "\"r\"m x", "$'\\x72m' x", "$\"rm\" x"},
     {"rmx a", "echo rm x"}},
    {"del", kReasonDeleteFiles, {"del x.txt", "cmd /c del x"}, {"delta x"}},
    {"erase", kReasonDeleteFiles, {"erase a.txt"}, {}},
    {"trash", kReasonDeleteFiles, {"trash a.txt"}, {}},
    {"rmdir", kReasonDeleteDirs, {"rmdir /s /q build"}, {}},
    {"rd", kReasonDeleteDirs, {"rd /s /q build"}, {}},
    {"shred", kReasonShredFiles, {"shred -u secret.txt"}, {}},
    {"format", "会格式化磁盘", {"format c:x", "format e:"}, {"format c:"}},
    {"dd", "会按块覆写数据，写错盘就毁了", {"dd if=a of=b.img", "dd if=/dev/sda of=disk.img"}, {"dd if=/dev/zero of=/dev/sda"}},
    {"taskkill", "会强制结束进程", {"taskkill /pid 42"}, {"taskkill /im node.exe"}},
    {"schtasks", "会改动计划任务", {"schtasks /create /tn x /tr y"}, {}},
    {"takeown", "会夺取文件所有权", {"takeown /f x"}, {}},
    {"icacls", kReasonFileRights, {"icacls x /grant everyone:f"}, {}},
    {"cacls", kReasonFileRights, {"cacls x"}, {}},
    {"chmod", kReasonFileRights, {"chmod +x run.sh"}, {"chmodx a"}},
    {"attrib", "会改动文件属性", {"attrib +h x"}, {}},
    {"chown", "会改动文件所有者", {"chown root x"}, {}},
    {"mklink", "会创建符号链接", {"mklink /d a b"}, {}},
    {"iex", kReasonDynamicPs, {"iex $s"}, {}},
    {"invoke-expression", kReasonDynamicPs, {"Invoke-Expression $code"}, {}},
};

// The subcommand alone triggers the question, so harmless variants ask too: `git -C . clean -n`
// and `cargo publish --dry-run` are both expected hits. A subcommand that is risky only with
// certain options belongs in kAskFlags instead. `reg delete hklm\x` is a near miss because
// reg_delete_machine already refuses it, which leaves this row the other registry roots such as
// `hkcu`.
constexpr SubcommandRule kAskSubcommands[] = {
    {"reg", "add", "会改注册表", {"reg add HKCU\\x /v y"}, {"reg query hkcu\\x"}},
    {"reg", "delete", "会删除注册表项", {"reg delete hkcu\\x"}, {"reg delete hklm\\x"}},
    {"reg", "import", "会导入注册表项", {"reg import a.reg"}, {}},
    {"sc", "delete", "会删除系统服务", {"sc delete svc"}, {"sc query svc"}},
    {"sc", "config", "会改动系统服务配置", {"sc config svc start= disabled"}, {}},
    {"sc", "stop", "会停掉系统服务", {"sc stop svc"}, {}},
    {"git", "push", kReasonPush,
     {"git push", "git push --force", "git push -f origin main", "git -C . push --force origin main",
      "git --git-dir=.git --work-tree . push", "git -c core.x=1 --no-pager push"},
     {"git pull", "git -C push pull"}},
    {"git", "clean", "会删掉未跟踪的文件", {"git clean -fdx", "git -C . clean -n"}, {}},
    {"git", "stash", "会改动暂存区", {"git stash", "git stash drop"}, {}},
    {"npm", "publish", kReasonPublish, {"npm publish"}, {"npm install"}},
    {"cargo", "publish", kReasonPublish, {"cargo publish --dry-run"}, {"cargo build"}},
    {"pip", "uninstall", "会卸载 Python 包", {"pip uninstall -y requests"}, {"pip install requests"}},
};

// An empty subcommand means the flags belong to the program itself, as for find and powershell. An
// empty flag list matches every use of the subcommand unless a flag from the last list exempts it:
// `git restore a.txt` asks, `git restore --staged a.txt` does not. The separate `--worktree` row
// is needed because `git restore --staged --worktree a.txt` would otherwise be exempt. Long flags
// ignore case (`--HARD`), but `-s` and `-S` must stay distinct: folding them would let `git
// restore -s HEAD a` pass as staged. `--har` and `--ha` are abbreviations git accepts for
// `--hard`.
constexpr FlagRule kAskFlags[] = {
    {"git", "reset", {"--hard", "--har", "--ha"}, kReasonDiscardAll,
     {"git reset --hard", "git reset --HARD HEAD~1", "git -C . reset --hard", "git -c a.b=c --no-pager reset --har"},
     {"git reset --soft HEAD~1", "git reset HEAD a.txt"}},
    {"git", "reset", {"--keep", "--merge"}, kReasonDiscardAll, {"git reset --keep HEAD~1", "git reset --merge"}, {"git reset HEAD~1"}},
    {"git", "checkout", {"--", ".", "./", ":/"}, kReasonDiscardFile,
     {"git checkout -- a.txt", "git checkout .", "git -C sub checkout -- .", "git checkout HEAD -- a.txt"},
     {"git checkout main", "git -C . checkout main"}},
    {"git", "checkout", {"-f", "--force"}, kReasonDiscardFile, {"git checkout -f", "git checkout -f main", "git checkout --force main"}, {"git checkout -b x"}},
    {"git", "switch", {"-f", "--force", "--discard-changes"}, kReasonDiscardFile, {"git switch -f main", "git switch --discard-changes main"}, {"git switch main", "git switch -c x"}},
    {"git", "rm", {"-r", "-rf", "-fr"}, kReasonDeleteFiles, {"git rm -r src", "git rm -rf build"}, {"git rm a.txt"}},
    {"git", "restore", {"--source"}, kReasonDiscardFile, {"git restore --source HEAD~1 a.txt"}, {}},
    {"git", "restore", {"--worktree", "-W"}, kReasonDiscardFile, {"git restore --staged --worktree a.txt", "git restore -S -W ."}, {}},
    {"git", "restore", {}, kReasonDiscardFile, {"git restore a.txt", "git restore .", "git -C x restore -s HEAD a"},
     {"git restore --staged a.txt", "git restore -S ."}, {"--staged", "-S"}},
    {"git", "branch", {"-d", "-D", "--delete"}, "会删除分支", {"git branch -D x", "git branch --delete x"}, {"git branch x"}},
    {"git", "tag", {"-d", "--delete"}, "会删除标签", {"git tag -d v1"}, {"git tag v1"}},
    {"git", "remote", {"remove", "rm"}, "会删掉远端配置", {"git remote remove origin", "git remote rm origin"}, {"git remote add origin u"}},
    {"find", "", {"-delete"}, "会删掉匹配到的文件", {"find . -name '*.tmp' -delete", "find -DELETE"}, {"find . -name x"}},
    {"powershell", "", {"-enc", "-ec", "-encodedcommand"}, kReasonEncodedPs, {"powershell -enc ZQBjAGgAbwA=", "powershell.exe -EncodedCommand abc"}, {"powershell -File a.ps1"}},
    {"pwsh", "", {"-enc", "-ec", "-encodedcommand"}, kReasonEncodedPs, {"pwsh -ec abc"}, {"pwsh -File a.ps1"}},
};

// The code handed to an interpreter is judged in its own right, and the verdict column is what the
// row's hits must yield: `sh -c 'rm x'` asks because `rm` does. One verdict covers all hits of a
// row, so examples with different outcomes cannot share it. Finding the code means passing `--`,
// joined letters (`bash -lc`) and options with values (`bash -o pipefail -c`); `bash -c` without
// code is a near miss. Versioned names such as `python3.11` count as their interpreter. The
// trailing booleans are positional, so a row setting the second must also write the first, as deno
// does.
constexpr NestedInterpreterRule kNestedInterpreters[] = {
    {"bash", {"-c"}, {"bash -c 'shutdown /s'", "bash -C \"shutdown -h now\"", "bash -lc 'shutdown'", "bash -c -- 'shutdown'", "bash -o pipefail -c 'shutdown'"},
     V::deny(kReasonShutdown), {"bash build.sh", "bash -c", "bash -lx build.sh", "bash -c -- 'ls'"}},
    {"sh", {"-c"}, {"sh -c 'rm x'", "sh -ec 'rm x'", "sh -xc 'rm x'", "sh -c -e 'rm x'"}, V::ask(kReasonDeleteFiles), {"sh -c 'ls'", "sh -e run.sh"}},
    {"zsh", {"-c"}, {"zsh -c 'git push'"}, V::ask(kReasonPush), {"zsh -c 'git pull'"}},
    {"dash", {"-c"}, {"dash -c 'chmod +x a'"}, V::ask(kReasonFileRights), {}},
    {"ksh", {"-c"}, {"ksh -c 'rm x'"}, V::ask(kReasonDeleteFiles), {}},
    {"mksh", {"-c"}, {"mksh -c 'rm x'"}, V::ask(kReasonDeleteFiles), {}},
    {"ash", {"-c"}, {"ash -c 'rm x'"}, V::ask(kReasonDeleteFiles), {}},
    {"fish", {"-c", "--command"}, {"fish -c 'rm x'", "fish --command 'rm x'"}, V::ask(kReasonDeleteFiles), {"fish -c 'ls'"}},
    {"csh", {"-c"}, {"csh -c 'rm x'"}, V::ask(kReasonDeleteFiles), {}},
    {"tcsh", {"-c"}, {"tcsh -c 'rm x'"}, V::ask(kReasonDeleteFiles), {}},
    {"cmd", {"/c", "/k"}, {"cmd /c del x", "cmd /K erase y"}, V::ask(kReasonDeleteFiles), {"cmd /c dir"}, false},
    {"powershell", {"-command", "-c"}, {"powershell -Command \"Stop-Computer\"", "powershell -c stop-computer"}, V::deny("会关机"), {}, false},
    {"pwsh", {"-command", "-c"}, {"pwsh -c Restart-Computer"}, V::deny("会重启"), {}, false},
    {"python", {"-c"}, {"python -c 'shutdown /s'", "python -Bc 'shutdown /s'", "python -c \"import os; os.system('shutdown -h now')\""},
     V::deny(kReasonShutdown), {"python -c 'print(1)'"}, true, true},
    {"python3", {"-c"}, {"python3 -c 'shutdown /s'"},
     V::deny(kReasonShutdown), {"python3 -c 'import sys; print(sys.version)'"}, true, true},
    {"py", {"-c"}, {"py -c 'shutdown /s'"}, V::deny(kReasonShutdown), {}, true, true},
    {"python2", {"-c"}, {"python2 -c 'rm x'", "python3.11 -c 'rm x'", "/usr/bin/python3.12 -c 'rm x'"}, V::ask(kReasonDeleteFiles),
     {"python3.11 -c 'print(1)'"}, true, true},
    {"pypy3", {"-c"}, {"pypy3 -c 'rm x'"}, V::ask(kReasonDeleteFiles), {}, true, true},
    {"node", {"-e", "--eval", "-p", "--print"}, {"node -e 'rm x'", "node --eval 'rm x'", "node -p 'rm x'", "nodejs -e 'rm x'"}, V::ask(kReasonDeleteFiles),
     {"node -e 'console.log(1)'"}, true, true},
    {"bun", {"-e", "--eval"}, {"bun -e 'rm x'"}, V::ask(kReasonDeleteFiles), {"bun -e '1'"}, true, true},
    {"deno", {"eval"}, {"deno eval 'rm x'"}, V::ask(kReasonDeleteFiles), {"deno eval '1'"}, false, true},
    {"perl", {"-e", "-E"}, {"perl -e 'rm x'", "perl -ne 'rm x'", "perl5.36 -e 'rm x'"}, V::ask(kReasonDeleteFiles), {"perl -pe 's/a/b/' f"}, true, true},
    {"ruby", {"-e"}, {"ruby -e 'rm x'"}, V::ask(kReasonDeleteFiles), {"ruby -e 'puts 1'"}, true, true},
    {"php", {"-r"}, {"php -r 'rm x'"}, V::ask(kReasonDeleteFiles), {"php -r 'echo 1;'"}, true, true},
    {"lua", {"-e"}, {"lua -e 'rm x'"}, V::ask(kReasonDeleteFiles), {}, true, true},
    {"rscript", {"-e"}, {"Rscript -e 'rm x'"}, V::ask(kReasonDeleteFiles), {}, true, true},
    {"osascript", {"-e"}, {"osascript -e 'rm x'"}, V::ask(kReasonDeleteFiles), {}, true, true},
};

// Unlike the deny and ask tables, each row carries its own verdict. Context decides many of these:
// `cd ~ && rm -rf *` is refused but `cd ~/p && rm -rf *` is not, so the directory must carry over
// between commands. Position matters too: in `kill -9 -1` the `-1` is the target, in `kill -1
// 1234` it is the signal, and `mv ~ /tmp/old` moves the home directory while `mv a ~` moves into
// it. For too_deep, four `eval` before `ls` are still read and the fifth asks. The id
// wipe_root_or_home also occurs in kWholeTextRules, so ids are unique only within a table.
constexpr CommandRule kCommandRules[] = {
    {"wipe_root_or_home",
     V::deny(kReasonWipeRoot),
     {"rm -rf ~{,}", "rm -rf \"${HOME:?}\"", "rm -r ~/..", "cd ~ && rm -rf *", "find ~ -delete", "ls ~ | xargs rm -rf",
      "mv ~ /tmp/old", "find / -exec rm -rf {} +", "rsync -a --delete empty/ ~/", "cd; rm -rf .[!.]* *"},
     {"rm -rf ~/x/..x", "find ~ -name '*.pyc' -delete", "mv a ~", "cd ~/p && rm -rf *", "ls ~ | xargs echo", "rm -rf \"$HOME/build\"",
      "rm ~/*"}},
    {"wipe_root_or_home_respelled",
     V::deny(kReasonWipeRoot),
     {"r\\m -rf ~", "$'\\x72m' -rf ~", "'r'\"m\" -r -f /", "eval rm -rf \"~\"", "x=rm; $x -rf \"$HOME\"", "$RM -rf /",
      "bash <<< 'rm -rf ~'", "python3 -c \"import shutil; shutil.rmtree('/')\"", "awk 'BEGIN{system(\"rm -rf \" ENVIRON[\"HOME\"])}'"},
     {"r\\m -rf ~/x"}},
    {"refused_by_a_built_name",
     V::deny(kReasonShutdown),
     {"$(echo shutdown) now", "${X:-reboot}", "`printf poweroff`", "\"$(which systemctl)\" kexec"},
     {"$(echo ls) now"}},
    {"block_device",
     V::deny(kReasonWipeDisk),
     {"dd if=/dev/zero of=/dev/vda", "dd of=/dev/mmcblk0 if=x", "cat img > /dev/sdb", "shred /dev/nvme0n1",
      "dd if=x of=/dev/mapper/root bs=4M", "sudo tee /dev/sdc < img"},
     {"dd if=/dev/sda of=disk.img", "echo x > /dev/null", "cat x > /dev/stderr", "shred secret.txt"}},
    {"power_off",
     V::deny(kReasonShutdown),
     {"kill -9 -1", "kill -KILL -1", "kill -s KILL -1", "kill -- -1", "systemctl start reboot.target",
      "systemctl isolate poweroff.target", "echo b > /proc/sysrq-trigger"},
     {"kill -9 1234", "kill -1 1234", "kill %1", "systemctl restart nginx"}},
    {"git_runs_program",
     V::ask(kReasonGitRunsProgram),
     {"git -c alias.p=push p -f origin main", "git -c core.editor='rm -rf x' commit", "git -c alias.x='!rm x' x",
      "git config core.pager 'less -R'", "git config --global core.sshCommand 'ssh -i k'", "git -c diff.external=x diff",
      "git -c core.fsmonitor=x status", "GIT_SSH_COMMAND='ssh -i k' git fetch", "git --config-env=core.editor=ED commit",
      "git -ccore.pager=x log"},
     {"git -c user.name=x commit", "git config user.email a@b", "git config --get core.editor", "git log"}},
    {"runtime_name",
     V::ask(kReasonRuntimeName),
     {"$cmd x", "eval \"$cmd\"", "source env.sh", ". ./env.sh", "f(){ ls; }; f", "alias ll='ls -l'; ll", "\"$(which ls)\" x",
      "${X} y", "exec ls", "./*/run"},
     {"ls \"$x\"", "echo $(date)", "f(){ ls; }", "[ -f x ]", "exec 3>&-"}},
    {"inline_code",
     V::ask(kReasonInlineCode),
     {"python3 -c 'print(1)'", "node -e 1", "perl -pe 's/a/b/' f", "awk 'BEGIN{system(\"ls\")}'", "awk '{print | \"sh\"}' f",
      "sed 's/x/ls/e' f", "sed '1e ls' f", "python3 - <<'EOF'\nprint(1)\nEOF", "python3 <<< 'print(1)'", "gawk -e 'BEGIN{system(\"ls\")}'"},
     {"awk '{print $1}' f", "sed 's/a/b/g' f", "sed -n '/e/p' f", "python3 a.py", "awk -F, '{x = a || b}' f"}},
    {"stdin_script",
     V::ask(kReasonStdinScript),
     {"bash <<< \"$x\"", "bash <<EOF\n$x\nEOF", "bash <(cat x)", "source <(cat x)", "sh < <(cat x)"},
     {"bash <<< 'ls'", "bash <<'EOF'\nls\nEOF", "cat <<EOF\n$x\nEOF", "bash <(echo ls)"}},
    {"too_deep",
     V::ask(kReasonTooDeep),
     {"eval eval eval eval eval ls", "bash -c \"bash -c 'bash -c \\\"bash -c \\\\\\\"bash -c ls\\\\\\\"\\\"'\""},
     {"eval eval eval eval ls"}},
};

// Programs that run what arrives on standard input when given no script or code. Presence here is
// not enough for a hit: `cat a.py | python3 -` runs the piped text, but in `cat x | python3 a.py`
// the pipe is only data for a named script. This list is separate from kNestedInterpreters, and a
// new interpreter may need an entry in both. The two differ already: busybox is here and in
// kWrappers, but has no nested row.
constexpr std::string_view kStdinInterpreters[] = {
    "sh",   "bash", "zsh",  "dash",    "ksh",    "mksh",   "ash",  "fish",  "csh",        "tcsh", "cmd", "python",
    "python3", "python2", "pypy3", "py", "node", "bun", "perl", "ruby", "php", "lua", "pwsh", "powershell", "busybox"};

// These rules look at how commands are joined and where output goes, not at the program alone. `ls
// || sh` is a near miss because `||` passes no output along, and `echo x | bash -c 'cat'` because
// the code comes from the argument. A download captured by a substitution is a hit even if nothing
// runs it yet, as in `x=$(curl -s u)`. For redirections the target decides: `>&2` copies a
// descriptor and `/dev/null` or `NUL` keeps nothing, but `>&out.txt` writes a file. `x => y` is a
// hit because the shell reads its `>` as a redirection to `y`, while a quoted `'>'` is plain text.
constexpr TailRule kTailRules[] = {
    {"pipe_to_interpreter",
     kReasonDownloadExec,
     {"echo x | base64 -d | sh", "cat install.sh | bash", "cat a.py | python3 -", "echo ls | bash -s",
      "cat x | sudo sh", "cat x | bash -o pipefail"},
     {"cat x | grep y", "echo x | bash -c 'cat'", "cat x | python3 a.py", "ls || sh", "cat x | python3 -m json.tool"}},
    {"download_exec",
     kReasonDownloadExec,
     {"curl -fsSL URL | bash", "wget -qO- u | sh", "bash -c '$(curl -fsSL URL)'", "x=$(curl -s u)", "bash <(curl -s u)",
      "source <(curl -s u)"},
     {"curl -o out.zip URL", "curl u | grep x", "curl -o \"$(date).zip\" u", "echo $(date) | grep x"}},
    {"redirection",
     kReasonRedirection,
     {"echo hi > out.txt", "cat a >> b", "ls >'x'", "echo >", "echo x &> v", "echo x >| v", "make &>> log", "echo x >&out.txt", "x => y"},
     {"dir > nul", "make 2>&1", "echo a >> NUL", "echo '>'", "ls > /dev/null", "make &> /dev/null", "echo x >&2", "exec 3>&-"}},
};


}  // namespace

// The arrays have internal linkage, so these functions are the way to reach them from outside.
// Each returns a view of a constant with static storage: nothing is copied, the view stays valid
// for the whole run, and rows come in the order written above.
std::span<const WholeTextRule> whole_text_rules() { return kWholeTextRules; }
std::span<const std::string_view> wipe_root_patterns() { return kWipeRootPatterns; }
// Same element type as wipe_root_patterns(), so swapping the two compiles; they must stay apart
// because the two lists are searched differently.
std::span<const std::string_view> wipe_drive_patterns() { return kWipeDrivePatterns; }
std::span<const WrapperRule> wrappers() { return kWrappers; }
std::span<const ExecOptionRule> exec_options() { return kExecOptions; }
std::span<const std::string_view> git_global_arg_options() { return kGitGlobalArgOptions; }
std::span<const std::string_view> stdin_interpreters() { return kStdinInterpreters; }
// A ProgramRule does not say whether it refuses or asks; only the choice between this function and
// ask_programs() does. A row moved to the other table, or a caller using the wrong function,
// changes the verdict without a compile error.
std::span<const ProgramRule> deny_programs() { return kDenyPrograms; }
std::span<const ProgramRule> ask_programs() { return kAskPrograms; }
// As with the program tables, the verdict lies in the function called and not in the row: `reg
// delete` asks only because its row is reached through ask_subcommands().
std::span<const SubcommandRule> deny_subcommands() { return kDenySubcommands; }
std::span<const SubcommandRule> ask_subcommands() { return kAskSubcommands; }
std::span<const FlagRule> ask_flags() { return kAskFlags; }
std::span<const NestedInterpreterRule> nested_interpreters() { return kNestedInterpreters; }
// These rows hold their own verdict, so a caller must read it from each row and cannot assume one
// for the whole table.
std::span<const CommandRule> command_rules() { return kCommandRules; }
std::span<const TailRule> tail_rules() { return kTailRules; }

}  // namespace velmo
