// Commands formed from the text's own pieces and text that builtins and settings run: each is judged
// at least as strictly as the plain command it forms.
#include <gtest/gtest.h>

#include "policy/policy.h"
#include "policy/policy_internal.h"

namespace velmo::policy_expand_test {
namespace {

using policy_detail::severity;

PolicyVerdict judge(std::string_view text) { return classify_command(text, 0); }

// Plain forms and their respellings; a respelling is never milder than its plain form.
struct Respelled {
  std::string_view plain;
  std::vector<std::string_view> respellings;
};

void expect_never_milder(const std::vector<Respelled>& table) {
  for (const auto& row : table) {
    const PolicyVerdict plain = judge(row.plain);
    ASSERT_NE(plain.kind, Decision::Allow) << row.plain;
    for (const auto text : row.respellings) {
      const PolicyVerdict got = judge(text);
      EXPECT_GE(severity(got), severity(plain)) << text << "  (plain: " << row.plain << " → " << plain.reason << "; got "
                                                << got.reason << ")";
    }
  }
}

TEST(CommandPolicyExpand, NamesAndTargetsFormedFromTheTextAreJudgedAsWrittenOut) {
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
    EXPECT_NE(judge(text).kind, Decision::Allow) << text;
  }
  EXPECT_EQ(judge("BASH_ENV=/tmp/x bash s.sh").reason, policy_detail::kReasonRunsTextLater);
  // Resetting or listing runs nothing.
  for (const auto text : {"trap - EXIT", "trap -p", "trap '' INT", "mapfile -t lines < f", "hash -r", "hash ls",
                          "export EDITOR=vim; git commit", "export PAGER='less -R'", "export LESSOPEN='| lesspipe %s'"}) {
    EXPECT_EQ(judge(text).kind, Decision::Allow) << text;
  }
}

// The same act through another tool, a relay, a wrapper or a program no rule knows.
TEST(CommandPolicyExpand, OtherToolsRelaysWrappersAndUnknownProgramsAreNeverMilder) {
  expect_never_milder({
      {"shutdown now",
       {"openrc-shutdown -p now", "openrc shutdown", "s6-linux-init-shutdown -p now", "s6-svscanctl -7 /run/service",
        "runit-init 0", "dinitctl shutdown", "loginctl poweroff", "foo sh -c 'shutdown now'", "mytool shutdown now",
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

// Values the text cannot know (file names, the environment) are not guessed at: a loop over files
// stays what removing one file is.
TEST(CommandPolicyExpand, NotStricterThanWhatTheTextForms) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(judge(c.text).kind, c.want) << c.text << " → " << judge(c.text).reason;
  }
}

// The evaluation is bounded: many values and long texts neither explode nor stop being judged.
TEST(CommandPolicyExpand, EvaluationIsBounded) {
  std::string loop = "for x in";
  for (int i = 0; i < 500; ++i) loop += " v" + std::to_string(i);
  loop += " shutdown; do $x now; done";
  EXPECT_NE(judge(loop).kind, Decision::Allow);
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "x" + std::to_string(i) + "=ls; $x" + std::to_string(i) + " -l; ";
  many += "y=shutdown; $y now";
  EXPECT_EQ(judge(many).kind, Decision::Deny);
  EXPECT_NE(judge("a{b,c}{d,e}{f,g}{h,i}{j,k}{l,m}{n,o}{p,q}{r,s}{t,u}{v,w}").kind, Decision::Deny);
}

}  // namespace
}  // namespace velmo::policy_expand_test
