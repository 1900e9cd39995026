// Programs that run a command they are given: runners read through their options as their manuals
// describe them, runners behind a sub-command, GNU parallel, hyperfine and containers.
#include <algorithm>

#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy_rules.h"

namespace velmo {

using namespace policy_detail;

namespace {

// Each row says how to read past a runner's own options and plain words to the command behind
// them. An option whose value is a separate word has to be listed, or the value looks like the
// command: in "setpriv --reuid 0 rm x" the 0 would stand where rm is expected. A ":2" or ":3"
// after a long option counts its value words, so "bwrap --bind / / rm x" reads past both slashes.
// `operands` counts plain words before the command, such as the priority in "chrt -f 10 rm x".
constexpr WrapperRule kRunners[] = {
    {.program = "setpriv",
     .match = {"setpriv --reuid=0 rm x", "setpriv --reuid 0 --regid 0 --init-groups rm x", "setpriv --inh-caps -all rm x",
               "setpriv --reu 0 rm x"},
     .more_long_values = "--ruid --euid --rgid --egid --reuid --regid --groups --securebits --pdeathsig --selinux-label "
                         "--apparmor-profile --ambient-caps --inh-caps --bounding-set --landlock-access --landlock-rule "
                         "--seccomp-filter --rlimit"},
    {.program = "unshare",
     .short_values = "RwSG",
     .match = {"unshare -r rm x", "unshare -R / rm x", "unshare -w /tmp rm x", "unshare -m/run/ns rm x",
               "unshare --map-user 0 rm x", "unshare --propagation private -m rm x", "unshare -S 0 -G 0 rm x"},
     .optional_short = "muinpUCT",
     .more_long_values = "--map-user --map-group --map-users --map-groups --propagation --setgroups --root --wd --setuid "
                         "--setgid --monotonic --boottime",
     .starts_shell = true},
    {.program = "nsenter",
     .short_values = "tSGW",
     .match = {"nsenter -t 1 -m rm x", "nsenter -t1 -a rm x", "nsenter -r -t 1 rm x", "nsenter -w/tmp -t 1 rm x",
               "nsenter --target 1 --mount rm x", "nsenter -S 0 -G 0 -t 1 rm x", "nsenter -a -t 1 -- rm x"},
     .optional_short = "muinpCUTrw",
     .more_long_values = "--target --setuid --setgid --wdns",
     .starts_shell = true},
    {.program = "chrt",
     .short_values = "TPD",
     .long_values = {"--sched-runtime", "--sched-period", "--sched-deadline"},
     .operands = 1,
     .match = {"chrt -f 10 rm x", "chrt -d -T 5 -P 10 -D 10 0 rm x", "chrt -P10 -D 10 -d 0 rm x", "chrt --rr 1 rm x"}},
    {.program = "systemd-run",
     .short_values = "uHMCpE",
     .match = {"systemd-run --user rm x", "systemd-run -p MemoryMax=1G rm x", "systemd-run --on-active 30 rm x",
               "systemd-run --nice 5 rm x", "systemd-run --on-calendar daily --timer-property AccuracySec=1 rm x",
               "systemd-run -E A=1 --uid 0 rm x", "systemd-run --description x --service-type oneshot rm x"},
     .more_long_values = "--unit --property --setenv --machine --host --capsule --description --slice --uid --gid --nice "
                         "--working-directory --on-active --on-boot --on-startup --on-unit-active --on-unit-inactive "
                         "--on-calendar --timer-property --path-property --socket-property --service-type --expand-environment "
                         "--json --background"},
    {.program = "numactl",
     .short_values = "iNCmpPw",
     .match = {"numactl -N 0 rm x", "numactl --interleave all rm x", "numactl -C0-3 -m 0 rm x", "numactl --membind=0 rm x"},
     .more_long_values = "--interleave --cpunodebind --physcpubind --membind --preferred --preferred-many "
                         "--weighted-interleave --cpubind"},
    {.program = "cgexec", .short_values = "g", .match = {"cgexec -g cpu:grp rm x", "cgexec -g cpu:a -g memory:b --sticky rm x"}},
    {.program = "prlimit",
     .short_values = "po",
     .long_values = {"--pid", "--output"},
     .match = {"prlimit --nofile=10 rm x", "prlimit -n10 rm x", "prlimit -n rm x", "prlimit --cpu rm x", "prlimit -o RESOURCE rm x"},
     .optional_short = "cdefilmnqrstuvxy"},
    {.program = "setarch", .operands = 1, .match = {"setarch x86_64 rm x", "setarch i386 -R rm x", "setarch $(uname -m) -R rm x"}, .permutes = true},
    {.program = "linux32", .match = {"linux32 rm x"}},
    {.program = "linux64", .match = {"linux64 rm x"}},
    {.program = "dbus-run-session",
     .long_values = {"--config-file", "--dbus-daemon"},
     .match = {"dbus-run-session rm x", "dbus-run-session --config-file f -- rm x"}},
    {.program = "rlwrap",
     .short_values = "bCDefFgHlOPqsStwz",
     .match = {"rlwrap rm x", "rlwrap -H hist -C name rm x", "rlwrap -a rm x", "rlwrap -z filter rm x"},
     .optional_short = "amp",
     .more_long_values = "--break-chars --command-name --histsize --extra-char-after-completion --file --history-format "
                         "--forget-matching --history-filename --logfile --pre-given --substitute-prompt --set-term-name "
                         "--filter --polling --wrapper-loglevel"},
    {.program = "faketime",
     .operands = 1,
     .match = {"faketime '2020-01-01' rm x", "faketime -f '+2d' rm x", "faketime --date-prog date 'x' rm x"},
     .more_long_values = "--date-prog"},
    {.program = "cpulimit",
     .short_values = "lpec",
     .match = {"cpulimit -l 50 rm x", "cpulimit -l50 -- rm x", "cpulimit --limit=50 rm x"},
     .more_long_values = "--limit --pid --exe --cpu"},
    {.program = "ifne", .match = {"ifne rm x", "ifne -n rm x"}},
    {.program = "tsp", .short_values = "LDWN", .match = {"tsp rm x", "tsp -L job -D 3 rm x"}},
    {.program = "dtach", .short_values = "aAcnNper", .match = {"dtach -n /tmp/s rm x", "dtach -A /tmp/s -r none rm x"}},
    {.program = "toybox", .match = {"toybox rm x", "toybox sh -c 'rm x'"}},
    {.program = "chpst", .short_values = "uUbe/nlLmdofpcrt", .match = {"chpst -u me rm x", "chpst -m 1000 -- rm x"}},
    {.program = "bwrap",
     .match = {"bwrap --bind / / rm x", "bwrap --ro-bind /usr /usr --chdir /tmp --setenv A 1 rm x", "bwrap --dev-bind / / -- rm x"},
     .more_long_values = "--bind:2 --ro-bind:2 --dev-bind:2 --bind-try:2 --ro-bind-try:2 --dev-bind-try:2 --symlink:2 "
                         "--setenv:2 --file:2 --bind-data:2 --ro-bind-data:2 --chmod:2 --overlay:3 --chdir --dir --tmpfs "
                         "--proc --dev --mqueue --unsetenv --uid --gid --hostname --remount-ro --seccomp --add-seccomp-fd "
                         "--lock-file --sync-fd --info-fd --json-status-fd --block-fd --userns-block-fd --exec-label "
                         "--file-label --cap-add --cap-drop --perms --size --args --argv0 --userns --userns2 --pidns "
                         "--overlay-src --tmp-overlay --ro-overlay"},
    {.program = "flatpak-spawn",
     .match = {"flatpak-spawn --host rm x", "flatpak-spawn --host --directory /tmp rm x"},
     .more_long_values = "--forward-fd --directory --env --unset-env --app-path --usr-path --sandbox-expose "
                         "--sandbox-expose-ro --sandbox-flag"},
    {.program = "catchsegv", .match = {"catchsegv rm x"}},
    {.program = "sudo-rs", .short_values = "ugCDhprtTUR", .match = {"sudo-rs -u root rm x"}},
    {.program = "entr", .match = {"ls | entr rm x", "ls | entr -r -c rm x"}},
    {.program = "setuidgid", .operands = 1, .match = {"setuidgid me rm x"}},
    {.program = "envuidgid", .operands = 1, .match = {"envuidgid me rm x"}},
    {.program = "envdir", .operands = 1, .match = {"envdir ./env rm x"}},
    {.program = "setlock", .operands = 1, .match = {"setlock -n /tmp/l rm x"}},
    {.program = "softlimit", .short_values = "amdsloprfct", .match = {"softlimit -m 1000 rm x"}},
    {.program = "systemd-inhibit", .match = {"systemd-inhibit rm x", "systemd-inhibit --what idle --why x rm x"},
     .more_long_values = "--what --who --why --mode"},
    {.program = "run0", .short_values = "ugD", .match = {"run0 rm x", "run0 -u me --nice 5 rm x"},
     .more_long_values = "--user --group --nice --chdir --setenv --property --description --slice --unit --machine "
                         "--background --pty --area"},
    {.program = "uvx", .match = {"uvx --from x rm x", "uvx rm x"}, .more_long_values = "--from --with --python --index"},
    {.program = "bunx", .short_values = "p", .match = {"bunx rm x"}, .more_long_values = "--package"},
    {.program = "pnpx", .match = {"pnpx rm x"}},
    {.program = "cross-env", .match = {"cross-env A=1 rm x", "cross-env NODE_ENV=production rm x"}},
    {.program = "cross-env-shell", .match = {"cross-env-shell A=1 'rm x'"}, .rest_is_script = true},
    {.program = "dotenv", .short_values = "evc", .match = {"dotenv -e .env -- rm x", "dotenv rm x"}},
    {.program = "env-cmd", .short_values = "fer", .match = {"env-cmd -f .env rm x", "env-cmd rm x"},
     .more_long_values = "--file --environments --rc-file"},
    {.program = "systemd-nspawn",
     .short_values = "DiMuSEZLbp",
     .match = {"systemd-nspawn -D /srv/c rm x", "systemd-nspawn -M box --bind /a:/b -u me rm x",
               "systemd-nspawn --directory=/srv/c --chdir /tmp -- rm x"},
     .more_long_values = "--directory --template --image --machine --user --chdir --setenv --bind --bind-ro --tmpfs "
                         "--overlay --overlay-ro --network-interface --network-macvlan --network-ipvlan "
                         "--network-veth-extra --network-bridge --network-zone --network-namespace-path --port "
                         "--property --slice --uuid --capability --drop-capability --personality --kill-signal "
                         "--console --system-call-filter --rlimit --oom-score-adjust --cpu-affinity --hostname "
                         "--load-credential --set-credential --inaccessible --pivot-root --resolv-conf --timezone "
                         "--link-journal --settings --register --notify-ready --root-hash --verity-data "
                         "--root-hash-sig --image-policy --bind-user --private-users-ownership --suppress-sync "
                         "--selinux-context --selinux-apifs-context --env --background"},
    {.program = "proxychains4", .short_values = "f", .match = {"proxychains4 rm x", "proxychains4 -q -f /etc/p.conf rm x"}},
    {.program = "tsocks", .match = {"tsocks rm x"}},
    {.program = "torify", .match = {"torify rm x"}},
    {.program = "ccache",
     .short_values = "dFMoXk",
     .match = {"ccache rm x", "ccache -d /tmp/cc rm x", "ccache CCACHE_DISABLE=1 rm x"},
     .more_long_values = "--dir --max-files --max-size --set-config --recompress --get-config --evict-older-than "
                         "--evict-namespace --trim-dir --trim-max-size --trim-method --config-path --hash-file "
                         "--checksum-file --extract-result --inspect --format"},
    {.program = "sccache", .match = {"sccache rm x"}},
    {.program = "distcc", .match = {"distcc rm x"}},
    {.program = "icecc", .match = {"icecc rm x"}},
    {.program = "icerun", .match = {"icerun rm x"}},
    {.program = "nodemon", .short_values = "wixedV", .script_options = {"--exec", "-x"}, .match = {"nodemon --exec 'rm x'", "nodemon -x 'rm x' a.js"},
     .more_long_values = "--watch --ignore --ext --delay --signal --config"},
};

// Sub-commands that run the command after their options: "poetry run CMD", "perf stat CMD".
struct SubRunner {
  // Compared whole with the located command's name, so variants of a program such as conda, mamba
  // and micromamba need a row each.
  std::string_view program;
  std::string_view subs;  // space-separated
  // Read from the word after the sub-command, not from the program name. Values of its script
  // options become command lines in `scripts`, beside the command that follows the options.
  OptionSpec options;
  uint8_t operands = 0;  // plain words before the command ("direnv exec DIR CMD")
};

// Shared by the perf row below and by the "perf mem record" branch of runner_findings, so that
// both forms read past the same long options. An option left out here would let its value be taken
// for the start of the profiled command.
constexpr std::string_view kPerfValues =
    "--cpu --delay --event --cgroup --interval-print --metrics --output --pid --repeat --tid --field-separator --control "
    "--filter --for-each-cgroup --interval-count --log-fd --td-level --timeout --count --freq --branch-filter --clockid "
    "--mmap-pages --realtime --uid --affinity --call-graph --clang-opt --clang-path --max-size --mmap-flush "
    "--num-thread-synthesize --proc-map-timeout --switch-max-files --switch-output-event --synth --vmlinux --cputype "
    "--duration --expr --exclude-perf --tracer --graph-funcs --nograph-funcs --func-opts --graph-opts --buffer-size";

// The inner braces fill OptionSpec by position: short letters with a value, letters with an
// attached value only, long options with a value, then the short and long options whose value is a
// command line. In the perf row "--pre --post" sit in the last place, so their values are judged
// as scripts. The trailing 1 of direnv steps over its DIR word. The ip row brings ip into the loop
// of runner_findings, which then reads its words in a branch of its own.
constexpr SubRunner kSubRunners[] = {
    {"perf", "stat record trace ftrace", {"CDeGIMoprtxcFjkmuTN", "SIz", kPerfValues, "", "--pre --post"}},
    {"poetry", "run", {"C", "", "--directory --project"}},
    {"pipenv", "run", {"", "", ""}},
    {"uv", "run", {"pw", "", "--with --with-editable --with-requirements --python --directory --project --package --extra "
                             "--group --index --default-index --env-file --config-file --cache-dir --isolated-from"}},
    {"pdm", "run", {"p", "", "--project"}},
    {"hatch", "run", {"", "", ""}},
    {"conda", "run", {"np", "", "--name --prefix --cwd"}},
    {"mamba", "run", {"np", "", "--name --prefix --cwd"}},
    {"micromamba", "run", {"np", "", "--name --prefix --cwd"}},
    {"pixi", "run exec", {"e", "", "--environment --manifest-path --spec"}},
    {"bundle", "exec", {"", "", "--gemfile"}},
    {"rbenv", "exec", {"", "", ""}},
    {"pyenv", "exec", {"", "", ""}},
    {"mise", "exec x", {"CE", "", "--cd --env --jobs"}},
    {"rye", "run", {"", "", "--pyproject"}},
    {"pipx", "run", {"", "", "--spec --python --index-url --pip-args"}},
    {"npm", "exec x", {"", "", "--package --workspace --prefix", "c", "--call"}},
    {"pnpm", "dlx exec", {"C", "", "--package --dir --filter --workspace-dir", "c", "--shell-mode"}},
    {"yarn", "dlx exec", {"p", "", "--package"}},
    {"bun", "x", {"p", "", "--package"}},
    {"direnv", "exec", {"", "", ""}, 1},
    {"ip", "exec", {"", "", ""}, 1},
};

// Runners whose command line is given to a shell.
struct ScriptRunner {
  // Matched exactly, as in SubRunner, but with no sub-command: the options start right after the
  // program.
  std::string_view program;
  // The script lists matter most here, since the command line is the value of an option such as
  // "--run" or "-c" and not a row of operands.
  OptionSpec options;
};

// "--arg:2" and "--argstr:2" take a name and a value, so two words are read past. Operands of
// nix-shell are not taken as a command, while runner_findings also judges those of npx as one.
constexpr ScriptRunner kScriptRunners[] = {
    {"nix-shell", {"pIA", "", "--packages --include --attr --arg:2 --argstr:2 --expr", "", "--run --command"}},
    {"npx", {"p", "", "--package", "c", "--call"}},
};

// ---- GNU parallel ----

constexpr std::string_view kParallelSeparators[] = {":::", "::::", ":::+", "::::+"};

// `piped`: what parallel reads on its standard input, when the text determines it; its lines are the
// inputs when the words give none.
void parallel(const Located& c, Findings& out, std::optional<std::string_view> piped = std::nullopt) {
  // Needed to find where the command starts: in "parallel -j 4 rm {} ::: a" the letter j takes the
  // 4, and rm is the first operand. The letters i and e take an attached value only, so a word
  // after a bare "-i" is not swallowed.
  const OptionSpec spec{"jSadEINnLCsPXu", "ie", "--jobs --sshlogin --arg-file --delimiter --eof --max-args --max-lines "
                        "--colsep --joblog --results --tmpdir --workdir --wd --env --timeout --delay --retries --sshloginfile "
                        "--slf --basefile --bf --return --transferfile --tf --tagstring --load --memfree --nice --halt "
                        "--block --recstart --recend --header --termseq --limit --semaphorename --id --ssh --sqlmaster "
                        "--sqlworker --sqlandworker --shebang-wrap --replace --max-procs --max-chars --rpl --plus --cr"};
  const std::span<const std::string> all(c.words);
  // No script list is passed because none of parallel's options in the spec has a command line as
  // its value.
  const size_t from = read_options(all, c.program + 1, spec, nullptr);
  // Stays at the end of the words when there is no separator, which is the test used below for "no
  // inputs in the words".
  size_t sep = from;
  while (sep < all.size() && !one_of(all[sep], kParallelSeparators)) ++sep;
  // Everything between the options and the first separator is one command line, because a shell
  // reads it. It is empty for "parallel ::: 'rm a' 'rm b'", where the inputs themselves are the
  // commands.
  const std::string command = join(all.subspan(from, sep - from));
  std::vector<std::string> inputs;
  // Starts on the separator itself, which the test inside skips together with later ones, so the
  // words of several groups end up in one flat list. The limit of 32 inputs also bounds how many
  // scripts a single command can produce.
  for (size_t k = sep; k < all.size() && inputs.size() < 32; ++k) {
    if (!one_of(all[k], kParallelSeparators)) inputs.push_back(all[k]);
  }
  // Piped text counts only when the words hold no separator; inputs given in the words come first.
  if (sep == all.size() && piped) {
    for (std::string_view rest = *piped; !rest.empty() && inputs.size() < 32;) {
      // A last line without a newline gives npos: substr then takes the whole rest, and the
      // removal below empties `rest`, which ends the loop.
      const size_t nl = rest.find('\n');
      const std::string_view line = trim_ws(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // Blank lines are dropped and do not use up the limit: "a", an empty line and "b" give the
      // two inputs a and b.
      if (!line.empty()) inputs.emplace_back(line);
    }
  }
  // With no command, each input is a full command line and is passed on unchanged. If there are no
  // inputs either, nothing is added.
  if (command.empty()) {
    for (auto& line : inputs) out.scripts.push_back(std::move(line));
    return;
  }
  // Each input takes the place of "{}" (or is added at the end) and the line goes to a shell.
  if (inputs.empty()) inputs.emplace_back("x");
  // One script per input. A command without any known input still gets one round, with "x" as its
  // input, so that "parallel rm" is judged as "rm x" instead of being passed over.
  for (const auto& input : inputs) {
    std::string line = command;
    // A brace in the command means the input has a place of its own; otherwise it goes to the end.
    // With the input "/", both "rm -rf {}" and "rm -rf" become "rm -rf /".
    if (contains(line, "{")) {
      // Marks that stand for a part of the input, such as "{/}" for its base name, are filled with
      // the whole input as well, so the judged line is an approximation of the one that runs.
      for (const std::string_view mark : {"{}", "{.}", "{/}", "{//}", "{/.}", "{#}", "{%}", "{1}"}) {
        // The search goes on behind the inserted text. Starting again at `p` would not end for an
        // input that itself contains the mark, such as "{}".
        for (size_t p = line.find(mark); p != std::string::npos; p = line.find(mark, p + input.size())) line.replace(p, mark.size(), input);
      }
    } else {
      // Added without quotes, so the input "a b" turns "rm" into "rm a b", and shell syntax inside
      // an input is read as part of the line.
      line += " " + input;
    }
    out.scripts.push_back(std::move(line));
  }
}

// ---- Runners of several commands ----

// hyperfine's operands, setup, prepare and clean-up commands are each run by a shell.
void hyperfine(const Located& c, Findings& out) {
  // The letters s, p and c are in the script list, so the values of "-s", "-p" and "-c" are
  // collected as command lines while the options are read. "--parameter-scan:3" covers a variable
  // name and the two ends of its range.
  const OptionSpec spec{"wmMrSuDn", "", "--warmup --min-runs --max-runs --runs --shell --time-unit --parameter-step-size "
                        "--command-name --export-asciidoc --export-csv --export-json --export-markdown --export-orgmode "
                        "--style --sort --output --input --parameter-scan:3 --parameter-list:2",
                        "spc", "--setup --prepare --cleanup --conclude --reference"};
  // Options and benchmarked commands may alternate, so each round reads options up to the next
  // operand, takes that operand and starts again behind it.
  for (size_t i = c.program + 1; i < c.words.size();) {
    const size_t next = read_options(c.words, i, spec, &out.scripts);
    // Only options were left. Their script values are already in `out.scripts` at this point.
    if (next >= c.words.size()) break;
    // A word right behind "--" is an operand even if it looks like an option, so "-P" and "-L" are
    // looked for only when this round did not just read past "--".
    if (next == i || c.words[next - 1] != "--") {
      if (c.words[next] == "-P" || c.words[next] == "-L") {
        // The short letters in the spec take one value each, so these two are counted by hand:
        // "-P" with name, minimum and maximum is 4 words, "-L" with name and value list is 3. The
        // index may land past the end, which ends the loop.
        i = next + (c.words[next] == "-P" ? 4 : 3);
        continue;
      }
    }
    // One operand is one whole command line: "hyperfine 'rm x' 'ls'" gives two scripts.
    out.scripts.push_back(c.words[next]);
    i = next + 1;
  }
}

// ---- Containers and security contexts ----

constexpr std::string_view kContainerGlobals =
    "--context --host --log-level --config --tlscacert --tlscert --tlskey --connection --url --identity --root --runroot "
    "--storage-driver --storage-opt --namespace --address --cgroup-manager --events-backend --module";
// docker/podman run and exec; exec's value options are value options of run too.
constexpr std::string_view kContainerRunValues =
    "--add-host --annotation --attach --blkio-weight --blkio-weight-device --cap-add --cap-drop --cgroup-parent "
    "--cgroupns --cidfile --cpu-period --cpu-quota --cpu-rt-period --cpu-rt-runtime --cpu-shares --cpus --cpuset-cpus "
    "--cpuset-mems --detach-keys --device --device-cgroup-rule --device-read-bps --device-read-iops "
    "--device-write-bps --device-write-iops --dns --dns-option --dns-search --domainname --entrypoint --env "
    "--env-file --expose --gpus --group-add --health-cmd --health-interval --health-retries --health-start-period "
    "--health-timeout --hostname --ip --ip6 --ipc --isolation --kernel-memory --label --label-file --link "
    "--link-local-ip --log-driver --log-opt --mac-address --memory --memory-reservation --memory-swap "
    "--memory-swappiness --mount --name --network --net --network-alias --oom-score-adj --pid --pids-limit "
    "--platform --publish --pull --restart --runtime --security-opt --shm-size --stop-signal --stop-timeout "
    "--storage-opt --sysctl --tmpfs --ulimit --user --userns --uts --volume --volumes-from --workdir --arch --os "
    "--preserve-fds --pod --secret --umask --variant --init-path --conmon-pidfile --requires";
// Read before the sub-command is looked up. In "kubectl --context c exec pod -- rm x" an unlisted
// "--context" would leave c in the place of "exec", and container_runs would return without a
// finding.
constexpr std::string_view kKubectlGlobals =
    "--namespace --context --kubeconfig --cluster --user --server --token --as --as-group --as-uid --certificate-authority "
    "--client-certificate --client-key --request-timeout --tls-server-name --cache-dir";

// The words after the first "--" from `from` on, as a command; false when there is no "--".
bool command_after_dashes(const Located& c, size_t from, Findings& out) {
  for (size_t i = from; i < c.words.size(); ++i) {
    if (c.words[i] != "--") continue;
    // Passed as `false` because the words after "--" are the program and its arguments: a single
    // word there is a program name, not a line for a shell.
    command_at(c, i + 1, out, false);
    // True even when nothing follows the "--"; command_at then adds nothing, and the caller does
    // not go on to guess the command by position.
    return true;
  }
  // Lets kubectl and lxc fall back to reading their options and the name before the command.
  return false;
}

// "docker [globals] [container] exec|run [options] NAME CMD…" (podman, nerdctl alike), "kubectl exec POD -- CMD",
// "lxc exec NAME -- CMD", "distrobox enter NAME -- CMD", "toolbox run CMD", "machinectl shell HOST CMD".
void container_runs(const Located& c, Findings& out) {
  const std::string_view name = c.name;
  if (in_list(name, "docker podman nerdctl")) {
    // Index of the first word behind the global options, which should be the sub-command. In
    // "docker --context c run --rm -v /a:/b img rm x" it lands on "run".
    size_t at = read_options(c.words, c.program + 1, {"cHl", "", kContainerGlobals}, nullptr);
    // "docker container exec" is the long form of "docker exec", so the extra word is stepped
    // over.
    if (word_at(c, at) == "container") ++at;
    if (!in_list(word_at(c, at), "exec run")) return;
    // The options end at the image or container name, and the 1 added steps over it. In "docker
    // run --rm -v /a:/b img rm x" the reading stops at img and `at` becomes the index of rm.
    at = read_options(c.words, at + 1, {"aceHhlmpuvw", "", kContainerRunValues}, nullptr) + 1;
    if (word_at(c, at) == "--") ++at;
    // An image started without a command leaves `at` past the end, where command_at adds nothing.
    command_at(c, at, out, false);
  } else if (name == "kubectl" || name == "oc") {
    size_t at = read_options(c.words, c.program + 1, {"ns", "", kKubectlGlobals}, nullptr);
    if (word_at(c, at) != "exec") return;
    // Tried first because "--" marks the command exactly. The reading by position below is only
    // for lines that leave it out.
    if (command_after_dashes(c, at + 1, out)) return;
    const OptionSpec spec{"cf", "", "--container --filename --pod-running-timeout"};
    // Options may stand on both sides of the pod name. In "kubectl exec -c app pod -i rm x" the
    // inner call stops at pod, the 1 steps over it, and the outer call reads past "-i" to rm.
    at = read_options(c.words, read_options(c.words, at + 1, spec, nullptr) + 1, spec, nullptr);
    command_at(c, at, out, false);
  } else if (name == "lxc" || name == "incus") {
    size_t at = read_options(c.words, c.program + 1, {"", "", "--project"}, nullptr);
    if (word_at(c, at) != "exec") return;
    if (command_after_dashes(c, at + 1, out)) return;
    const OptionSpec spec{"", "", "--env --user --group --cwd --mode --project"};
    // The same double reading as for kubectl: options, the instance name, then options again up to
    // the command.
    command_at(c, read_options(c.words, read_options(c.words, at + 1, spec, nullptr) + 1, spec, nullptr), out, false);
  } else if (name == "distrobox") {
    // The result is not needed: without "--" there is no command to judge, since entering a
    // container alone names none.
    if (word_at(c, c.program + 1) == "enter") command_after_dashes(c, c.program + 2, out);
  } else if (name == "distrobox-enter") {
    command_after_dashes(c, c.program + 1, out);
  } else if (name == "toolbox") {
    size_t at = read_options(c.words, c.program + 1, {"", "", "--log-level"}, nullptr);
    if (word_at(c, at) != "run") return;
    // No name is stepped over here, because toolbox run takes its container from an option. The
    // first operand is already the command.
    command_at(c, read_options(c.words, at + 1, {"cdr", "", "--container --distro --release"}, nullptr), out, false);
  } else if (name == "machinectl") {
    size_t at = read_options(c.words, c.program + 1, {"HMpsnoE", "", "--host --machine --property --signal --lines "
                                                       "--output --setenv --uid --kill-whom --verify --format --max-addresses"},
                             nullptr);
    if (word_at(c, at) != "shell") return;
    // Steps over "shell" and the host word: in "machinectl shell me@box /bin/rm x" the command
    // begins at /bin/rm.
    command_at(c, at + 2, out, false);
  }
}

// runcon CONTEXT CMD, or runcon with -u/-r/-t/-l and no context: CMD.
void runcon(const Located& c, Findings& out) {
  const OptionSpec spec{"urtl", "", "--user --role --type --range"};
  // The first operand is either the context or already the command; the loop below decides which.
  const size_t at = read_options(c.words, c.program + 1, spec, nullptr);
  bool parts = false;
  // Looks only at the words in front of that operand. Option values are scanned too, which changes
  // nothing: each option in the spec that takes a value sets `parts` by itself.
  for (size_t i = c.program + 1; i < at; ++i) {
    const std::string_view w = c.words[i];
    if (w == "--") break;
    // "--compute" (also shortened, or with "=") is the long option that does not give a part of
    // the context, so it must not set `parts`. Short options may be bundled, hence the search for
    // one of the four letters anywhere in the word.
    if (w.starts_with("--") ? !long_option_matches(w.substr(0, w.find('=')), "--compute")
                            : w.find_first_of("urtl") != std::string_view::npos)
      parts = true;
  }
  // "runcon -t user_t rm x" has its context from the option, so the command starts at rm. In
  // "runcon CONTEXT rm x" the first operand is the context and is stepped over.
  command_at(c, parts ? at : at + 1, out, false);
}

// Where xargs stands among the words and where the command it runs begins (both the words' end when
// xargs is not there).
std::pair<size_t, size_t> xargs_options(const Located& c) {
  // Searched from the first word, because for a command located through xargs `c.program` is the
  // program xargs runs, and xargs itself stands before it.
  const auto at = std::find_if(c.words.begin(), c.words.end(), [](const std::string& w) { return program_name(w) == "xargs"; });
  // With both values at the end, the loops of the callers, which run from `xargs + 1` up to
  // `from`, have nothing to visit.
  if (at == c.words.end()) return {c.words.size(), c.words.size()};
  const size_t xargs = static_cast<size_t>(at - c.words.begin());
  // The letters i and e take a value only when it is attached: in "xargs -i rm {}" the word rm is
  // the command, not the value of "-i".
  const OptionSpec spec{"adEILnPs", "ie", "--arg-file --delimiter --max-lines --max-args --max-procs --max-chars "
                        "--process-slot-var --eof --replace"};
  return {xargs, read_options(c.words, xargs + 1, spec, nullptr)};
}

// xargs -I{} sh -c '… {} …': the input becomes part of the script.
bool xargs_fills_script(const Located& c) {
  // Only a command that xargs runs can have its text filled from xargs input, and only then do the
  // words before `c.program` hold xargs options.
  if (!c.via_xargs) return false;
  std::string mark;
  // Stops at the program, so an "-I" among the program's own arguments is not read as one of
  // xargs. If several replace options are given, the last one wins.
  for (size_t i = 0; i < c.program; ++i) {
    const std::string_view w = c.words[i];
    if (w == "-I" || w == "--replace") {
      // The next word is the mark only if it still lies before the program: "xargs -I % sh -c 'rm
      // %'" gives "%".
      mark = i + 1 < c.program ? c.words[i + 1] : "{}";
    } else if ((w.starts_with("-I") || w.starts_with("-i")) && w.size() > 2) {
      mark = w.substr(2);
    } else if (w == "-i" || w == "--replace") {
      mark = "{}";
    } else if (w.starts_with("--replace=")) {
      mark = w.substr(10);
    }
  }
  // Without a replace string xargs adds the input as further arguments and leaves the script text
  // as written.
  if (mark.empty()) return false;
  // For other programs the mark fills a plain argument. It becomes code only where the program
  // interprets its arguments.
  if (!one_of(c.name, stdin_interpreters())) return false;
  const auto args = c.args();
  // Any argument counts, not just the one after "-c", and the mark may stand inside a longer word,
  // as in "rm {}".
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return contains(a, mark); });
}

}  // namespace

