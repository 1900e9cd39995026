/*
 * Follows a tool call from its grading to the gate's answer. approval_question gives the call a
 * level, a summary and, for some calls, a policy; tool_permission_level then combines that with
 * the user's setting into run, ask or refuse. The second half covers remembered approvals: a key
 * built from the command's shape has to match, and the later command must also pass its own check.
 * The tests are largely tables whose rows don't depend on each other, and commands are only judged
 * as text, never run.
 */
#include "tools/permissions.h"

#include <gtest/gtest.h>

#include "policy/policy.h"

namespace velmo {
namespace {

// The index is cast to the level, so the table must stay in the order of the enum's values 0 to 3.
TEST(PermissionLevels, TextsAndLabels) {
  const std::pair<std::string_view, std::string_view> want[] = {
      {"L0", "只读"}, {"L1", "改项目"}, {"L2", "动环境"}, {"L3", "封死"}};
  ASSERT_EQ(permission_level_table().size(), 4u);
  for (uint8_t i = 0; i < 4; ++i) {
    const auto level = static_cast<PermissionLevel>(i);
    EXPECT_EQ(permission_level_table()[i].level, level);
    EXPECT_EQ(permission_level_text(level), want[i].first);
    EXPECT_EQ(permission_level_label(level), want[i].second);
  }
}

TEST(PermissionLevels, SettingFromSavedMode) {
  struct Row {
    std::string_view mode;
    bool auto_approve;
    uint8_t want;
  };
  // A known mode wins over auto_approve, whatever its case and surrounding blanks, the ideographic
  // space U+3000 included. Anything else falls back to the flag: "yolo" gives 2 with it and 1
  // without, and so does an empty mode. "full mode" is not taken as "full", so it gives 1.
  const Row rows[] = {
      {"cautious", false, 0}, {"standard", true, 1},  {"full", false, 2},   {" Full ", false, 2},
      {"CAUTIOUS", true, 0},  {"\u3000full\t", false, 2}, {"", true, 2},   {"", false, 1},
      {"yolo", true, 2},      {"yolo", false, 1},     {"full mode", false, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(permission_from_settings(r.mode, r.auto_approve), r.want) << '[' << r.mode << "] " << r.auto_approve;
  }
}

TEST(ApprovalQuestion, ByToolName) {
  struct Row {
    std::string_view tool;
    Json input;
    PermissionLevel level;
    std::optional<Decision> kind;
    std::string summary;
  };
  // A shell command is graded by its text, but a missing command, a number or an input that is no
  // object counts as an ordinary local command at L1. An agent is L2 only when its mode is the
  // string "write"; true leaves it at L0. A name outside the known set is asked about at L2, and a
  // name such as "{}" must appear in the summary literally, not be taken as a format placeholder.
  const Row rows[] = {
      {"read", Json::object(), PermissionLevel::L0, std::nullopt, ""},
      {"glob", Json::object(), PermissionLevel::L0, std::nullopt, ""},
      {"grep", Json::object(), PermissionLevel::L0, std::nullopt, ""},
      {"web_search", Json::object(), PermissionLevel::L0, std::nullopt, ""},
      {"skill", Json::object(), PermissionLevel::L0, std::nullopt, ""},
      {"edit", Json::object(), PermissionLevel::L1, std::nullopt, "会修改工作区里的文件"},
      {"write", Json::object(), PermissionLevel::L1, std::nullopt, "会修改工作区里的文件"},
      {"bash", {{"command", "ls"}}, PermissionLevel::L1, std::nullopt, "会运行一条本地命令"},
      {"bash", {{"command", "rm x"}}, PermissionLevel::L2, Decision::Ask, "会删除文件"},
      {"bash", {{"command", "shutdown /s"}}, PermissionLevel::L3, Decision::Deny, "会关机或重启"},
      {"bash", Json::object(), PermissionLevel::L1, std::nullopt, "会运行一条本地命令"},
      {"bash", {{"command", 42}}, PermissionLevel::L1, std::nullopt, "会运行一条本地命令"},
      {"bash", Json("rm x"), PermissionLevel::L1, std::nullopt, "会运行一条本地命令"},
      {"agent", {{"mode", "write"}}, PermissionLevel::L2, Decision::Ask, "这个子助手会修改工作目录里的文件"},
      {"agent", {{"mode", "readonly"}}, PermissionLevel::L0, std::nullopt, ""},
      {"agent", {{"mode", true}}, PermissionLevel::L0, std::nullopt, ""},
      {"todo", Json::object(), PermissionLevel::L2, Decision::Ask, "要执行一个没见过的工具「todo」"},
      {"env_info", Json::object(), PermissionLevel::L2, Decision::Ask, "要执行一个没见过的工具「env_info」"},
      {"mcp__fs__read", Json::object(), PermissionLevel::L2, Decision::Ask, "要执行一个没见过的工具「mcp__fs__read」"},
      {"Read", Json::object(), PermissionLevel::L2, Decision::Ask, "要执行一个没见过的工具「Read」"},  // case matters
      {"{}", Json::object(), PermissionLevel::L2, Decision::Ask, "要执行一个没见过的工具「{}」"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.tool) + " " + r.input.dump());
    const ToolAssessment a = approval_question(r.tool, r.input);
    EXPECT_EQ(a.level, r.level);
    EXPECT_EQ(a.summary, r.summary);
    // Fatal on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(a.policy.has_value(), r.kind.has_value());
    if (a.policy) {
      EXPECT_EQ(a.policy->kind, *r.kind);
      EXPECT_EQ(a.policy->reason, r.summary);
    }
  }
}

TEST(ApprovalAction, TableOverLevelsPoliciesAndSettings) {
  using K = Decision;
  // The summary and the policy's reason get different texts, so the result shows which of the two
  // was put before the user.
  const auto make = [](PermissionLevel level, std::optional<Decision> kind) {
    ToolAssessment a;
    a.level = level;
    a.summary = "SUMMARY";
    if (kind) a.policy = AssessedPolicy{*kind, "REASON"};
    return a;
  };
  struct Row {
    PermissionLevel level;
    std::optional<Decision> policy;
    ApprovalAction by_setting[3];  // cautious, standard, full
  };
  const ApprovalAction run{K::Allow, ""}, ask_summary{K::Ask, "SUMMARY"}, ask_reason{K::Ask, "REASON"},
      refuse{K::Deny, "REASON"};
  // L0 runs whatever its policy. L1 looks only at the setting: cautious asks with the summary,
  // even when a policy has its own reason. L2 and L3 look at the policy: with none they run,
  // otherwise its kind and reason are used. The setting "full" lifts that policy at L2 but not at
  // L3, where a question stays a question and a refusal a refusal.
  const Row rows[] = {
      {PermissionLevel::L0, std::nullopt, {run, run, run}},
      {PermissionLevel::L0, Decision::Deny, {run, run, run}},
      {PermissionLevel::L1, std::nullopt, {ask_summary, run, run}},
      {PermissionLevel::L1, Decision::Ask, {ask_summary, run, run}},
      {PermissionLevel::L2, std::nullopt, {run, run, run}},
      {PermissionLevel::L2, Decision::Ask, {ask_reason, ask_reason, run}},
      {PermissionLevel::L2, Decision::Deny, {refuse, refuse, run}},
      {PermissionLevel::L3, std::nullopt, {run, run, run}},
      {PermissionLevel::L3, Decision::Ask, {ask_reason, ask_reason, ask_reason}},
      {PermissionLevel::L3, Decision::Deny, {refuse, refuse, refuse}},
  };
  for (const auto& r : rows) {
    // The setting doubles as the index into by_setting: 0 cautious, 1 standard, 2 full, the same
    // numbers permission_from_settings returns.
    for (uint8_t setting = 0; setting < 3; ++setting) {
      SCOPED_TRACE(testing::Message() << permission_level_text(r.level) << " policy "
                                      << (r.policy ? static_cast<int>(*r.policy) : -1) << " setting " << int(setting));
      EXPECT_EQ(tool_permission_level(setting, make(r.level, r.policy)), r.by_setting[setting]);
    }
  }
  // An unknown setting byte acts as standard.
  EXPECT_EQ(tool_permission_level(7, make(PermissionLevel::L1, std::nullopt)), run);
  // At L2 standard and cautious give the same answer, so it is the L1 check above that tells the
  // two apart.
  EXPECT_EQ(tool_permission_level(7, make(PermissionLevel::L2, Decision::Ask)), ask_reason);
  EXPECT_EQ(approval_action_table().size(), 4u);
}

// The gate's view: call × setting → run / ask / refuse, with the text shown.
TEST(ApprovalAction, ToolCallsUnderEachSetting) {
  using K = Decision;
  struct Row {
    std::string_view tool;
    Json input;
    K cautious, standard, full;
    std::string_view text;
  };
  // These rows go through both steps, grading and gate. "git push" asks under cautious and
  // standard and runs under full, while "rm -rf /" is refused under all three.
  const Row rows[] = {
      {"read", Json::object(), K::Allow, K::Allow, K::Allow, ""},
      {"agent", {{"mode", "readonly"}}, K::Allow, K::Allow, K::Allow, ""},
      {"edit", Json::object(), K::Ask, K::Allow, K::Allow, "会修改工作区里的文件"},
      {"bash", {{"command", "npm test"}}, K::Ask, K::Allow, K::Allow, "会运行一条本地命令"},
      {"bash", {{"command", "git push"}}, K::Ask, K::Ask, K::Allow, "会把代码推到远端仓库"},
      {"agent", {{"mode", "write"}}, K::Ask, K::Ask, K::Allow, "这个子助手会修改工作目录里的文件"},
      {"todo", Json::object(), K::Ask, K::Ask, K::Allow, "要执行一个没见过的工具「todo」"},
      {"bash", {{"command", "rm -rf /"}}, K::Deny, K::Deny, K::Deny, "会删掉根目录或家目录，系统就没了"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.tool) + " " + r.input.dump());
    const ToolAssessment a = approval_question(r.tool, r.input);
    const K want[3] = {r.cautious, r.standard, r.full};
    for (uint8_t setting = 0; setting < 3; ++setting) {
      const ApprovalAction got = tool_permission_level(setting, a);
      EXPECT_EQ(got.kind, want[setting]) << "setting " << int(setting);
      // The text matters only when the user is stopped. An edit, for example, has a summary, but
      // under standard it runs and there is nothing to show.
      if (got.kind != K::Allow) {
      EXPECT_EQ(got.text, r.text);
    }
    }
  }
  const ToolAssessment denied = approval_question("bash", {{"command", "format c:"}});
  EXPECT_EQ(permission_level_text(denied.level), "L3");
  EXPECT_EQ(permission_level_label(denied.level), "封死");
}

// The session's stop flag reaches the judging of a shell command: a raised stop ends it with a
// question, never an allowance.
TEST(ApprovalQuestion, ARaisedStopEndsTheJudgingOfACommand) {
  // Raised before the call, so the judging finds it set from the start.
  std::atomic<bool> stop{true};
  const ToolAssessment stopped = approval_question("bash", {{"command", "ls"}}, &stop);
  ASSERT_TRUE(stopped.policy);
  EXPECT_EQ(stopped.policy->kind, Decision::Ask);
  // Standard lets an L1 call run even with an Ask policy, so a question here means the stopped
  // call was graded above L1.
  EXPECT_EQ(tool_permission_level(kPermissionStandard, stopped).kind, Decision::Ask);
  stop = false;
  // The same harmless command with the flag lowered has no policy again, so the question above
  // came from the stop alone.
  EXPECT_FALSE(approval_question("bash", {{"command", "ls"}}, &stop).policy);
}

TEST(ApprovalSignature, Examples) {
  struct Row {
    std::string_view tool;
    Json input;
    std::string_view want;
  };
  // The signature is the program plus the second word, if that word is made of letters, digits,
  // "_" or "-" and does not start with a dash. "build.js", "a/b" and "." therefore drop out, and
  // "git -C x log" stays "bash:git" because the search does not go past "-C". A blank, missing or
  // non-string command leaves just "bash"; other tools give their name alone.
  const Row rows[] = {
      {"bash", {{"command", "git status -s"}}, "bash:git status"},
      {"bash", {{"command", "git -C x log"}}, "bash:git"},
      {"bash", {{"command", "node build.js"}}, "bash:node"},
      {"bash", {{"command", "npm run build"}}, "bash:npm run"},
      {"bash", {{"command", ""}}, "bash"},
      {"bash", {{"command", " \t\u3000 "}}, "bash"},
      {"bash", Json::object(), "bash"},
      {"bash", {{"command", 7}}, "bash"},
      {"bash", {{"command", "  git\u3000 status  "}}, "bash:git status"},
      {"bash", {{"command", "git"}}, "bash:git"},
      {"bash", {{"command", "cargo build_all-2"}}, "bash:cargo build_all-2"},
      {"bash", {{"command", "python 脚本"}}, "bash:python 脚本"},  // Unicode letters count
      {"bash", {{"command", "cat a/b"}}, "bash:cat"},
      {"bash", {{"command", "ls ."}}, "bash:ls"},
      {"write", {{"file_path", "/a"}}, "write"},
      {"write", Json::object(), "write"},
      {"mcp__fs__read", {{"path", "x"}}, "mcp__fs__read"},
  };
  for (const auto& r : rows) EXPECT_EQ(approval_signature(r.tool, r.input), r.want) << r.input.dump();
}

TEST(ApprovalSignature, RememberedBashApprovalOnlyForPlainCommands) {
  const auto honoured = [](std::string_view command) {
    return may_honour_remembered_approval("bash", {{"command", command}});
  };
  EXPECT_TRUE(honoured("git status --short"));
  EXPECT_TRUE(honoured("npm run build -- --mode=prod"));
  EXPECT_FALSE(honoured("echo $HOME")) << "a variable may name any folder";
  // Each of these chains, pipes, redirects or substitutes, or holds a line break or a stray
  // parenthesis, so a harmless first command could bring a second one along.
  for (const auto cmd : {"git status; rm -rf x", "git status && rm x", "git status || rm x", "git status & rm x",
                         "git status | sh", "git log `rm x`", "git log $(rm x)", "git log > f", "git log < f",
                         "git status\nrm x", "git status\rrm x", "npm run build )"}) {
    EXPECT_FALSE(honoured(cmd)) << cmd;
    EXPECT_TRUE(has_shell_control_syntax(cmd)) << cmd;
  }
  // Without a command there is nothing to object to, and for other tools characters such as ";" or
  // ">" are mere content.
  EXPECT_TRUE(may_honour_remembered_approval("bash", Json::object()));
  EXPECT_TRUE(may_honour_remembered_approval("write", {{"content", "a; b > c"}}));
}

// Whether "allow, don't ask again" for `remembered` lets `later` run unasked in a session working in
// /ws (with /shared as an extra root).
TEST(RememberedApproval, CoversOnlyTheSameShapeAndNeverTheDangerousOnes) {
  // Relative paths count from /ws, so "a" and "/ws/a" are both inside, and "/shared/d" is accepted
  // through the second root.
  const std::vector<std::filesystem::path> roots{"/ws", "/shared"};
  const auto covers = [&](std::string_view remembered, std::string_view later) {
    const Json a{{"command", remembered}};
    const Json b{{"command", later}};
    // Both halves are needed. The keys compare the shapes of the two commands, while the second
    // check looks at the later command alone; that is why "rm -rf out" is asked about again even
    // though its key matches itself.
    return remembered_approval_key("bash", a) == remembered_approval_key("bash", b) &&
           may_honour_remembered_approval("bash", b, roots);
  };
  struct Row {
    std::string_view remembered, later;
    bool covered;
  };
  // Paths are judged after ".." is resolved: "sub/../notes.md" ends up inside, "/ws/../etc/passwd"
  // outside. "/wsx/b" begins with the same characters as "/ws" but is a different folder. Option
  // values count too, both after a space as in "-C /etc" and after an equals sign as in
  // "--directory=/etc". In "rm build.log" the dot makes the word an operand, so another file name
  // is covered, whereas the "a" in "cp a b" is part of the shape.
  const Row rows[] = {
      // Operands may differ; program, sub-command and options may not.
      {"rm build.log", "rm other.log", true},
      {"ls -la", "ls -al", true},
      {"ls -la src", "ls -l -a /ws/src", true},
      {"cp a b", "cp a /shared/d", true},
      {"git push", "git push", true},
      {"git push origin main", "git push origin dev", true},
      {"npm run build", "npm run test", true},
      {"git status", "git status --short", false},
      {"git -C a log", "git -C b status", false},
      {"chmod +x a.txt", "chmod -R 700 ~/", false},
      {"rm build.log", "rm -r out", false},
      {"git push", "git push --tags", false},
      // Never a forced or recursive delete, even when exactly that was remembered.
      {"rm -f build.log", "rm -rf ~/docs", false},
      {"rm -f build.log", "rm -f other.log", false},
      {"rm -rf out", "rm -rf out", false},
      {"rm --force a", "rm --force a", false},
      {"sudo rm -r x", "sudo rm -r x", false},
      {"git rm -r --cached d", "git rm -r --cached d", false},
      {"git clean -fd", "git clean -fd", false},
      {"find . -name '*.o' -delete", "find . -name '*.o' -delete", false},
      // Never a forced push.
      {"git push --force", "git push --force", false},
      {"git push -f origin main", "git push -f origin main", false},
      {"git push --force-with-lease=main", "git push --force-with-lease=main", false},
      {"git push origin main", "git push origin +main", false},
      {"git -C repo push -f", "git -C repo push -f", false},
      // Never a push that deletes a remote branch or tag through an empty source.
      {"git push origin dev", "git push origin :main", false},
      {"git push origin dev", "git push origin ':main'", false},
      {"git push origin dev", "git push origin dev :main", false},
      {"git push origin :old", "git push origin :old", false},
      {"git push origin dev", "git push origin HEAD:main", true},
      {"git push origin dev", "git push origin :", true},  // ":" alone pushes the matching branches
      // Never a target outside the folders.
      {"cat notes.md", "cat /etc/passwd", false},
      {"cat notes.md", "cat ~/.ssh/id_rsa", false},
      {"cat notes.md", "cat $HOME/.bashrc", false},
      {"cat notes.md", "cat ../other/notes.md", false},
      {"cat notes.md", "cat sub/../notes.md", true},
      {"cat notes.md", "cat /ws/../etc/passwd", false},
      {"cp a b", "cp a /wsx/b", false},
      {"cp a b", "cp c b", false},  // a plain second word counts as the sub-command
      {"git -C a log", "git -C /etc log", false},
      {"npm run build -- --out=dist", "npm run build -- --out=dist", true},
      {"tar -czf a.tgz --directory=src .", "tar -czf a.tgz --directory=/etc .", false},
  };
  for (const Row& r : rows) EXPECT_EQ(covers(r.remembered, r.later), r.covered) << r.remembered << " -> " << r.later;

  // Tools that run no command are remembered by name alone, whatever their paths.
  EXPECT_EQ(remembered_approval_key("write", {{"file_path", "/etc/x"}}), remembered_approval_key("write", {{"file_path", "a"}}));
  // The same path would rule out a shell command, yet here the roots play no part.
  EXPECT_TRUE(may_honour_remembered_approval("write", {{"file_path", "/etc/x"}}, roots));
}

// Splits a command into program, sub-command, options and operands. The key can then hold the
// parts that must match, while the operands stay out of it and are checked against the roots.
TEST(RememberedApproval, CommandShape) {
  // For git the sub-command is found behind the global options: "-C" takes the quoted folder as
  // its value, so "push" and not "my repo" is the sub-command.
  const CommandShape git = command_shape("git -C 'my repo' --no-pager push -uf origin +main -- x");
  EXPECT_EQ(git.program, "git");
  EXPECT_EQ(git.subcommand, "push");
  // Bundled short options are split, "-uf" into "-u" and "-f", and the list is sorted. That is
  // what makes "ls -la", "ls -al" and "ls -l -a" the same shape.
  EXPECT_EQ(git.options, (std::vector<std::string>{"--no-pager", "-C", "-f", "-u"}));
  // The value of "-C" lands among the operands, so it is checked as a path like the others. The
  // bare "--" appears in neither list.
  EXPECT_EQ(git.operands, (std::vector<std::string>{"my repo", "origin", "+main", "x"}));
  // After "--" a word with a leading dash is an operand, so "-weird" must not be split into
  // letters.
  const CommandShape ls = command_shape("ls -la -- -weird");
  EXPECT_EQ(ls.subcommand, "");
  EXPECT_EQ(ls.options, (std::vector<std::string>{"-a", "-l"}));
  EXPECT_EQ(ls.operands, (std::vector<std::string>{"-weird"}));
  // An option with a number attached stays whole, so "-n5" and "-n6" are different shapes.
  EXPECT_EQ(command_shape("head -n5 f").options, (std::vector<std::string>{"-n5"}));
  // An empty command gives an empty program rather than an error.
  EXPECT_EQ(command_shape("").program, "");
}

}  // namespace
}  // namespace velmo
