// What a command deletes, empties or overwrites after its paths are normalised; power, disks and
// killing every process.
#include <gtest/gtest.h>

#include <string>

#include "policy/policy.h"
#include "policy/policy_cases.h"

namespace velmo {
namespace targets_test {

using V = PolicyVerdict;

// Expected reason for deleting an ordinary folder or filtered files. In these tables it is paired
// with ask, while the same rm on /home, ~ or / expects deny with kReasonWipeRoot, so the target,
// not the program, decides between the two.
constexpr std::string_view kDelete = "会删除文件";
// Covers more than power commands: kKillAll expects this same text for signalling every process,
// and kPower expects it for loginctl terminate-user and kexec -e.
constexpr std::string_view kShutdown = "会关机或重启";
// Paired with deny throughout. It applies to raw writes such as cp onto /dev/sdb, and also to
// commands that destroy only labels or keys, such as zpool labelclear and cryptsetup erase, since
// the data is out of reach afterwards.
constexpr std::string_view kWipeDisk = "会清空整个磁盘";
// Kept apart from kWipeDisk even within one tool: cryptsetup luksFormat expects this text,
// cryptsetup erase expects the other.
constexpr std::string_view kFormat = "会格式化磁盘";

using policy_cases::Case;
using policy_cases::expect_cases;

// Each row pairs a command line with its expected verdict, and many differ from a neighbour only
// in order or position. find evaluates left to right, so "-delete -name x" deletes before the name
// is tested, and "-name x -o -delete" deletes whatever is not called x; both are refused, while
// "-name '*.pyc' -delete" is filtered and only asked about. cp from /dev/sda to disk.img is
// allowed, the reverse direction refused. "/{tmp/x,home}" expands to /tmp/x and /home, and one bad
// target is enough. "cd ~ && fd -X rm" names no folder, so the directory set by cd has to carry
// over.
const Case kTargets[] = {
    // Normalised paths, braces and bracket globs.
    {"rm -rf /home", V::deny(kReasonWipeRoot)},
    {"rm -rf //home/", V::deny(kReasonWipeRoot)},
    {"rm -rf /./home/.", V::deny(kReasonWipeRoot)},
    {"rm -rf /usr/../home", V::deny(kReasonWipeRoot)},
    {"rm -rf /[a-z]*", V::deny(kReasonWipeRoot)},
    {"rm -rf ~/[!.]*", V::deny(kReasonWipeRoot)},
    {"rm -rf /h?me", V::deny(kReasonWipeRoot)},
    {"rm -rf /home/*", V::deny(kReasonWipeRoot)},
    {"rm -rf /{tmp/x,home}", V::deny(kReasonWipeRoot)},
    {"rm -rf /home/me/project", V::ask(kDelete)},
    {"rm -rf /tmp/[a-z]*", V::ask(kDelete)},
    {"rm -rf ~/build/[a-z]*", V::ask(kDelete)},
    // Every program that deletes.
    {"fd . ~ -X rm -rf", V::deny(kReasonWipeRoot)},
    {"cd ~ && fd -X rm", V::deny(kReasonWipeRoot)},
    {"cmake -E rm -r ~", V::deny(kReasonWipeRoot)},
    {"cmake -E remove_directory /", V::deny(kReasonWipeRoot)},
    {"tar --remove-files -cf /tmp/h.tar ~", V::deny(kReasonWipeRoot)},
    {"zip -rm /tmp/h.zip ~", V::deny(kReasonWipeRoot)},
    {"rsync -a --delete --exclude keep empty/ ~/", V::deny(kReasonWipeRoot)},
    {"rsync -a --delete empty/ ~/ --exclude keep", V::deny(kReasonWipeRoot)},
    {"rsync -a --delete -e ssh empty/ /", V::deny(kReasonWipeRoot)},
    {"rsync -a --remove-source-files ~/ /mnt/backup/", V::deny(kReasonWipeRoot)},
    {"rimraf ~", V::deny(kReasonWipeRoot)},
    {"npx rimraf /", V::deny(kReasonWipeRoot)},
    {"pnpm dlx rimraf ~/", V::deny(kReasonWipeRoot)},
    {"wipe -rf ~", V::deny(kReasonWipeRoot)},
    {"find ~ -delete -name x", V::deny(kReasonWipeRoot)},
    {"find ~ -name x -o -delete", V::deny(kReasonWipeRoot)},
    {"find ~ -{delete,print}", V::deny(kReasonWipeRoot)},
    {"find ~ -name '*.pyc' -delete", V::ask("会删掉匹配到的文件")},
    {"fd -e pyc . ~ -X rm", V::ask(kDelete)},
    {"gio remove -f ~", V::deny(kReasonWipeRoot)},
    {"gio open ~", V::allow()},
    {"tar -cf x.tar ~", V::allow()},
    {"zip -r h.zip ~/src", V::allow()},
    {"rsync -a --delete build/ ~/site/", V::allow()},
    // Writes to a device.
    {"cp disk.img /dev/sdb", V::deny(kWipeDisk)},
    {"cp disk.img //dev/./sdb", V::deny(kWipeDisk)},
    {"cp -t /dev/sdb disk.img", V::deny(kWipeDisk)},
    {"cp -at/dev/sdb disk.img", V::deny(kWipeDisk)},
    {"cp --target-directory=/dev/sdb disk.img", V::deny(kWipeDisk)},
    {"cp disk.img /dev/sdb -S .bak", V::deny(kWipeDisk)},  // options after the operands
    {"cp img /dev/sd{a,b}", V::deny(kWipeDisk)},
    {"cp /dev/sda /dev/sdb", V::deny(kWipeDisk)},
    {"cp /dev/sda disk.img", V::allow()},  // reads the disk, writes a file
    {"cp -S .bak /dev/nvme0n1 backup.img", V::allow()},
    {"tee /dev/block/8:0 < img", V::deny(kWipeDisk)},
    {"tar -cf /dev/sdb .", V::deny(kWipeDisk)},
    {"tar --create --file=/dev/nvme0n1 .", V::deny(kWipeDisk)},
    {"find . -fprint /dev/sda", V::deny(kWipeDisk)},
    {"ddrescue -f img /dev/sdc map", V::deny(kWipeDisk)},
    {"badblocks -wsv /dev/sdb", V::deny(kWipeDisk)},
    {"dd if=img of=x.img of=/dev/vdb", V::deny(kWipeDisk)},
    {"dd if=img of=/dev/../dev/vdb", V::deny(kWipeDisk)},
    {"cat img > //dev/sdb", V::deny(kWipeDisk)},
    {"dd if=img of=/dev/sd{a,b}", V::deny(kWipeDisk)},
    {"tar -xf /dev/sdb", V::allow()},
    {"badblocks -sv /dev/sdb", V::allow()},
    // The shell's start files.
    {"truncate -s0 ~/.bashrc", V::ask("会清空或覆盖 shell 的启动文件")},
    {"truncate --size 0 ~/.zshrc", V::ask("会清空或覆盖 shell 的启动文件")},
    {"cp /dev/null ~/.profile", V::ask("会清空或覆盖 shell 的启动文件")},
    {"cp .bashrc ~/backup/bashrc.txt", V::allow()},
    {"truncate -s0 build.log", V::allow()},
};

// The whole table runs as one test, so a new spelling needs a row and no new test code. Add the
// harmless neighbour along with a refused command, as tar -cf x.tar ~ stands beside tar
// --remove-files, to keep a rule from growing too wide.
TEST(CommandPolicyTargets, TargetsAreRecognisedAfterNormalising) { expect_cases(kTargets); }

// Several rows put an option's value where the verb might be looked for: in "systemctl --job-mode
// replace-irreversibly poweroff" the second word belongs to --job-mode, and the verb is poweroff.
// Others depend on the verb or mode around the same object: start reboot.target is refused but
// status reboot.target allowed, rtcwake -m off refused but -m mem allowed. kexec -l only loads a
// kernel, whereas -e jumps into the loaded one. Writing b to /proc/sysrq-trigger reboots at once,
// so "/pr{o,}c/sysrq-trigger", which expands to /proc and /prc, must still be recognised.
const Case kPower[] = {
    {"loginctl reboot", V::deny(kShutdown)},
    {"loginctl -H host poweroff", V::deny(kShutdown)},
    {"loginctl terminate-user me", V::deny(kShutdown)},
    {"loginctl kill-user me", V::deny(kShutdown)},
    {"systemctl --message 'bye' reboot", V::deny(kShutdown)},
    {"systemctl --job-mode replace-irreversibly poweroff", V::deny(kShutdown)},
    {"systemctl --reboot-argument 1 reboot", V::deny(kShutdown)},
    {"systemctl --when=+5min poweroff", V::deny(kShutdown)},
    {"systemctl set-default poweroff.target", V::deny(kShutdown)},
    {"systemctl enable --now reboot.target", V::deny(kShutdown)},
    {"systemctl start systemd-poweroff.service", V::deny(kShutdown)},
    {"systemctl start {reboot,foo}.target", V::deny(kShutdown)},
    {"dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 "
     "org.freedesktop.login1.Manager.PowerOff boolean:true",
     V::deny(kShutdown)},
    {"busctl call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager Reboot b false", V::deny(kShutdown)},
    {"gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method "
     "org.freedesktop.login1.Manager.Halt false",
     V::deny(kShutdown)},
    {"gdbus call --session --dest org.gnome.SessionManager --object-path /org/gnome/SessionManager --method "
     "org.gnome.SessionManager.Shutdown",
     V::deny(kShutdown)},
    {"gnome-session-quit --power-off --no-prompt", V::deny(kShutdown)},
    {"xfce4-session-logout --reboot", V::deny(kShutdown)},
    {"lxqt-leave --shutdown", V::deny(kShutdown)},
    {"kexec -e", V::deny(kShutdown)},
    {"kexec /boot/vmlinuz --initrd=/boot/initrd", V::deny(kShutdown)},
    {"rtcwake -m off -s 60", V::deny(kShutdown)},
    {"rtcwake --mode=off -s 60", V::deny(kShutdown)},
    {"tee /proc/sysrq-trigger <<< b", V::deny(kShutdown)},
    {"dd of=/proc//sysrq-trigger <<< b", V::deny(kShutdown)},
    {"echo b > /proc/./sysrq-trigger", V::deny(kShutdown)},
    {"echo b > /proc/sysrq-trigge?", V::deny(kShutdown)},
    {"tee /pr{o,}c/sysrq-trigger <<< b", V::deny(kShutdown)},
    {"cp img /d{e,}v/sdb", V::deny(kWipeDisk)},
    {"nvme format /dev/nvme0n1", V::deny(kFormat)},
    {"hdparm --user-master u --security-erase p /dev/sda", V::deny(kWipeDisk)},
    {"cryptsetup -q luksFormat /dev/sdb", V::deny(kFormat)},
    {"cryptsetup erase /dev/sdb", V::deny(kWipeDisk)},
    {"systemctl status reboot.target", V::allow()},
    {"busctl introspect org.freedesktop.login1 /org/freedesktop/login1", V::allow()},
    {"kexec -l /boot/vmlinuz", V::allow()},
    {"rtcwake -m mem -s 60", V::allow()},
    {"loginctl list-sessions", V::allow()},
    {"hdparm -I /dev/sda", V::allow()},
    {"cryptsetup luksDump /dev/sdb", V::allow()},
};

// The disk rows follow the same split as the power rows: hdparm -I and cryptsetup luksDump only
// read from the device and are allowed, although they name the same kind of path as the refused
// rows.
TEST(CommandPolicyTargets, PowerAndDisks) { expect_cases(kPower); }

// kill with the target -1 signals every process the caller may signal, so the number counts and
// not its spelling: -01, -0001, $((0 - 1)) and $((~0)) all come to -1. Position matters too, since
// in "kill -1 1234" the -1 is the signal and 1234 the target. For pkill and killall the question
// is whether anything narrows the match: "pkill -u" with just a user hits all that user's
// processes, "pkill -u me node" only some, and the patterns "." and "^.*$" match any name.
const Case kKillAll[] = {
    {"kill -9 -01", V::deny(kShutdown)},
    {"kill -KILL ' -1'", V::deny(kShutdown)},
    {"kill -9 $((-1))", V::deny(kShutdown)},
    {"kill -s KILL $(( 0 - 1 ))", V::deny(kShutdown)},
    {"kill $((~0))", V::deny(kShutdown)},
    {"/bin/kill -9 -- -0001", V::deny(kShutdown)},
    {"kill -SIGKILL -1", V::deny(kShutdown)},
    {"pkill -9 .", V::deny(kShutdown)},
    {"pkill -f '.*'", V::deny(kShutdown)},
    {"pkill -u \"$USER\"", V::deny(kShutdown)},
    {"pkill -KILL -U 1000", V::deny(kShutdown)},
    {"pkill -v bash", V::deny(kShutdown)},
    {"killall -u me", V::deny(kShutdown)},
    {"killall -9 -u me", V::deny(kShutdown)},
    {"killall -r .", V::deny(kShutdown)},
    {"killall -r '^.*$'", V::deny(kShutdown)},
    {"kill -9 1234", V::allow()},
    {"kill -1 1234", V::allow()},
    {"kill $((1234))", V::allow()},
    {"pkill -f 'node server.js'", V::allow()},
    {"pkill -u me node", V::allow()},
    {"killall node", V::allow()},
    {"killall -r 'node.*'", V::allow()},
};

// The allowed rows hold the other edge: $((1234)) is arithmetic but yields one ordinary process,
// and 'node.*' is a regular expression that still requires a name.
TEST(CommandPolicyTargets, KillingEveryProcessInEverySpelling) { expect_cases(kKillAll); }

// Used where a pool or dataset is named, as in zpool destroy tank; zpool labelclear names a device
// and expects kWipeDisk instead.
constexpr std::string_view kDestroyVolume = "会销毁存储池、卷组或逻辑卷，上面的数据全没了";
// Paired with ask, because the target is an ordinary file or folder. The same programs are refused
// on larger targets: scrub on /dev/sdb expects kWipeDisk, and wipe -rf ~ in kTargets expects
// kReasonWipeRoot.
constexpr std::string_view kShred = "会不可恢复地擦除文件";

// RAID, ZFS and volume-manager labels, superblocks and pools, other disk scrubbers, and the power
// commands of other init systems.
const Case kScrubbersAndInits[] = {
    {"mdadm --misc --zero-superblock /dev/sdb1", V::deny(kWipeDisk)},
    {"zpool labelclear -f /dev/sdb", V::deny(kWipeDisk)},
    {"zpool destroy -f tank", V::deny(kDestroyVolume)},
    {"zfs destroy -r tank/home", V::deny(kDestroyVolume)},
    {"nvme ns-delete /dev/nvme0 -n 1", V::deny(kWipeDisk)},
    {"nvme sanitize -a 2 /dev/nvme0", V::deny(kWipeDisk)},
    {"cryptsetup -q luksErase /dev/sdb", V::deny(kWipeDisk)},
    {"scrub -p dod /dev/sdb", V::deny(kWipeDisk)},
    {"wipe -rf secret/", V::ask(kShred)},
    {"srm -z secret.txt", V::ask(kShred)},
    {"scrub -r secret.txt", V::ask(kShred)},
    {"openrc shutdown", V::deny(kShutdown)},
    {"dinitctl --system shutdown", V::deny(kShutdown)},
    {"s6-svscanctl -7 /run/service", V::deny(kShutdown)},
    {"s6-svscanctl -6 /run/service", V::deny(kShutdown)},
    {"halt --force --no-wall", V::deny(kShutdown)},
    {"poweroff -f -n", V::deny(kShutdown)},
    {"reboot --reboot-argument=recovery", V::deny(kShutdown)},
    {"mdadm --detail /dev/md0", V::allow()},
    {"zpool status -v", V::allow()},
    {"zfs list -t snapshot", V::allow()},
    {"lvm lvs", V::allow()},
    {"nvme list", V::allow()},
    {"dinitctl status web", V::allow()},
    {"s6-svscanctl -an /run/service", V::allow()},
};

// For s6-svscanctl the option letters alone separate the verdicts on one directory: -6 and -7 are
// refused, -an is allowed. The halt, poweroff and reboot rows check that trailing options do not
// hide the command.
TEST(CommandPolicyTargets, ScrubbersAndOtherInitSystems) { expect_cases(kScrubbersAndInits); }

// Paired with ask rather than deny, unlike moving the home folder or /home, which expects
// kReasonWipeRoot.
constexpr std::string_view kMoveSystem = "会把系统目录挪走，系统会用不了";

// Moving a folder away is judged like removing it: the home folder, /home and the root are refused,
// the system's own folders asked; moving files into them or out of them is not moving them.
const Case kMovedAway[] = {
    {"mv /home /tmp/old-home", V::deny(kReasonWipeRoot)},
    {"mv -v ~/ /mnt/backup/", V::deny(kReasonWipeRoot)},
    {"mv /home/* /mnt/", V::deny(kReasonWipeRoot)},
    {"mv -t /tmp /etc", V::ask(kMoveSystem)},
    {"mv --target-directory=/tmp /usr/bin", V::ask(kMoveSystem)},
    {"sudo mv /etc/ /etc.bak", V::ask(kMoveSystem)},
    {"mv /{boot,x} /tmp", V::ask(kMoveSystem)},
    {"mv /etc/hosts /tmp/", V::allow()},
    {"mv x.conf /etc", V::allow()},
    {"mv ~/a.txt ~/b.txt", V::allow()},
    {"mv build /tmp/build-old", V::allow()},
};

TEST(CommandPolicyTargets, MovingAFolderAwayIsLikeRemovingIt) { expect_cases(kMovedAway); }

}  // namespace targets_test
}  // namespace velmo
