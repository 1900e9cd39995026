// Remembered approvals compare what the shell runs: a later command is covered only when it runs
// plain words of the same shape and names nothing outside the session's folders.
#include <gtest/gtest.h>

#include "core/json.h"
#include "tools/permissions.h"

namespace velmo {
namespace {

// Whether "allow, don't ask again" for `remembered` lets `later` run unasked in a session working in
// /ws (with /shared as an extra root).
bool covered_later(std::string_view remembered, std::string_view later) {
  const std::vector<std::filesystem::path> roots{"/ws", "/shared"};
  const Json a{{"command", remembered}};
  const Json b{{"command", later}};
  return remembered_approval_key("bash", a) == remembered_approval_key("bash", b) &&
         may_honour_remembered_approval("bash", b, roots);
}

// An option the shell decodes to bytes that are no UTF-8 ("$'-\xff'") still gives a key of its own.
TEST(RememberedShape, OptionsDecodedToInvalidUtf8GiveAKey) {
  std::string key;
  EXPECT_NO_THROW(key = remembered_approval_key("bash", Json{{"command", "cat $'-\\xff' f"}}));
  EXPECT_NE(key, remembered_approval_key("bash", Json{{"command", "cat f"}}));
}

TEST(RememberedShape, ApprovedAndLaterPairs) {
  struct Row {
    std::string_view remembered, later;
    bool covered;
  };
  const Row rows[] = {
      // The same words, however they are quoted or escaped.
      {"cat notes.md", "cat 'notes.md'", true},
      {"cat notes.md", "cat \"notes\".md", true},
      {"cat notes.md", "cat $'notes.md'", true},
      // The program word is part of the signature, which is taken as written.
      {"cat notes.md", "c\\at notes.md", false},
      {"ls -la", "ls -l -a", true},
      {"ls -la", "ls $'-la'", true},
      // Combined short options and long-option beginnings are the options they stand for.
      {"git push", "git push -qf", false},
      {"git push -q", "git push -q --forc", false},
      {"rm a.log", "rm --rec d", false},
      {"rm a.log", "rm --forc a.log", false},
      {"git clean -n", "git clean --forc", false},
      {"git rm --cached a", "git rm --cached --f a", false},
      // Words the shell changes before it runs them are never covered.
      {"cat notes.md", "cat *.md", false},
      {"cat notes.md", "cat {a,b}.md", false},
      {"cat notes.md", "cat \"$F\"", false},
      {"cat notes.md", "cat ~user/x", false},
      {"ls src", "ls $(pwd)", false},
      {"git status", "git status `x`", false},
      // Settings must match.
      {"git -c color.ui=never log", "git -c color.ui=never log", true},
      {"git -c color.ui=never log", "git -c core.pager=evil log", false},
      {"git log", "git -c core.pager=evil log", false},
      {"git -c color.ui=never log", "git -c http.sslVerify=false log", false},
      // Every path stays inside the folders, however it is written.
      {"cat notes.md", "cat \\/etc/hosts", false},
      {"cat notes.md", "cat '/etc/hosts'", false},
      {"cat notes.md", "cat //etc/hosts", false},
      {"dd if=a.img of=b.img", "dd if=a.img of=c.img", true},
      {"dd if=a.img of=b.img", "dd if=a.img of=//dev/sda", false},
      {"dd if=a.img of=b.img", "dd if=a.img of=/dev/sda", false},
      {"dd if=a.img of=b.img", "dd if=a.img of=~/.bashrc", false},
      {"dd if=a.img of=b.img", "dd if=/etc/shadow of=b.img", false},
      {"dd if=a.img of=b.img", "dd if=../../x of=b.img", false},
      {"make CC=gcc", "make CC=/ws/bin/gcc", true},
      {"tar -czf a.tgz src", "tar -czf/etc/a.tgz src", false},
      // A runner's shape is the program it runs.
      {"sudo -u me make", "sudo -u you make", true},
      {"sudo -u me make", "sudo -u me make -B", false},
      {"sudo -u me make", "sudo -u me rm out", false},
      {"env A=1 ls", "env A=1 ls -la", false},
      {"env A=1 ls", "env A=1 ls", true},
      {"env A=1 ls", "env LD_PRELOAD=b.so ls", false},
      {"sudo A=1 make", "sudo PATH=/tmp/x make", false},
  };
  for (const Row& r : rows) EXPECT_EQ(covered_later(r.remembered, r.later), r.covered) << r.remembered << " -> " << r.later;
}

TEST(RememberedShape, ReadsTheWordsTheShellRuns) {
  std::vector<std::string> operands = command_shape("cp -v {/etc/hosts,b} c").operands;
  std::sort(operands.begin(), operands.end());
  EXPECT_EQ(operands, (std::vector<std::string>{"/etc/hosts", "b", "c"}));
  const std::vector<std::filesystem::path> roots{"/ws"};
  EXPECT_TRUE(names_target_outside("cat {/etc/hosts,b}", roots));
  EXPECT_TRUE(names_target_outside("cat \\/etc/hosts", roots));
  EXPECT_TRUE(names_target_outside("dd of=//dev/sda", roots));
  EXPECT_TRUE(names_target_outside("dd of=~/.bashrc", roots));
  EXPECT_FALSE(names_target_outside("dd if=a of=/ws/b", roots));

  const CommandShape sudo = command_shape("sudo -u me git --no-pager -c a.b=c push --mirr");
  EXPECT_EQ(sudo.program, "git");
  EXPECT_EQ(sudo.subcommand, "push");
  EXPECT_EQ(sudo.settings, (std::vector<std::string>{"a.b=c"}));
  EXPECT_EQ(sudo.options, (std::vector<std::string>{"--mirror", "--no-pager", "-c"}));

  EXPECT_TRUE(pushes_by_force("git push --force-w origin main"));
  EXPECT_TRUE(pushes_by_force("git push -qf"));
  EXPECT_TRUE(pushes_by_force("git push origin {+main,dev}"));
  EXPECT_FALSE(pushes_by_force("git push --follow-tags"));
  EXPECT_TRUE(deletes_forcibly_or_recursively("rm --recursive d"));
  EXPECT_TRUE(deletes_forcibly_or_recursively("r\\m -r d"));
  EXPECT_TRUE(deletes_forcibly_or_recursively("rm {-r,d}"));

  EXPECT_TRUE(runs_plain_words("git commit -m 'a message' -- \"x y\""));
  EXPECT_FALSE(runs_plain_words("ls *.c"));
  EXPECT_FALSE(runs_plain_words("echo {a,b}"));
  EXPECT_FALSE(runs_plain_words("echo ${x}"));
}

}  // namespace
}  // namespace velmo