// The span points at a constant table that lives as long as the program, so callers may keep it.
std::span<const WrapperRule> more_runners() { return kRunners; }

namespace policy_detail {

// Built from the two tables, so a new row shows up here by itself. Programs that runner_findings
// tests by name, such as nix or docker, are not included. The views refer to string literals and
// stay valid after the vector is gone.
std::vector<std::string_view> runners_behind_subcommands() {
  std::vector<std::string_view> out;
  for (const auto& r : kSubRunners) out.push_back(r.program);
  for (const auto& r : kScriptRunners) out.push_back(r.program);
  return out;
}

}  // namespace policy_detail

namespace policy_detail {

// Lets the rules look at a sub-command or operand without a length check first, as "docker" alone
// has no word after it. The view points into `c.words`, so it must not outlive `c`.
std::string_view word_at(const Located& c, size_t i) { return i < c.words.size() ? std::string_view(c.words[i]) : std::string_view(); }

// Callers may pass an index past the end, as happens when a runner is given no command; nothing is
// added then. With "rm x" as the single last word and `one_word_is_script` set, the text goes to
// `scripts` to be read as shell; otherwise the words from `from` on become a range in `commands`.
void command_at(const Located& c, size_t from, Findings& out, bool one_word_is_script) {
  if (from >= c.words.size()) return;
  if (from + 1 == c.words.size() && one_word_is_script) {
    out.scripts.push_back(c.words[from]);
  } else {
    // Only the indices are stored, so the range has meaning only together with the words of this
    // same command.
    out.commands.push_back({from, c.words.size()});
  }
}

// Goes through the tables first and then through programs with their own reading. The steps add to
// `out` and none of them returns early, so one command can yield both scripts and a command: "npm
// exec -c 'rm a'" fills `scripts` through its option, and operands behind the options would go to
// `commands`.
void runner_findings(const Located& c, Findings& out) {
  const std::string_view name = c.name;
  const std::string_view sub = word_at(c, c.program + 1);
  for (const auto& r : kSubRunners) {
    if (name != r.program) continue;
    size_t at = c.program + 1;
    if (name == "ip") {
      // ip [options] netns exec NAME CMD; "ip -all netns exec CMD".
      const size_t object = read_options(c.words, at, {"nbfrc", "", ""}, nullptr);
      // "-all" has to be known because it removes the NAME word from the line. Only the words
      // before the object are searched, and the index is limited to the word count so that the
      // iterators stay in range.
      const bool all = std::find(c.words.begin() + static_cast<std::ptrdiff_t>(at), c.words.begin() + static_cast<std::ptrdiff_t>(std::min(object, c.words.size())), "-all") !=
                       c.words.begin() + static_cast<std::ptrdiff_t>(std::min(object, c.words.size()));
      // ip accepts shortened words, so a beginning of "netns" is enough. At least three letters
      // are asked for, because "n" and "ne" also begin "neigh".
      if (!std::string_view("netns").starts_with(word_at(c, object)) || word_at(c, object).size() < 3) break;
      // An empty word is a beginning of everything, so a missing sub-command must be ruled out
      // separately.
      if (!std::string_view("exec").starts_with(word_at(c, object + 1)) || word_at(c, object + 1).empty()) break;
      // Two words, object and exec, are stepped over, and NAME as a third unless "-all" was given.
      // In "ip netns exec blue rm x" the object is word 1, so the command starts at word 4, rm.
      command_at(c, object + 2 + (all ? 0 : 1), out, false);
      break;
    }
    if (!in_list(sub, r.subs)) continue;
    // Starts behind the sub-command. Values of script options, such as perf's "--pre", go straight
    // to `scripts`.
    at = read_options(c.words, at + 1, r.options, &out.scripts);
    // For "direnv exec . rm x" the options end at word 2, the directory, and the 1 moves on to rm
    // at word 3.
    at += r.operands;
    command_at(c, at, out, false);
  }
  // These forms have a second word, "record", before the options, so the table with its single
  // sub-command cannot describe them. Reading starts three words after perf for that reason.
  if (name == "perf" && in_list(sub, "mem c2c kmem sched lock kwork kvm") && word_at(c, c.program + 2) == "record") {
    // perf mem/c2c/kmem/sched/lock record CMD.
    command_at(c, read_options(c.words, c.program + 3, {"CDeGIMoprtxcFjkmu", "SIz", kPerfValues}, nullptr), out, false);
  }
  for (const auto& r : kScriptRunners) {
    if (name != r.program) continue;
    // For nix-shell this call does all the work: the value of "--run" or "--command" lands in
    // `scripts`, and the index is not used further.
    const size_t from = read_options(c.words, c.program + 1, r.options, &out.scripts);
    if (name == "npx") command_at(c, from, out, false);
  }
  if (name == "npm" && sub == "explore") {
    // npm explore PKG -- CMD: the words after "--" go to a shell.
    const auto it = std::find(c.words.begin() + static_cast<std::ptrdiff_t>(c.program), c.words.end(), "--");
    // Joined to one line because a shell reads it. The second test leaves out a "--" with nothing
    // behind it.
    if (it != c.words.end() && it + 1 != c.words.end()) out.scripts.push_back(join(std::span(it + 1, c.words.end())));
  }
  // The command is the rest of the words behind the option, not a single value, so an OptionSpec
  // does not fit. The search stops at the first match because later ones belong to the command: in
  // "nix develop -c sh -c 'rm x'" the range starts at sh.
  if (name == "nix" && (sub == "develop" || sub == "shell")) {
    for (size_t i = c.program + 2; i < c.words.size(); ++i) {
      if (c.words[i] == "-c" || c.words[i] == "--command") {
        command_at(c, i + 1, out, false);
        break;
      }
    }
  }
  deferred_findings(c, out);
  // Called without piped text, so only inputs from the words are filled in. When the standard
  // input is known, parallel_commands runs the same reading with it.
  if (name == "parallel" || name == "sem") parallel(c, out);
  if (name == "hyperfine") hyperfine(c, out);
  container_runs(c, out);
  if (name == "runcon") runcon(c, out);
  // The script text depends on input that is known only at run time, so it cannot be judged here.
  // The verdict goes to `later`, where something stricter still takes precedence.
  if (xargs_fills_script(c)) out.later = V::ask(kReasonRuntimeName);
}

// Runs the reading of runner_findings again with the piped text, on a Findings of its own, and
// hands back only the scripts. "parallel rm -f" with the lines a and b gives "rm -f a" and "rm -f
// b". The result is empty for other programs.
std::vector<std::string> parallel_commands(const Located& c, std::string_view input) {
  Findings out;
  if (c.name == "parallel" || c.name == "sem") parallel(c, out, input);
  return std::move(out.scripts);
}

// Walks the words between xargs and its command, so an "-a" that belongs to the command is not
// mistaken for the option. If the option is repeated, the last file is returned.
std::optional<std::string> xargs_arg_file(const Located& c) {
  const auto [xargs, from] = xargs_options(c);
  std::optional<std::string> file;
  for (size_t i = xargs + 1; i < from; ++i) {
    const std::string_view w = c.words[i];
    if ((w == "-a" || w == "--arg-file") && i + 1 < from) {
      // Moving the index on keeps the file name from being read as an option in the next round.
      file = c.words[++i];
    } else if (w.starts_with("--arg-file=")) {
      file = w.substr(11);
    } else if (w.starts_with("-a") && w.size() > 2) {
      file = w.substr(2);
    } else if (w.size() == 2 && contains("dEILnPs", w.substr(1))) {
      // Without this step a value could be taken for an option of its own. Only two-character
      // words need it, since an attached value as in "-n1" is part of the same word.
      ++i;  // the option's value
    }
  }
  return file;
}

// Without a replace string the result is one command line with the input at its end; with one, it
// is a command line for each line of input. "xargs -I{} rm -rf {}/x" with the lines a and b gives
// "rm -rf a/x" and "rm -rf b/x".
std::vector<std::string> xargs_commands(const Located& c, std::string_view input) {
  const auto [xargs, from] = xargs_options(c);
  // No xargs among the words means there is nothing to build, and the echo below must not be
  // added.
  if (xargs == c.words.size()) return {};
  std::string mark;
  for (size_t i = xargs + 1; i < from; ++i) {
    const std::string_view w = c.words[i];
    if ((w == "-I" || w == "--replace") && i + 1 < from) mark = c.words[i + 1];
    if (w.starts_with("-I") && w.size() > 2) mark = w.substr(2);
    if (w == "-i" || w == "--replace") mark = "{}";
    if (w.starts_with("-i") && w.size() > 2) mark = w.substr(2);
    if (w.starts_with("--replace=")) mark = w.substr(10);
  }
  std::vector<std::string> command(c.words.begin() + static_cast<std::ptrdiff_t>(from), c.words.end());
  // xargs runs echo when it is given no command.
  if (command.empty()) command.emplace_back("echo");
  // The input is added as it stands: "rm -f" with "a b" gives "rm -f a b". Returning here also
  // guarantees a mark that is not empty for the replacement below, where an empty one would match
  // at every position.
  if (mark.empty()) return {join_words(command) + " " + std::string(input)};
  std::vector<std::string> out;
  // At most 16 lines are turned into commands, which bounds the work for a long input.
  for (std::string_view rest = input; !rest.empty() && out.size() < 16;) {
    const std::string_view line = trim_ws(rest.substr(0, rest.find('\n')));
    // The last line may lack a newline; then all that is left is removed and the loop ends.
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') == std::string_view::npos ? rest.size() : rest.find('\n') + 1));
    // A fresh copy for each line, because the replacement overwrites the marks that the next line
    // needs.
    std::vector<std::string> filled = command;
    for (auto& w : filled) {
      // Continues behind the inserted line, so input that contains the mark itself does not keep
      // the loop running. Each word is filled on its own, and a word may hold the mark more than
      // once.
      for (size_t p = w.find(mark); p != std::string::npos; p = w.find(mark, p + line.size())) w.replace(p, mark.size(), line);
    }
    out.push_back(join_words(filled));
  }
  return out;
}

}  // namespace policy_detail

}  // namespace velmo
