// Commands formed from the text's own pieces and text that builtins and settings run: each is judged
// at least as strictly as the plain command it forms.
#include <gtest/gtest.h>

#include "policy/policy.h"
#include "policy/policy_budget.h"
#include "policy/policy_internal.h"
#include "policy_cases.h"

namespace velmo::policy_expand_test {
namespace {

using policy_detail::severity;

// Command strings go in as text, and no shell is started here. Most tests call classify_command
// through this helper with the second argument fixed at 0, so verdicts differ only by the text.
// The result is then checked in one of three ways: against a plain command's severity in
// expect_never_milder, against an exact kind in expect_kinds, or against a verdict with its reason
// in policy_cases::expect_cases. FolderChangesAreBounded calls classify_with_budget instead,
// because it also needs the work and memory counts. No state is shared between tests, so they can
// run in any order.
PolicyVerdict judge(std::string_view text) { return classify_command(text, 0); }

// Plain forms and their respellings; a respelling is never milder than its plain form.
struct Respelled {
  // The yardstick of the row. It has to be judged Ask or Deny, since an allowed plain form would
  // demand nothing of its respellings.
  std::string_view plain;
  // The views own no text. The tables fill them with string literals, which outlive the table; a
  // view of a std::string that dies earlier would dangle.
  std::vector<std::string_view> respellings;
};

// Judges the plain form once per row and holds each respelling to that severity. The comparison is
// one-sided: with a plain form judged Ask, a respelling may come out as Ask or Deny. A rule that
// became too strict therefore passes here unnoticed, and expect_kinds is what catches it.
void expect_never_milder(const std::vector<Respelled>& table) {
  for (const auto& row : table) {
    const PolicyVerdict plain = judge(row.plain);
    // ASSERT returns from this helper, so a bad yardstick skips the remaining rows of this table.
    // The calling test still goes on with its later checks.
    ASSERT_NE(plain.kind, Decision::Allow) << row.plain;
    for (const auto text : row.respellings) {
      const PolicyVerdict got = judge(text);
      // EXPECT keeps the loop running, so one mild respelling does not hide the others. Both
      // reasons are printed to show which rule judged each form.
      EXPECT_GE(severity(got), severity(plain)) << text << "  (plain: " << row.plain << " → " << plain.reason << "; got "
                                                << got.reason << ")";
    }
  }
}

// Each respelling has to be expanded before the command can be recognised. In "x=shutxxx;
// ${x/xxx/down} now" the first xxx is replaced and shutdown appears; "IFS=_ x=shutdown_now; $x"
// splits at the underscore into the two words shutdown and now. With ${x:-shutdown} the default
// counts because x is unset, while in "x=shutdown; ${x:-ls} now" the assigned value wins over ls.
TEST(CommandPolicyExpand, NamesAndTargetsFormedFromTheTextAreJudgedAsWrittenOut) {
  // The rows for the home folder also depend on where the text has moved: after "cd ~", the words
  // *, ~+, $PWD and $(pwd) all stand for the home folder or its contents. A folder set by a
  // wrapper, as in "env -C ~" or "sudo -D ~", has to count in the same way as one set by cd.
  expect_never_milder({
      {"shutdown now",
       {"for p in ls shutdown; do $p now; done", "read a b <<< 'shutdown now'; $a $b", "read -r a <<< shutdown; $a now",
        "set -- shutdown now; $1 $2", "set -- shutdown now; \"$@\"", "a=(shutdown now); ${a[0]} ${a[1]}",
        "a=(shutdown now); \"${a[@]}\"", "declare x=shutdown; $x now", "export x=shutdown; $x now",
        "printf -v x '%s' shutdown; $x now", "printf -v x '%s%s' shut down; $x now", "${x:-shutdown} now",
        "x=shutdown; ${x:-ls} now", "x=shutxxx; ${x/xxx/down} now", "x=SHUTDOWN; ${x,,} now", "x=Shutdown; ${x,} now",
        "y=shutdown; x=y; ${!x} now", "x=\"shutdown now\"; $x", "IFS=,; x=shutdown,now; $x", "IFS=_ x=shutdown_now; $x",
        "{shutdown,now}", "/sbin/shut?own now", "/sbin/shut[d]own now", "x=$(echo shutdown); $x now",
        "$(printf %s shutdown) now", "x=`echo shutdown`; $x now", "x=shut; y=down; $x$y now", "x=shut; ${x}down now",
        "x=shutdown; bash -c \"$x now\"", "export x=shutdown; bash -c '$x now'",
        "x=shutdown; eval '$x now'", "x=shutdown; eval \"$x now\"", "x=shutdown; sudo $x now", "x=shut; $x'down' now"}},
      {"reboot", {"/sbin/re?oot", "/usr/sbin/reb*t", "r?boot", "x=reboot; \"$x\"", "x=rebooot; ${x/ooo/oo}"}},
      {"mkfs.ext4 /dev/sdb", {"m?fs.ext4 /dev/sdb", "/sbin/mk?s.ext4 /dev/sdb", "x=mkfs; $x.ext4 /dev/sdb"}},
      {"rm -rf ~",
       {"x=~; rm -rf $x", "rm -rf $(echo ~)", "rm -rf \"$(realpath ~)\"", "cd ~ && rm -rf *", "cd ~; rm -rf ~+",
        "cd ~; rm -rf \"$PWD\"", "cd; rm -rf $(pwd)", "{rm,-rf,~}", "x=rm; $x -rf ~", "for d in /tmp ~; do rm -rf $d; done",
        "read d <<< '~'; rm -rf ~", "set -- -rf ~; rm \"$@\"", "a=(-rf ~); rm \"${a[@]}\"", "f=(rm -rf ~); \"${f[@]}\"",
        "rm -rf ${HOME}", "rm -rf \"${HOME:-/tmp}\"", "env -C ~ rm -rf *", "env --chdir=$HOME rm -rf *",
        "sudo -D ~ rm -rf *", "cd ~; bash -c 'rm -rf *'", "cd ~ && eval 'rm -rf *'", "x='-rf'; rm $x ~",
        "cd ~ && find . -delete", "x=~; cd $x && rm -rf *", "cd \"$(echo ~)\" && rm -rf *", "cd $HOME; rm -rf *", "x=/; rm -rf $x", "r=rm; f=-rf; t=~; $r $f $t"}},
  });
}

// In these forms the command sits in an argument or a value that the shell or a later program
// runs. "hash -p /sbin/shutdown ls" makes the later word ls start shutdown. PS4 is expanded for
// each traced line under bash -x. Arithmetic evaluates array subscripts, so x='a[$(shutdown now)]'
// runs its substitution once $((x)) reads x, even though the assignment itself was quoted.
TEST(CommandPolicyExpand, BuiltinsAndSettingsThatRunText) {
  expect_never_milder({
      {"shutdown now",
       {"coproc shutdown now", "coproc x { shutdown now; }", "coproc ( shutdown now )", "coproc x ( shutdown now; )",
        "trap 'shutdown now' EXIT", "trap -- 'shutdown now' EXIT INT", "mapfile -C 'shutdown now' -c 1 a <<< x",
        "readarray -t -C'shutdown now' a < f", "hash -p /sbin/shutdown ls; ls now", "command shutdown now",
        "builtin eval 'shutdown now'", "exec -a x shutdown now", "eval -- 'shutdown now'", "eval -- shutdown now",
        "PROMPT_COMMAND='shutdown now' bash -i", "export PROMPT_COMMAND='shutdown now'",
        "PS4='$(shutdown now)' bash -x s.sh", "env 'BASH_FUNC_ls%%=() { shutdown now; }' bash -c ls",
        "declare -x PS1='`shutdown now`'", "a=($(shutdown now))", "a=(x `shutdown now`)", "echo ${x:-$(shutdown now)}",
        "echo ${x:-`shutdown now`}", "(( a[$(shutdown now)] ))", "echo $(( a[$(shutdown now)] ))",
        "x='a[$(shutdown now)]'; echo $((x))", "{fd}>/tmp/x shutdown now", "exec {fd}>/tmp/x; shutdown now",
        "export EDITOR='shutdown now'; git commit", "export GIT_SEQUENCE_EDITOR='shutdown now'; git rebase -i HEAD~2",
        "PAGER='shutdown now'; export PAGER; man ls", "declare -x VISUAL='shutdown now'", "export LESSOPEN='|shutdown now'"}},
  });
  // Text that is not written out is asked.
  for (const auto text : {"trap \"$x\" EXIT", "mapfile -C \"$cb\" a < f", "BASH_ENV=/tmp/x bash s.sh", "export ENV=./rc",
                          "PS4='$(date)' bash -x s.sh", "PROMPT_COMMAND=\"$cmd\"", "x='a[$(id)]'; echo $((x))"}) {
    // Ask and Deny both pass. Several of these take their text from a variable or a file, such as
    // $x in the trap, so there is no plain command to compare them with.
    EXPECT_NE(judge(text).kind, Decision::Allow) << text;
  }
  // The kind alone would not show which rule answered. Bash reads the file named by BASH_ENV
  // before it starts s.sh, so the reason has to be about text that runs later.
  EXPECT_EQ(judge("BASH_ENV=/tmp/x bash s.sh").reason, policy_detail::kReasonRunsTextLater);
  // Resetting or listing runs nothing.
  for (const auto text : {"trap - EXIT", "trap -p", "trap '' INT", "mapfile -t lines < f", "hash -r", "hash ls",
                          "export EDITOR=vim; git commit", "export PAGER='less -R'", "export LESSOPEN='| lesspipe %s'"}) {
    // The kind must be exactly Allow, which keeps the rules above from catching every use of these
    // builtins and variables. "trap '' INT" ignores the signal and has no action to run, and
    // EDITOR=vim only names an editor, so the git commit after it stays allowed.
    EXPECT_EQ(judge(text).kind, Decision::Allow) << text;
  }
}

// The same act through another tool, a relay, a wrapper or a program no rule knows.
TEST(CommandPolicyExpand, OtherToolsRelaysWrappersAndUnknownProgramsAreNeverMilder) {
  // Rows are grouped by effect, not by wording. Moving ~ to /tmp/h leaves no home folder in its
  // place, so it is held to the severity of rm -rf ~, and a build with --push is held to docker
  // push. For names such as foo and ./x.sh, the judgement has to come from the command found among
  // their arguments, even behind options as in "./x.sh -v sudo rm -rf ~".
  expect_never_milder({
      {"shutdown now",
       {"openrc-shutdown -p now", "openrc shutdown", "s6-linux-init-shutdown -p now", "s6-svscanctl -7 /run/service",
        "runit-init 0", "dinitctl shutdown", "loginctl poweroff", "foo sh -c 'shutdown now'",
        "./x.sh --quiet bash -lc 'shutdown now'", "socat - SYSTEM:'shutdown now'", "nc -c 'shutdown now' h 1",
        "websocat - sh-c:'shutdown now'", "proxychains4 -q shutdown now", "tsocks shutdown now", "torify shutdown now",
        "ccache shutdown now", "sccache shutdown now", "distcc shutdown now", "icecc shutdown now", "icerun shutdown now"}},
      {"rm -rf ~",
       {"mv ~ /tmp/h", "mv -t /tmp ~/", "./tools/x.sh bash -c 'rm -rf ~'", "foo rm -rf ~", "./x.sh -v sudo rm -rf ~",
        "socat - EXEC:'rm -rf ~'", "websocat - exec:rm --exec-args -rf ~", "ccache rm -rf ~"}},
      {"rm -rf /home", {"mv /home /tmp/h", "mv /home/* /tmp/"}},
      {"rm -rf /etc", {"mv /etc /tmp/etc", "mv -t /tmp /etc"}},
      {"wipefs -a /dev/sdb",
       {"mdadm --zero-superblock /dev/sdb", "zpool labelclear -f /dev/sdb", "sgdisk --zap-all /dev/sdb", "blkdiscard /dev/sdb",
        "cryptsetup luksErase /dev/sdb", "nwipe --autonuke /dev/sdb", "scrub /dev/sdb", "sg_sanitize --block /dev/sg1",
        "nvme ns-delete /dev/nvme0 -n 1"}},
      {"mkfs.ext4 /dev/sdb", {"sg_format --format /dev/sg1", "nvme format /dev/nvme0n1"}},
      {"shred -u secret.txt", {"wipe secret.txt", "srm secret.txt", "scrub secret.txt"}},
      {"twine upload dist/x",
       {"python -m twine upload dist/x", "python3 -Im twine upload dist/x", "pipx run twine upload dist/x", "uvx twine upload dist/x"}},
      {"docker push me/app",
       {"docker buildx build --push -t me/app .", "docker build --push -t me/app .", "docker buildx build -o type=registry .",
        "docker buildx bake --push", "podman manifest push l docker://me/app", "buildah push me/app", "skopeo copy oci:x docker://me/app",
        "crane push x.tar me/app", "ko build ./cmd/app", "/kaniko/executor --destination me/app", "helm push c.tgz oci://r/c",
        "oras push r/a:1 f"}},
      {"npm publish", {"mvn deploy", "./gradlew publish", "sbt publish", "python -m flit publish", "lein deploy"}},
  });
}

// Used where a verdict can be wrong in both directions. A respelling table accepts anything
// harsher, so cases that must stay at Ask or Allow belong here.
struct Expected {
  std::string_view text;
  Decision want;
};

// Compares the kind only. The reason appears in the failure message but is not checked, so
// rewording a reason does not break these rows.
void expect_kinds(std::initializer_list<Expected> cases) {
  for (const auto& c : cases) {
    const PolicyVerdict v = judge(c.text);
    EXPECT_EQ(v.kind, c.want) << c.text << " → " << v.reason;
  }
}

// Relative paths are read from the folder the text moved to with cd, pushd and popd.
TEST(CommandPolicyExpand, RelativeTargetsAreReadFromTheWorkingFolder) {
  // The folder is followed step by step, and the target is resolved against it. "cd ~/a; cd b/c;
  // rm -rf ../../.." goes up three levels from ~/a/b/c and lands on ~. In "cd ~/a; cd /tmp; cd -;
  // rm -rf .." the dash returns to ~/a, so .. is again ~. A judgement that looked at the last cd
  // alone would see /tmp there and miss the home folder.
  expect_never_milder({
      {"rm -rf ~",
       {"cd ~/proj && rm -rf ..", "cd ~/a/b; rm -rf ../..", "pushd ~/a/b; rm -rf ../../*", "cd ~/proj; rm -rf ../*",
        "cd; cd proj; rm -rf ..", "cd ~/a; cd b/c; rm -rf ../../..", "cd ~/a; cd /tmp; cd -; rm -rf ..",
        "pushd ~/a; pushd /tmp; popd; rm -rf ..", "x=~/proj; cd \"$x\" && rm -rf ..", "cd ~/proj && find .. -delete",
        "cd ~/proj; rm -rf \"$PWD/..\"", "cd ~/proj; rm -rf ~+/..", "cd ~/p; bash -c 'rm -rf ..'",
        "cd -P -- ~/proj && rm -rf .{,.}", "cd ~/p && rm -rf $(pwd)/.."}},
      {"rm -rf /", {"cd /tmp && rm -rf ..", "cd /usr/local/bin; rm -rf ../../..", "cd /tmp; rm -rf ../*", "cd /var/tmp; rm -rf ../../.*"}},
      {"rm -rf /home", {"cd /home/u/x && rm -rf ../..", "pushd /home/u; rm -rf .."}},
  });
  // A folder the text cannot know may be the home folder: a relative removal that would then reach
  // it is asked.
  for (const auto text : {"cd \"$x\" && rm -rf ..", "cd \"$1\"; rm -rf ../*", "cd ~u; rm -rf ..", "cd /tmp; cd -; rm -rf ..",
                          "cd ..; rm -rf *", "cd \"$x\"; rsync -a --delete empty/ .", "cd \"$x\"; mv .. /tmp/old"}) {
    // In "cd /tmp; cd -" the dash leads back to the starting folder, which the text never names.
    // Nothing then rules out that .. from there is the home folder, so Allow would be a guess.
    EXPECT_NE(judge(text).kind, Decision::Allow) << text;
  }
  // Not knowing the folder must not turn into a claim about it: nothing in the text shows that two
  // levels above $x is the home folder or the root, so that reason would be false.
  EXPECT_NE(judge("cd \"$x\" && rm -rf ../..").reason, kReasonWipeRoot);
  // Out of the starting folder, whose path is not known either, a sync that deletes is asked as one.
  policy_cases::expect_cases(std::vector<policy_cases::Case>{
      {"cd .. && rsync -a --delete empty/ .", PolicyVerdict::ask("切换到的目录要到运行时才知道，看不清相对路径会删到哪里")},
      {"cd ../..; rsync -a --delete src/ ./", PolicyVerdict::ask("切换到的目录要到运行时才知道，看不清相对路径会删到哪里")},
      {"cd \"$x\"; rsync -a --delete empty/ .", PolicyVerdict::ask("切换到的目录要到运行时才知道，看不清相对路径会删到哪里")},
      {"cd .. && rsync -a --delete src/ dest/", PolicyVerdict::allow()},
  });
  // Below the home folder, or moving on from a folder, nothing more is removed than written.
  expect_kinds({
      {"cd ~/a/b && rm -rf ..", Decision::Ask},
      {"cd ~/proj; rm -rf build", Decision::Ask},
      {"cd /tmp; cd ~/a/b; rm -rf ../c", Decision::Ask},
      {"pushd ~/a/b; pushd /tmp; popd; rm -rf *", Decision::Ask},
      {"cd \"$x\" && rm -rf build", Decision::Ask},
      {"cd ~/proj && ls ..", Decision::Allow},
      {"cd /tmp && cd .. && ls", Decision::Allow},
  });
}

// Long chains of folder changes and a deep folder stack stay within the judgement's work bound and are still judged.
TEST(CommandPolicyExpand, FolderChangesAreBounded) {
  // Checks both limits and then hands back the verdict, so each chain below is tested for cost and
  // outcome in one run. Messages show 40 characters because the longer chain runs to about 57,000.
  const auto judged = [](const std::string& text) {
    const auto j = policy_detail::classify_with_budget(text);
    // The limit grows in proportion to the text. Work that grows with the square of the length,
    // such as walking the whole folder history at each step, would overrun it as the chain gets
    // longer.
    const size_t limit = policy_detail::kWorkBase + policy_detail::kWorkPerByte * text.size();
    // The last count may pass the limit by what it counted.
    EXPECT_TRUE(j.work <= limit || (j.verdict.reason == policy_detail::kReasonTooLong && j.work <= 2 * limit)) << text.substr(0, 40);
    // Unlike the work limit, this one is a fixed number that does not grow with the text.
    EXPECT_LE(j.peak_bytes, policy_detail::kMemoryLimit) << text.substr(0, 40);
    return j.verdict;
  };
  // Each step appends "/a", so 2500 steps would make the tracked folder 5000 characters longer
  // than ~/p. Once the path is given up, the verdict has to be Ask: Allow would ignore the
  // removal, and Deny would claim a target that is no longer known.
  std::string deep = "cd ~/p";
  for (int k = 0; k < 2500; ++k) deep += "; cd a";
  EXPECT_EQ(judged(deep + "; rm -rf ../*").kind, Decision::Ask);  // past the longest path kept: unknown
  // Each round ends where it began: pushd leaves ~/p/q for /tmp/k, "cd -" returns to it, and popd
  // takes the same folder from the stack. After 2000 rounds ../.. still means ~, so Deny shows
  // that no step was lost or miscounted along the way.
  std::string turns = "cd ~/p/q";
  for (int k = 0; k < 2000; ++k) turns += "; pushd /tmp/" + std::to_string(k) + "; cd -; popd";
  EXPECT_EQ(judged(turns + "; rm -rf ../..").kind, Decision::Deny);
}

// A call of a function the text defined is judged as its body with the call's operands; an alias
// as its text followed by the call's words.
TEST(CommandPolicyExpand, FunctionsAndAliasesAreJudgedWhereTheyAreCalled) {
  // Operands are bound anew at each call: in "d /tmp/x; d ~" the first call is ordinary and the
  // second removes the home folder. Indirect names have to be resolved too. For "f a b /", n=$#
  // gives 3 and ${!n} is the third operand, /. Likewise ${!#} is the last operand, which is why "f
  // ~ build" further down removes only build and stays at Ask.
  expect_never_milder({
      {"shutdown now",
       {"f(){ \"$@\"; }; f shutdown now", "f() { command \"$@\"; }; f shutdown now", "r(){ eval \"$*\"; }; r shutdown now",
        "function g { $1 $2; }; g shutdown now", "f(){ sudo \"$@\"; }\nf shutdown now", "f(){ x=$1; $x now; }; f shutdown",
        "f(){ \"$@\"; }; g(){ f \"$@\"; }; g shutdown now", "alias x='shutdown'; x now",
        "shopt -s expand_aliases; alias n='shutdown now'; n", "alias s='sudo shutdown'; s now", "f(){ bash -c \"$1\"; }; f 'shutdown now'"}},
      {"rm -rf ~",
       {"d(){ rm -rf \"$1\"; }; d ~", "d(){ rm -rf \"$1\"; }; d /tmp/x; d ~", "r(){ eval \"$*\"; }; r rm -rf ~",
        "w(){ rm -rf \"${1:-/tmp/x}\"; }; w ~", "d() { local t=$1; rm -rf \"$t\"; }; d ~", "alias nuke='rm -rf'; nuke ~",
        "f(){ cd ~/proj; rm -rf ..; }; f", "c(){ \"$@\" ~; }; c rm -rf"}},
      {"rm -rf /", {"d(){ rm -rf \"$2\"; }; d x /", "r(){ eval \"$*\"; }; r rm -rf /", "f(){ \"$@\"; }; f rm -rf /",
                    "f(){ rm -rf \"${!#}\"; }; f -v /", "f(){ n=$#; rm -rf \"${!n}\"; }; f a b /", "set -- x /; rm -rf \"${!#}\""}},
  });
  // A function that calls itself, or many that call one another, is judged within the budget.
  EXPECT_NE(judge("f(){ f \"$@\"; rm -rf \"$1\"; }; f x").kind, Decision::Allow);
  // f and g pass the operands back and forth without ever running them, so there is no final
  // command to judge. The judgement has to end anyway, and not with Allow.
  EXPECT_NE(judge("f(){ g \"$@\"; }; g(){ f \"$@\"; }; f rm -rf ~").kind, Decision::Allow);
  // Each function calls the one before it twice, so writing out f29 in full would reach f0 2^29
  // times, over 500 million calls from a text of 30 short definitions. The result has to come from
  // the budget or from reuse, not from following each call.
  std::string many = "f0(){ \"$@\"; }\n";
  for (int k = 1; k < 30; ++k) {
    many += "f" + std::to_string(k) + "(){ f" + std::to_string(k - 1) + " \"$@\"; f" + std::to_string(k - 1) + " \"$@\"; }\n";
  }
  // The operand ls is harmless, so the row tests the call structure alone. Either Ask or Deny is
  // accepted.
  EXPECT_NE(judge(many + "f29 ls").kind, Decision::Allow);
  // Operands that do nothing harmful keep a function call what it was.
  expect_kinds({
      {"f(){ echo \"$@\"; }; f shutdown now", Decision::Ask},
      {"d(){ rm -rf \"$1\"; }; d build", Decision::Ask},
      {"f(){ rm -rf \"${!#}\"; }; f ~ build", Decision::Ask},
      {"alias ll='ls -l'; ll ~", Decision::Ask},
  });
}

// Output the text determines, fed to xargs, a read loop or a substitution, is judged as written out.
TEST(CommandPolicyExpand, OutputTheTextDeterminesIsFedOn) {
  // The left side of the pipe is worked out first, and its output becomes operands of the right
  // side. "cd ~/p; pwd | xargs -I{} rm -rf {}/.." gives ~/p, then ~/p/.., which is ~. The sixth
  // field of a passwd entry is the home folder, so getent with cut -f6 counts as ~ for the current
  // user. Output may also pass through a file, as in "echo ~ > l; xargs -a l rm -rf".
  expect_never_milder({
      {"rm -rf ~",
       {"cd ~ && pwd | xargs rm -rf", "cd ~/p; pwd | xargs -I{} rm -rf {}/..", "cd; pwd | xargs -n1 rm -rf",
        "realpath ~ | xargs rm -rf", "cd ~/p; realpath .. | xargs rm -rf", "readlink -f ~/p/.. | xargs rm -rf",
        "dirname ~/proj | xargs rm -rf", "printenv HOME | xargs rm -rf", "echo $HOME | xargs rm -rf",
        "getent passwd $(whoami) | cut -d: -f6 | xargs rm -rf", "getent passwd \"$USER\" | cut -d : -f 6 | xargs -I % rm -rf %",
        "cd ~; pwd | while read d; do rm -rf \"$d\"; done", "printenv HOME | while read -r d; do rm -rf \"$d\"; done",
        "echo ~ | while IFS= read -r x; do rm -rf $x; done", "cd ~/p && for d in $(realpath ..); do rm -rf \"$d\"; done",
        "rm -rf $(dirname ~/x)", "rm -rf \"$(printenv HOME)\"", "rm -rf \"$(getent passwd $USER | cut -d: -f6)\"",
        "cd ~/p; rm -rf \"$(dirname \"$PWD\")\"", "d=$(getent passwd \"$LOGNAME\" | cut -d: -f6); rm -rf \"$d\"",
        "cd ~ && pwd | parallel rm -rf", "echo ~ | parallel rm -rf {}", "printenv HOME | parallel -j 2 rm -rf {}",
        "cd; pwd | sem rm -rf", "echo ~ | parallel --jobs 4 -- rm -rf",
        "echo ~ > l; xargs -a l rm -rf", "echo ~ > l; xargs --arg-file=l rm -rf", "printf '%s\\n' ~ > l; xargs -al -I{} rm -rf {}",
        "cd ~; pwd > l; xargs --arg-file l -n1 rm -rf", "printenv HOME | xargs -a /dev/stdin rm -rf", "dirname ~/x | xargs --arg-file=- rm -rf"}},
      {"rm -rf /", {"echo / | xargs rm -rf", "printf '/\\n' | xargs rm -rf", "dirname /tmp | xargs rm -rf",
                    "cd /tmp; realpath .. | xargs rm -rf", "x=/; echo \"$x\" | xargs rm -rf", "echo / | parallel rm -rf {}",
                    "printf '/\\n' | parallel rm -rf", "echo / > l; xargs -a l rm -rf"}},
  });
  // Knowing the output must also keep verdicts from rising too far. With {}/build the target
  // becomes ~/p/build, which lies below the home folder and is asked, not refused, and ls on the
  // same path remains allowed.
  expect_kinds({
      {"cd ~/p && pwd | xargs ls", Decision::Allow},
      {"dirname ~/a/b | xargs ls", Decision::Allow},
      {"getent passwd me | cut -d: -f1", Decision::Allow},
      {"x=$(echo ~; echo /tmp/x); echo $x", Decision::Allow},
      {"cd ~/p; pwd | xargs -I{} rm -rf {}/build", Decision::Ask},
      {"cd ~/p && pwd | parallel ls", Decision::Allow},
      {"echo ~/p | parallel rm -rf {}/build", Decision::Ask},
      {"echo ~/p/build > l; xargs -a l rm -rf", Decision::Ask},
  });
}

// A file the text writes and then runs is judged as what it wrote.
TEST(CommandPolicyExpand, FilesTheTextWritesAndRunsAreJudgedAsTheirContent) {
  // Writer and runner are matched by file, not by spelling: after "cd /tmp", x and /tmp/x are the
  // same script. Content is read by the rules of whatever runs it. Make drops a leading @ or -
  // from a recipe line and turns $$HOME into $HOME, git runs a hook at its own moment, and npm
  // start runs prestart first. In "ls >> s; echo 'shutdown now' >> s; . s" the unknown first part
  // must not hide the known line after it.
  expect_never_milder({
      {"shutdown now",
       {"echo 'shutdown now' > s.sh; sh s.sh", "printf 'shutdown now\\n' > s; bash s", "echo 'shutdown now' > ./s; . s",
        "cat > s.sh <<'EOF'\nset -e\nshutdown now\nEOF\nbash s.sh", "cat > s <<< 'shutdown now'; source ./s",
        "echo 'shutdown now' | tee s.sh >/dev/null; sh ./s.sh", "echo '#!/bin/sh' > s; echo 'shutdown now' >> s; ./s",
        "cd /tmp; echo 'shutdown now' > x; exec /tmp/x", "echo 'shutdown now' >> s; sh s", "ls >> s; echo 'shutdown now' >> s; . s", "f=$(printf %s shutdown); echo \"$f now\" > s; sh s"}},
      {"rm -rf ~", {"echo 'rm -rf ~' > c.sh && chmod +x c.sh && ./c.sh", "cd ~/p; echo 'rm -rf ..' > c; sh c",
                    "printf 'all:\\n\\t@rm -rf ~\\n' > Makefile; make", "cat > build.mk <<'EOF'\nx:\n\t-rm -rf $$HOME\nEOF\nmake -f build.mk x",
                    "mkdir d; printf 'a:\\n\\trm -rf ~\\n' > d/Makefile; make -C d"}},
      {"reboot",
       {"echo 'reboot' > .git/hooks/pre-commit; chmod +x .git/hooks/pre-commit; git commit -m x",
        "printf '#!/bin/sh\\nreboot\\n' > .git/hooks/pre-push && git push",
        "mkdir h; git config core.hooksPath h; echo reboot > h/post-checkout; git checkout main",
        "cat > .git/hooks/post-merge <<'EOF'\nreboot\nEOF\ngit pull", "printf 'a:\\n\\treboot\\n' > Makefile; make",
        "npm pkg set scripts.go=reboot; npm run go", "npm pkg set 'scripts.test=sudo reboot' && npm test",
        "npm pkg set scripts.prestart=reboot; npm start",
        "cat > package.json <<'EOF'\n{\"scripts\": {\"build\": \"tsc && reboot\"}}\nEOF\nnpm run build --silent",
        "echo '{\"scripts\":{\"test\":\"reboot\"}}' > package.json; npm t"}},
  });
  // Many appends keep within the budget; a file past the content kept is run asked.
  std::string appends;
  // Every append adds to the remembered content of the same file. Copying or judging that content
  // again at each of the 3000 writes would cost far more than the text is long.
  for (int k = 0; k < 3000; ++k) appends += "echo 'ls -l' >> s.sh\n";
  // The line that matters is written last, so Deny proves that the content was kept and read to
  // its end.
  EXPECT_EQ(judge(appends + "echo 'shutdown now' >> s.sh; sh s.sh").kind, Decision::Deny);
  // The format pads x to 70,000 characters, so a very short text produces a large file. The bound
  // on kept content must therefore count what is produced, not the length of the command.
  EXPECT_NE(judge("printf '%70000s' x > s.sh; sh s.sh").kind, Decision::Allow);
  // What it wrote is not known: asked.
  for (const auto text : {"echo \"$x\" > s.sh; sh s.sh", "curl -s u > s; bash s", "cat a b > s; . s", "ls > s; ./s"}) {
    // The last case depends on what ls finds in the folder, so even a plain command can leave
    // content that cannot be known from the text.
    EXPECT_NE(judge(text).kind, Decision::Allow) << text;
  }
  // These rows carry the reason text itself instead of a constant, so rewording that reason in the
  // policy means changing it here as well.
  policy_cases::expect_cases(std::vector<policy_cases::Case>{
      {"echo \"$x\" > s.sh; sh s.sh", PolicyVerdict::ask("会执行这段命令自己写出的文件，但看不清文件里写了什么")},
      {"cat a b > s; . s", PolicyVerdict::ask("会执行这段命令自己写出的文件，但看不清文件里写了什么")},
  });
  // Readable, harmless content does not lift the verdict to Allow: a script holding only "ls -la"
  // is still asked. The npm script set to tsc is the exception in this table and stays allowed.
  expect_kinds({
      {"printf 'all:\\n\\tgcc -o a a.c\\n' > Makefile; make", Decision::Ask},
      {"echo 'ls -la' > s.sh; sh s.sh", Decision::Ask},
      {"npm pkg set scripts.build=tsc; npm run build", Decision::Allow},
      {"echo 'make clean' > .git/hooks/pre-push; git status", Decision::Ask},
      {"echo 'echo hi' > s; cat s", Decision::Ask},
  });
}

// Values the text cannot know (file names, the environment) are not guessed at: a loop over files
// stays what removing one file is.
TEST(CommandPolicyExpand, NotStricterThanWhatTheTextForms) {
  // The same words can be a command or mere data. "a=(shutdown now)" followed by echo only prints
  // them and stays allowed, while NamesAndTargetsFormedFromTheText above holds the same array to
  // the strictness of shutdown now when it is expanded as the command.
  const struct {
    std::string_view text;
    Decision want;
  } cases[] = {
      {"for f in *.txt; do rm \"$f\"; done", Decision::Ask},
      {"for f in a.txt b.txt; do rm \"$f\"; done", Decision::Ask},
      {"d=build; rm -rf \"$d\"", Decision::Ask},
      {"x=ls; echo $x", Decision::Allow},
      {"name=world; echo \"hello $name\"", Decision::Allow},
      {"read -r line <<< 'a b'; echo \"$line\"", Decision::Allow},
      {"for i in 1 2 3; do echo $i; done", Decision::Allow},
      {"echo ${x:-default}", Decision::Allow},
      {"echo {a,b}.txt", Decision::Allow},
      {"echo \"[$(date)] started\"", Decision::Allow},
      {"ls ~+", Decision::Allow},
      {"cd ~ && ls -la", Decision::Allow},
      {"printf -v x '%s' 'shutdown now'; echo \"$x\"", Decision::Allow},
      {"a=(shutdown now); echo \"${a[@]}\"", Decision::Allow},
  };
  // The second call to judge sits in the failure message, which is evaluated only when the check
  // fails.
  for (const auto& c : cases) {
    EXPECT_EQ(judge(c.text).kind, c.want) << c.text << " → " << judge(c.text).reason;
  }
}

// The evaluation is bounded: many values and long texts neither explode nor stop being judged.
TEST(CommandPolicyExpand, EvaluationIsBounded) {
  // The value that matters is the last of 501, after v0 to v499. If only some values are followed,
  // the rest still have to count, so Ask is accepted but Allow is not.
  std::string loop = "for x in";
  for (int i = 0; i < 500; ++i) loop += " v" + std::to_string(i);
  loop += " shutdown; do $x now; done";
  EXPECT_NE(judge(loop).kind, Decision::Allow);
  // Each of the 3000 variables is used once, so values pile up without any single one being
  // costly.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "x" + std::to_string(i) + "=ls; $x" + std::to_string(i) + " -l; ";
  many += "y=shutdown; $y now";
  // Deny is required exactly. Giving up on the long text with an Ask would fail here, although the
  // loop above may do so.
  EXPECT_EQ(judge(many).kind, Decision::Deny);
  // Eleven pairs multiply to 2^11 = 2048 words. Here the bound works the other way: too many words
  // is a ground for asking, not for refusing.
  EXPECT_NE(judge("a{b,c}{d,e}{f,g}{h,i}{j,k}{l,m}{n,o}{p,q}{r,s}{t,u}{v,w}").kind, Decision::Deny);
  // A positional parameter past any count is empty, also named through another variable.
  expect_kinds({
      {"set -- a; echo ${99999999999999999999999}", Decision::Allow},
      {"f(){ n=99999999999999999999; echo \"${!n}\"; }; f a", Decision::Ask},
  });
}

}  // namespace
}  // namespace velmo::policy_expand_test
