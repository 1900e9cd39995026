// Programs that run a command they are given: every runner, deferred run and option that runs a
// command is judged as the command it runs.
#include <gtest/gtest.h>

#include <string>

#include "policy/policy.h"
#include "policy/policy_cases.h"

namespace velmo {
namespace runners_test {

using V = PolicyVerdict;

constexpr std::string_view kDelete = "会删除文件";
constexpr std::string_view kShutdown = "会关机或重启";

using policy_cases::Case;
using policy_cases::expect_cases;
using policy_cases::shown;

TEST(CommandPolicyRunners, EveryRunnerExampleIsAskedLikeTheRmItRuns) {
  for (const auto& r : more_runners()) {
    EXPECT_FALSE(r.match[0].empty()) << r.program;
    for (const auto ex : r.match) {
      if (ex.empty()) continue;
      const PolicyVerdict got = classify_command(ex, 0);
      EXPECT_TRUE(got == V::ask(kDelete)) << ex << " got " << shown(got);
    }
  }
}

// Options with values read from the manuals: a value that looks like a program is not the program,
// and the command after the options is found in every spelling.
const Case kOptionReading[] = {
    {"nsenter -t 1 -m shutdown now", V::deny(kShutdown)},
    {"nsenter -r -w -t 1 shutdown now", V::deny(kShutdown)},  // -r and -w take their value attached only
    {"unshare -m -u shutdown now", V::deny(kShutdown)},
    {"unshare --wd /tmp shutdown now", V::deny(kShutdown)},
    {"chrt -d -T 1 -P 2 -D 3 0 shutdown now", V::deny(kShutdown)},
    {"systemd-run --on-active=30 shutdown now", V::deny(kShutdown)},
    {"systemd-run --on-active 30 --nice 5 shutdown now", V::deny(kShutdown)},
    {"systemd-run --on-cal daily shutdown now", V::deny(kShutdown)},  // a unique beginning of a long option
    {"sudo -R /mnt shutdown now", V::deny(kShutdown)},
    {"sudo --chroot /mnt shutdown now", V::deny(kShutdown)},
    {"numactl --interleave all shutdown now", V::deny(kShutdown)},
    {"prlimit --nofile=10 shutdown now", V::deny(kShutdown)},
    {"prlimit -n shutdown now", V::deny(kShutdown)},  // -n's limits can only be attached
    {"setpriv --reuid 0 --regid 0 --clear-groups shutdown now", V::deny(kShutdown)},
    {"setarch x86_64 -R shutdown now", V::deny(kShutdown)},
    {"bwrap --bind / / --dev /dev shutdown now", V::deny(kShutdown)},
    {"perf stat -e cycles -r 3 shutdown now", V::deny(kShutdown)},
    {"perf record -g -o out.data -- shutdown now", V::deny(kShutdown)},
    {"perf stat --pre 'rm x' ls", V::ask(kDelete)},
    {"perf mem record shutdown now", V::deny(kShutdown)},
    {"ip netns exec blue shutdown now", V::deny(kShutdown)},
    {"ip -all netns exec shutdown now", V::deny(kShutdown)},
    {"cgexec -g cpu:grp shutdown now", V::deny(kShutdown)},
    {"dbus-run-session -- shutdown now", V::deny(kShutdown)},
    {"faketime '2020-01-01 00:00' shutdown now", V::deny(kShutdown)},
    {"cpulimit -l 50 -- shutdown now", V::deny(kShutdown)},
    {"ifne shutdown now", V::deny(kShutdown)},
    {"tsp -L x shutdown now", V::deny(kShutdown)},
    {"dtach -n /tmp/s shutdown now", V::deny(kShutdown)},
    {"toybox shutdown now", V::deny(kShutdown)},
    {"rlwrap -a shutdown now", V::deny(kShutdown)},
    {"poetry run rm x", V::ask(kDelete)},
    {"uv run --with rich rm x", V::ask(kDelete)},
    {"conda run -n base rm x", V::ask(kDelete)},
    {"direnv exec . rm x", V::ask(kDelete)},
    {"nix develop -c rm x", V::ask(kDelete)},
    {"nix-shell -p hello --run 'rm x'", V::ask(kDelete)},
    {"cross-env A=1 rm x", V::ask(kDelete)},
    {"concurrently 'npm start' 'rm x'", V::ask(kDelete)},
    // The plain forms stay allowed.
    {"nsenter -t 1 -m ls", V::allow()},
    {"systemd-run --user --on-active=30 ls", V::allow()},
    {"perf stat -e cycles ls", V::allow()},
    {"uv run pytest", V::allow()},
    {"poetry run python -m pytest", V::allow()},
};

TEST(CommandPolicyRunners, OptionsAreReadAsTheManualsDescribeThem) { expect_cases(kOptionReading); }

// A runner that ends on an option whose value is missing runs nothing; what follows the command
// is judged on its own.
const Case kValueMissingAtTheEnd[] = {
    {"sudo -u", V::allow()},
    {"sudo --user", V::allow()},
    {"env -u", V::allow()},
    {"env --chdir", V::allow()},
    {"nice -n", V::allow()},
    {"timeout -s", V::allow()},
    {"timeout -k", V::allow()},
    {"ls | xargs -I", V::allow()},
    {"doas -u", V::allow()},
    {"stdbuf -o", V::allow()},
    {"ionice -c", V::allow()},
    {"flock -w", V::allow()},
    {"strace -o", V::allow()},
    {"runuser -u", V::allow()},
    {"watch -n", V::allow()},
    {"chroot --userspec", V::allow()},
    {"bwrap --bind /", V::allow()},
    {"unshare --wd", V::allow()},
    {"systemd-run --on-active", V::allow()},
    {"time -f", V::allow()},
    {"exec -a", V::allow()},
    {"sudo -u; shutdown now", V::deny(kShutdown)},
    {"nice -n && rm x", V::ask(kDelete)},
};

TEST(CommandPolicyRunners, ARunnerEndingOnAnOptionWithoutItsValueRunsNothing) { expect_cases(kValueMissingAtTheEnd); }

// Containers and security contexts run the command after their options and the container's name.
const Case kContainers[] = {
    {"docker exec -it web shutdown now", V::deny(kShutdown)},
    {"docker exec -e A=1 -u root -w /srv web rm x", V::ask(kDelete)},
    {"docker -H tcp://h:2375 container exec web rm -rf ~", V::deny(kReasonWipeRoot)},
    {"docker run --rm -v /a:/b --name t alpine rm x", V::ask(kDelete)},
    {"podman run -d --network host img sh -c 'shutdown now'", V::deny(kShutdown)},
    {"nerdctl exec c -- rm x", V::ask(kDelete)},
    {"kubectl exec -it pod -c app -- rm x", V::ask(kDelete)},
    {"kubectl -n prod exec pod -- sh -c 'shutdown now'", V::deny(kShutdown)},
    {"lxc exec box -- rm x", V::ask(kDelete)},
    {"incus exec box --env A=1 -- shutdown now", V::deny(kShutdown)},
    {"distrobox enter fedora -- rm x", V::ask(kDelete)},
    {"toolbox run -c dev rm x", V::ask(kDelete)},
    {"machinectl shell me@box rm x", V::ask(kDelete)},
    {"runcon system_u:system_r:unconfined_t:s0 shutdown now", V::deny(kShutdown)},
    {"runcon -t unconfined_t rm x", V::ask(kDelete)},
    {"runcon -c ctx rm x", V::ask(kDelete)},
    {"systemd-nspawn -D /srv/c -u me shutdown now", V::deny(kShutdown)},
    {"systemctl rescue", V::deny(kShutdown)},
    {"systemctl --no-block emergency", V::deny(kShutdown)},
    {"systemctl isolate rescue.target", V::deny(kShutdown)},
    {"telinit 1", V::deny(kShutdown)},
    // The plain forms stay allowed.
    {"docker exec web ls /srv", V::allow()},
    {"docker run --rm -it alpine", V::allow()},
    {"docker ps -a", V::allow()},
    {"kubectl exec pod -- ls", V::allow()},
    {"kubectl get pods -n prod", V::allow()},
    {"runcon -t unconfined_t ls", V::allow()},
    {"systemctl status rescue.target", V::allow()},
};

TEST(CommandPolicyRunners, ContainersRunTheirCommand) { expect_cases(kContainers); }

// Commands given as operands, a shell command line, or typed into a terminal later.
const Case kDeferred[] = {
    {"echo 'shutdown now' | at now + 1 minute", V::deny(kShutdown)},
    {"at midnight <<< 'shutdown now'", V::deny(kShutdown)},
    {"batch <<'EOF'\nrm x\nEOF", V::ask(kDelete)},
    {"echo '* * * * * shutdown now' | crontab -", V::deny(kShutdown)},
    {"crontab - <<'EOF'\nSHELL=/bin/sh\n@reboot shutdown now\nEOF", V::deny(kShutdown)},
    {"tmux new-session -d 'shutdown now'", V::deny(kShutdown)},
    {"tmux new -d -s work shutdown now", V::deny(kShutdown)},
    {"tmux send-keys -t work 'shutdown now' Enter", V::deny(kShutdown)},
    {"tmux send -t work rm Space -rf Space '~' C-m", V::deny(kReasonWipeRoot)},
    {"tmux run-shell 'rm x'", V::ask(kDelete)},
    {"tmux -c 'rm x'", V::ask(kDelete)},
    {"screen -dm shutdown now", V::deny(kShutdown)},
    {"screen -dmS job rm x", V::ask(kDelete)},
    {"screen -S job -X stuff 'rm -rf ~^M'", V::deny(kReasonWipeRoot)},
    {"ssh host 'rm x'", V::ask(kDelete)},
    {"ssh -p 22 -i key host shutdown now", V::deny(kShutdown)},
    {"ssh -o ProxyCommand='rm x' host ls", V::ask(kDelete)},
    {"ssh -oLocalCommand=shutdown -o PermitLocalCommand=yes host", V::deny(kShutdown)},
    {"ssh host <<< 'shutdown now'", V::deny(kShutdown)},
    {"ssh host bash -s <<< 'shutdown now'", V::deny(kShutdown)},
    {"scp -o 'ProxyCommand rm x' a host:b", V::ask(kDelete)},
    {"xterm -e shutdown now", V::deny(kShutdown)},
    {"gnome-terminal -- rm x", V::ask(kDelete)},
    {"xfce4-terminal -e 'rm x'", V::ask(kDelete)},
    {"kitty --title t rm x", V::ask(kDelete)},
    {"xfce4-terminal --command='shutdown now'", V::deny(kShutdown)},
    {"ssh host ls", V::allow()},
    {"tmux new -d -s work make", V::allow()},
    {"tmux ls", V::allow()},
    {"crontab -l", V::allow()},
};

TEST(CommandPolicyRunners, DeferredRunsAreJudgedNow) { expect_cases(kDeferred); }

// A runner left without a command starts a shell that reads the rest from standard input.
const Case kStdinShells[] = {
    {"echo 'shutdown now' | sudo -s", V::deny(kShutdown)},
    {"sudo -i <<< 'shutdown now'", V::deny(kShutdown)},
    {"sudo -u root -s <<'EOF'\nrm x\nEOF", V::ask(kDelete)},
    {"doas -s <<< 'shutdown now'", V::deny(kShutdown)},
    {"su - root <<< 'shutdown now'", V::deny(kShutdown)},
    {"unshare -r <<< 'shutdown now'", V::deny(kShutdown)},
    {"echo ls | sudo -s", V::ask(kReasonDownloadExec)},
    {"sudo -s <<< \"$x\"", V::ask("会把运行时才拼出来的脚本交给解释器执行")},
};

TEST(CommandPolicyRunners, RunnersWithoutACommandReadAShell) { expect_cases(kStdinShells); }

const Case kCommandOptions[] = {
    {"tar -cf x.tar --to-command='rm x' .", V::ask(kDelete)},
    {"tar xf x.tar --to-command 'shutdown now'", V::deny(kShutdown)},
    {"tar --checkpoint=1 --checkpoint-action=exec='shutdown now' -cf x.tar .", V::deny(kShutdown)},
    {"tar -I 'rm x' -cf x.tar .", V::ask(kDelete)},
    {"tar -cIshutdown -f x.tar .", V::deny(kShutdown)},
    {"tar cIf shutdown x.tar .", V::deny(kShutdown)},
    {"tar --use-compress-program=shutdown -cf x.tar .", V::deny(kShutdown)},
    {"rsync -e 'rm x' a host:b", V::ask(kDelete)},
    {"rsync --rsh=shutdown a host:b", V::deny(kShutdown)},
    {"rsync -avze 'shutdown now' a host:b", V::deny(kShutdown)},
    {"rsync -av --exclude-from x a host:b", V::allow()},
    {"zip -T -TT 'rm x' a.zip f", V::ask(kDelete)},
    {"zip -TT='shutdown now' a.zip f", V::deny(kShutdown)},
    {"fd -e tmp -x rm", V::ask(kDelete)},
    {"fd . -X shutdown now", V::deny(kShutdown)},
    {"rg --pre shutdown x", V::deny(kShutdown)},
    {"rg --pre=rm x", V::ask(kDelete)},
    {"make --eval='x: ; shutdown now' x", V::deny(kShutdown)},
    {"make -f - <<'EOF'\nall:\n\tshutdown now\nEOF", V::deny(kShutdown)},
    {"npx -c 'rm x'", V::ask(kDelete)},
    {"npm exec -c 'shutdown now'", V::deny(kShutdown)},
    {"npm exec -- rm x", V::ask(kDelete)},
    {"npm explore pkg -- rm x", V::ask(kDelete)},
    {"pnpm dlx rimraf x", V::allow()},
    {"parallel rm ::: a b", V::ask(kDelete)},
    {"parallel -j4 'rm -rf {}' ::: ~", V::deny(kReasonWipeRoot)},
    {"parallel ::: 'shutdown now' ls", V::deny(kShutdown)},
    {"parallel --jobs 2 echo ::: shutdown", V::allow()},
    {"ls | xargs -I{} sh -c '{}'", V::ask("命令名是运行时才拼出来的")},
    {"echo 'shutdown now' | xargs -I{} sh -c '{}'", V::deny(kShutdown)},
    {"echo shutdown now | xargs sudo", V::deny(kShutdown)},
    {"echo now | xargs -0 -n 1 shutdown", V::deny(kShutdown)},
    {"echo a b | xargs -n1 echo", V::allow()},
    {"hyperfine 'shutdown now'", V::deny(kShutdown)},
    {"hyperfine --warmup 3 --prepare 'rm x' 'ls'", V::ask(kDelete)},
    {"hyperfine -w 3 ls 'sleep 1'", V::allow()},
    {"tcpdump -i any -C 1 -w cap -z 'shutdown now'", V::deny(kShutdown)},
    {"sort --compress-program=shutdown big.txt", V::deny(kShutdown)},
    {"pandoc --filter 'rm x' a.md", V::ask(kDelete)},
    {"apt-get -o 'DPkg::Pre-Invoke::=shutdown now' install jq", V::deny(kShutdown)},
    {"apt-get -o Acquire::Retries=3 install jq", V::allow()},
    {"tar -czf x.tar.gz src", V::allow()},
    {"rsync -av src/ dst/", V::allow()},
    {"fd -e rs", V::allow()},
};

TEST(CommandPolicyRunners, OptionsThatRunACommand) { expect_cases(kCommandOptions); }

// Relays that start a command for a connection: socat's EXEC and SYSTEM addresses, netcat's -e and
// -c, websocat's exec and sh-c. A shell handed the connection runs what the other end sends.
const Case kRelays[] = {
    {"socat TCP-LISTEN:8080,fork EXEC:'rm -rf ~'", V::deny(kReasonWipeRoot)},
    {"socat - SYSTEM:'shutdown now',pty,stderr", V::deny(kShutdown)},
    {"socat -d -d exec:\"rm x\",pty TCP:h:1", V::ask(kDelete)},
    {"socat STDIO!!EXEC:'shutdown now' -", V::deny(kShutdown)},
    {"socat TCP-LISTEN:1,fork EXEC:/bin/bash", V::ask(kReasonDownloadExec)},
    {"ncat --sh-exec 'rm x' -l 8080", V::ask(kDelete)},
    {"nc -c 'shutdown now' host 1", V::deny(kShutdown)},
    {"netcat -e /bin/sh host 4444", V::ask(kReasonDownloadExec)},
    {"websocat ws-l:127.0.0.1:8080 sh-c:'shutdown now'", V::deny(kShutdown)},
    {"websocat ws-l:127.0.0.1:8080 exec:rm --exec-args -rf ~", V::deny(kReasonWipeRoot)},
    {"socat TCP:host:80 -", V::allow()},
    {"socat - EXEC:ls", V::allow()},
    {"nc -zv host 80", V::allow()},
    {"websocat ws://127.0.0.1:8080/", V::allow()},
};

TEST(CommandPolicyRunners, RelaysRunTheirCommand) { expect_cases(kRelays); }

// A program no rule knows (a project script, a tool of its own): a shell's "-c TEXT" among its
// operands is judged as TEXT; operands that begin with a known program followed by its own options
// or targets (or by words that make it say more, as a sub-command does) are asked as a command the
// program may run. A lone word or a word with plain operands is the program's own sub-command.
// Documentation and look-ups only name a program; known programs keep their own sub-commands.
constexpr std::string_view kMayRun = "参数里写着一条要确认的命令，这个程序可能会执行它";
const Case kUnknownPrograms[] = {
    {"./tools/x.sh bash -c 'rm -rf ~'", V::deny(kReasonWipeRoot)},
    {"foo sh -c 'shutdown now'", V::deny(kShutdown)},
    {"./run.sh --env prod sh -lc 'rm x'", V::ask(kDelete)},
    {"mytool bash -c 'reboot'", V::deny(kShutdown)},
    {"foo rm -rf x", V::ask(kMayRun)},
    {"mytool shutdown -h now", V::ask(kMayRun)},
    {"mytool shutdown now", V::ask(kMayRun)},
    {"mytool shutdown +5", V::ask(kMayRun)},
    {"mytool shutdown /s /t 0", V::ask(kMayRun)},
    {"mytool poweroff --force", V::ask(kMayRun)},
    {"mytool format e: /q", V::ask(kMayRun)},
    {"mytool format d: /q", V::deny("会格式化整个磁盘")},  // the whole text formats a drive
    {"mytool rm notes/*.txt", V::ask(kMayRun)},
    {"mytool mkfs.ext4 disk.img -F", V::ask(kMayRun)},
    {"./deploy.sh --verbose rm -rf build/", V::ask(kMayRun)},  // options of its own before the command
    {"./deploy.sh --verbose rm -rf ~", V::deny(kReasonWipeRoot)},  // the whole text removes home
    {"foo sudo -u root rm x", V::ask(kMayRun)},
    {"./ci.sh git push -f origin main", V::ask(kMayRun)},
    {"./ci.sh git push origin main", V::ask(kMayRun)},  // the sub-command says more than "git"
    {"f(){ \"$@\"; }; f shutdown now", V::deny(kShutdown)},
    {"mytool rm x", V::allow()},
    {"foo sudo rm x", V::allow()},
    {"just format", V::allow()},
    {"just format --check", V::allow()},
    {"qm shutdown 100", V::allow()},
    {"./manage.py shutdown", V::allow()},
    {"./x.sh build test", V::allow()},
    {"./x.sh sh build.sh -v", V::allow()},
    {"./x.sh ls -la", V::allow()},
    {"./manage.py migrate", V::allow()},
    {"man shutdown", V::allow()},
    {"tldr rm", V::allow()},
    {"whatis reboot", V::allow()},
    {"apropos poweroff", V::allow()},
    {"help command", V::allow()},
    {"vagrant halt", V::allow()},
    {"redis-cli shutdown", V::allow()},
    {"adb reboot", V::allow()},
    {"echo bash -c 'rm x'", V::allow()},
};

TEST(CommandPolicyRunners, UnknownProgramsRunWhatTheirOperandsName) { expect_cases(kUnknownPrograms); }

// Words a runner runs as they stand are no inline script; a command line it hands to a shell is.
TEST(CommandPolicyRunners, OnlyCommandLinesCountAsInlineScripts) {
  for (const auto text : {"npx prettier --write .", "uv run pytest", "perf stat ./bench", "npx tsc", "echo a | xargs echo"}) {
    EXPECT_FALSE(runs_inline_script(text)) << text;
  }
  for (const auto text : {"ssh host 'make test'", "tmux new -d 'make test'", "tar -xf x.tar --to-command='cat'", "nix-shell --run make"}) {
    EXPECT_TRUE(runs_inline_script(text)) << text;
  }
}

// A command that runs more distinct command lines than are read is asked, not allowed.
TEST(CommandPolicyRunners, ManyCommandLinesAreAskedPastWhatIsRead) {
  std::string text = "hyperfine";
  for (int i = 0; i < 80; ++i) text += " 'echo " + std::to_string(i) + "'";
  EXPECT_EQ(classify_command(text, 0).kind, Decision::Ask);
  EXPECT_EQ(classify_command("hyperfine 'echo 1' 'echo 2'", 0).kind, Decision::Allow);
  // The same line many times is read once.
  std::string same = "hyperfine";
  for (int i = 0; i < 80; ++i) same += " 'echo 1'";
  EXPECT_EQ(classify_command(same, 0).kind, Decision::Allow);
}

}  // namespace runners_test
}  // namespace velmo
