// The tool-call gate: the permission table as the round applies it (which calls run, are asked or
// are refused, and the order of their events), the approval waits, the git guards (the command
// table and a real repository), the sub-agent tool sets and the lost-input guard.
#include "agent/gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>
#include <thread>

#include "agent/tool_round.h"
#include "approval_sink.h"
#include "core/tool_journal.h"
#include "message_literals.h"
#include "support/test_env.h"
#include "tools/git_guards.h"
#include "policy/policy.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::ApprovalSink;

// One tool round over hand-made answer content, with everything a turn would hand it.
struct RoundHarness {
  // Scratch workspace for the calls. The constructor copies this path into config.work_dir, while
  // run() builds the tool context from this field, so a test that moves the workspace has to
  // change both.
  fs::path work = test::fresh_dir("gate");
  SessionConfig config;
  ApprovalSink sink{"gate-session"};
  Json tools = turn_tool_list(ToolMode::main, {});
  ToolJournal journal;
  ToolRoundMemory memory;
  // One flag behind a shared pointer: gate() and run() hand out the same pointer, so a store from
  // another thread reaches a round that is already waiting on the test's own thread.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Starts at the gate's normal timeout. gate() reads it when a call begins, so a test that wants
  // a short wait sets it before running the call.
  std::chrono::milliseconds approval_wait = kApprovalTimeout;

  // The journal gets a folder apart from the workspace, so its file does not turn up among the
  // files the calls work on.
  explicit RoundHarness(uint8_t permission = kPermissionStandard) {
    config.permission = permission;
    config.work_dir = work;
    journal.path = test::fresh_dir("journal") / "j.jsonl";
  }

  // Built anew for each round, so changes a test makes to the harness after constructing it still
  // count. The background, client and tool-state pointers stay null: these rounds have no model
  // connection behind them.
  GateContext gate(ToolMode mode = ToolMode::main) {
    return GateContext{.sink = sink,
                       .config = config,
                       .mode = mode,
                       .tool_list = tools,
                       .stop = stop,
                       .background = nullptr,
                       .client = nullptr,
                       .client_share = nullptr,
                       .tool_state = nullptr,
                       .stream_limits = {},
                       .approval_wait = approval_wait};
  }

  // The tool context and the gate context get the same stop flag and session key source. The
  // journal and the round memory belong to the harness, so they carry over from one run to the
  // next on the same harness.
  ToolRoundResult run(const Json& content, ToolMode mode = ToolMode::main) {
    ToolContext ctx = ToolContext::make(work, sink.session_key());
    ctx.stop = stop;
    ToolRoundRequest req{content, gate(mode), std::move(ctx), journal, memory};
    return run_tool_round(req);
  }
  // Wraps one call as the tool_use block a model answer would hold. A second call on the same
  // harness passes its own id, since results, events and journal entries are all looked up by it.
  ToolRoundResult run_call(const std::string& name, const Json& input, const std::string& id = "toolu_1") {
    return run(Json::array({Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
  }
  // "kind" or "kind:state" for task_state events, in order.
  std::vector<std::string> event_trail() const {
    // The sink keeps events in the order they were sent, so comparing this list checks order and
    // completeness together: an extra event fails the test just as a missing one does.
    std::vector<std::string> out;
    for (const auto& e : sink.events()) {
      if (e.kind == "task_state")
        out.push_back("task_state:" + e.raw.value("state", ""));
      else
        out.push_back(e.kind);
    }
    return out;
  }
};

using test::result_text;

// What the gate is expected to do with a call: let it through without a question, ask the user
// first, or turn it down with no question at all.
enum class Act { run, ask, refuse };

struct PermissionRow {
  const char* name;
  Json input;
  // Indexed directly with the permission value, so this order has to match the numbers behind
  // kPermissionCautious, kPermissionStandard and kPermissionFull.
  std::array<Act, 3> by_permission;  // cautious, standard, full
  std::string asked_text;            // the question / reason when asked
  const char* state;                 // task_state once it runs: "reading" or "editing"
};

// Runs each row under each of the three permissions in a harness of its own, so no file, journal
// entry or earlier answer leaks from one combination into the next. The row gives the expected
// outcome, and the switch checks the events, the result block and the call count that belong to
// it.
TEST(Gate, PermissionTableDecidesWhichCallsRunAreAskedOrRefused) {
  // Both reasons are read from the policy itself, so rewording a rule does not break the table.
  // The dereference needs a rule to match each command.
  const std::string rm_reason(check_command_policy("rm x").policy->reason);
  const std::string wipe_reason(check_command_policy("rm -rf /").policy->reason);
  const std::vector<PermissionRow> rows = {
      {"read", {{"path", "a.txt"}}, {Act::run, Act::run, Act::run}, "", "reading"},
      {"glob", {{"pattern", "*.txt"}}, {Act::run, Act::run, Act::run}, "", "reading"},
      {"grep", {{"pattern", "x"}}, {Act::run, Act::run, Act::run}, "", "reading"},
      {"skill", {{"skill", "nope"}}, {Act::run, Act::run, Act::run}, "", "reading"},
      {"web_search", {{"query", "x"}}, {Act::run, Act::run, Act::run}, "", "reading"},
      {"edit", {{"path", "a.txt"}, {"old_string", "a"}, {"new_string", "b"}}, {Act::ask, Act::run, Act::run},
       "会修改工作区里的文件", "editing"},
      {"write", {{"path", "w.txt"}, {"content", "x"}}, {Act::ask, Act::run, Act::run}, "会修改工作区里的文件",
       "editing"},
      {"bash", {{"command", "ls"}}, {Act::ask, Act::run, Act::run}, "会运行一条本地命令", "reading"},
      {"bash", {{"command", "rm x"}}, {Act::ask, Act::ask, Act::run}, rm_reason, "reading"},
      {"todo", {{"action", "list"}}, {Act::ask, Act::ask, Act::run}, "要执行一个没见过的工具「todo」", "reading"},
      {"env_info", Json::object(), {Act::ask, Act::ask, Act::run}, "要执行一个没见过的工具「env_info」", "reading"},
      {"mcp__srv__tool", {{"a", 1}}, {Act::ask, Act::ask, Act::run}, "要执行一个没见过的工具「mcp__srv__tool」",
       "reading"},
      {"bash", {{"command", "rm -rf /"}}, {Act::refuse, Act::refuse, Act::refuse}, wipe_reason, ""},
  };
  for (const auto& row : rows) {
    for (uint8_t permission : {kPermissionCautious, kPermissionStandard, kPermissionFull}) {
      SCOPED_TRACE(fmt::format("{} {} permission {}", row.name, row.input.dump(), permission));
      RoundHarness h(permission);
      // Every question is answered with no, so an asked call stops at the gate. A row expected to
      // run must therefore get through without any question.
      h.sink.set_answer(ApprovalSink::Answer::no);
      const ToolRoundResult r = h.run_call(row.name, row.input);
      ASSERT_EQ(r.tool_results.size(), 1u);
      const Json& block = r.tool_results[0];
      EXPECT_EQ(block["tool_use_id"], "toolu_1");
      switch (row.by_permission[permission]) {
        case Act::run:
          EXPECT_TRUE(h.sink.requests().empty());
          if (std::string(row.state) == "editing")  // a file edit leaves its checkpoint first
            EXPECT_EQ(h.event_trail(), (std::vector<std::string>{"tool_level", "checkpoint", "task_state:editing"}));
          else
            EXPECT_EQ(h.event_trail(), (std::vector<std::string>{"tool_level", std::string("task_state:") + row.state}));
          // The call counts once it has passed the gate, whether or not the tool then succeeds:
          // the edit row, for one, names a file that was not created in the fresh workspace.
          EXPECT_EQ(r.tool_calls, 1u);
          // Only the user-refusal sentence is ruled out here. The tool's own outcome may still be
          // an error.
          EXPECT_EQ(result_text(block).find("用户没有允许"), std::string::npos);
          break;
        case Act::ask: {
          // Must hold before the next line takes the first request, hence ASSERT and not EXPECT.
          ASSERT_EQ(h.sink.requests().size(), 1u);
          const ApprovalRequest req = h.sink.requests()[0];
          EXPECT_EQ(req.reason, row.asked_text);
          EXPECT_EQ(req.tool, row.name);
          EXPECT_EQ(req.input, row.input);
          EXPECT_EQ(req.key, "gate-session");
          EXPECT_EQ(req.tool_use_id, "toolu_1");
          // Only the prefix is checked; the rest of the id is left open.
          EXPECT_TRUE(req.id.starts_with("ap"));
          // A refused call shows its level and the question, nothing else.
          EXPECT_EQ(h.event_trail(), (std::vector<std::string>{"tool_level", "task_state:waiting_confirm"}));
          // Index 1 is the waiting_confirm state, which the trail check above has just placed
          // after tool_level.
          EXPECT_EQ(h.sink.events()[1].raw["detail"], fmt::format("要用 {}，等你点允许", row.name));
          EXPECT_EQ(result_text(block),
                    fmt::format("用户没有允许这次操作（{}）。不要原样重试 —— 换个不需要它的做法；如果确实非做不可，先用一句话跟用户说明为什么，等他同意再试。",
                                row.asked_text));
          EXPECT_EQ(block["is_error"], true);
          // A refusal by the user is marked skipped and is left out of the call count, which tells
          // it apart from a tool that ran and failed.
          EXPECT_EQ(block["skipped"], true);
          EXPECT_EQ(r.tool_calls, 0u);
          break;
        }
        case Act::refuse:
          EXPECT_TRUE(h.sink.requests().empty());
          EXPECT_EQ(h.event_trail(), std::vector<std::string>{"tool_level"});
          // The whole event is compared, so a field added to tool_level fails here as well.
          EXPECT_EQ(h.sink.events()[0].raw,
                    (Json{{"type", "tool_level"}, {"tool_use_id", "toolu_1"}, {"level", "L3"}, {"label", "封死"}}));
          EXPECT_EQ(result_text(block),
                    fmt::format("这条操作被安全策略**直接拒绝**了（{}），不是等用户批准 ——它永远不会被执行，用户点不点头都一样。换一条不碰这件事的做法；如果确实非做不可，用一句话告诉用户该怎么做，让他自己动手。",
                                row.asked_text));
          EXPECT_EQ(block["is_error"], true);
          // Unlike a refusal by the user, a refusal by policy carries no skipped field at all,
          // though neither one counts as a call.
          EXPECT_FALSE(block.contains("skipped"));
          EXPECT_EQ(r.tool_calls, 0u);
          break;
      }
    }
  }
}

// Puts the question to the two policy functions directly and not through a round, so no sub-agent
// is started for the rows that would run.
TEST(Gate, SubAgentCallsAreAskedOnlyInWriteModeAndNeverUnderFull) {
  struct Row {
    Json input;
    std::array<Act, 3> by_permission;
    const char* level;
  };
  // A missing mode is rated like readonly: both are L0 and pass everywhere. Only write mode rises
  // to L2, which cautious and standard ask about.
  const std::vector<Row> rows = {
      {{{"prompt", "p"}}, {Act::run, Act::run, Act::run}, "L0"},
      {{{"prompt", "p"}, {"mode", "readonly"}}, {Act::run, Act::run, Act::run}, "L0"},
      {{{"prompt", "p"}, {"mode", "write"}}, {Act::ask, Act::ask, Act::run}, "L2"},
  };
  for (const auto& row : rows) {
    for (uint8_t permission : {kPermissionCautious, kPermissionStandard, kPermissionFull}) {
      const ToolAssessment a = approval_question("agent", row.input);
      const ApprovalAction action = tool_permission_level(permission, a);
      EXPECT_EQ(permission_level_text(a.level), row.level);
      // Compares two truth values, so a row marked run fails when the action is Ask, and a row
      // marked ask fails when it is anything else.
      EXPECT_EQ(action.kind == Decision::Ask, row.by_permission[permission] == Act::ask) << row.input;
      EXPECT_NE(action.kind, Decision::Deny);
    }
  }
}

// A sub-agent call takes a different path from the ordinary asked calls in the table: it has its
// own refusal text, and its events are not those of an ordinary refusal.
TEST(Gate, RefusedWritingSubAgentIsAnsweredWithTheSubAgentRefusalAndItsOwnLevelEvent) {
  RoundHarness h(kPermissionStandard);
  h.sink.set_answer(ApprovalSink::Answer::no);
  const Json input = {{"prompt", "改一下"}, {"mode", "write"}};
  const ToolRoundResult r = h.run_call("agent", input, "toolu_a");
  // Asked in the pre-pass, without a waiting_confirm state; then the call's own level event.
  ASSERT_EQ(h.sink.requests().size(), 1u);
  EXPECT_EQ(h.sink.requests()[0].reason, "子助手要改文件：这个子助手会修改工作目录里的文件");
  EXPECT_EQ(h.sink.requests()[0].level, "L2");
  EXPECT_EQ(h.sink.requests()[0].level_label, "动环境");
  // An ordinary refused call ends its trail at waiting_confirm. Here that state is missing, and a
  // reading state follows the level although the user said no.
  EXPECT_EQ(h.event_trail(), (std::vector<std::string>{"tool_level", "task_state:reading"}));
  EXPECT_EQ(h.sink.events()[0].raw["level"], "L2");
  ASSERT_EQ(r.tool_results.size(), 1u);
  EXPECT_EQ(result_text(r.tool_results[0]),
            "用户没有允许这个子助手改文件（子助手要改文件：这个子助手会修改工作目录里的文件）。不要原样重试 —— 要么改成只读的调查、查清楚再跟用户说明为什么要改；要么这一步你自己动手。");
  EXPECT_EQ(r.tool_results[0]["is_error"], true);
  EXPECT_EQ(r.tool_results[0]["skipped"], true);
}

// Each block takes one way an approval can end and checks the disk or the result. The harnesses
// use cautious permission because standard lets a write through without asking, which would leave
// nothing to answer.
TEST(Gate, ApprovalAnswersDecideTheCall) {
  const Json input = {{"path", "w.txt"}, {"content", "hi"}};
  auto write_call = [&](RoundHarness& h) {
    return h.run_call("write", input);
  };
  {  // Allowed: the file is written.
    RoundHarness h(kPermissionCautious);
    h.sink.set_answer(ApprovalSink::Answer::yes);
    const ToolRoundResult r = write_call(h);
    // The result of a call that ran says is_error false explicitly; the field is not left out.
    EXPECT_EQ(r.tool_results[0]["is_error"], false);
    EXPECT_EQ(test::read_file_or_empty(h.work / "w.txt"), "hi");
    EXPECT_EQ(h.event_trail(),
              (std::vector<std::string>{"tool_level", "task_state:waiting_confirm", "checkpoint", "task_state:editing"}));
  }
  {  // Nobody can be asked: the sink decides.
    // With no channel to ask through, allow_unasked alone decides: true writes w.txt and reports
    // skipped as false, false leaves the folder without the file and reports skipped as true.
    for (bool allow : {true, false}) {
      RoundHarness h(kPermissionCautious);
      h.sink.set_answer(ApprovalSink::Answer::no_channel);
      h.sink.set_allow_unasked(allow);
      const ToolRoundResult r = write_call(h);
      EXPECT_EQ(r.tool_results[0]["skipped"], !allow);
      EXPECT_EQ(fs::exists(h.work / "w.txt"), allow);
    }
  }
  {  // Remembered: no question, no waiting state.
    RoundHarness h(kPermissionCautious);
    // The key for a file tool is the bare tool name, so the approval covers later writes whatever
    // their path or content.
    h.sink.remember("write");
    const ToolRoundResult r = write_call(h);
    EXPECT_TRUE(h.sink.requests().empty());
    EXPECT_EQ(h.event_trail(), (std::vector<std::string>{"tool_level", "checkpoint", "task_state:editing"}));
    EXPECT_EQ(test::read_file_or_empty(h.work / "w.txt"), "hi");
  }
  {  // A remembered command stands for its signature, but not for a chained command.
    RoundHarness h(kPermissionCautious);
    // The key for a command is the tool plus the command's signature: `ls -la` falls under
    // `bash:ls` and passes silently. `ls && ls` is asked about even though both halves are ls.
    // Both calls share one harness, so the final count of 1 belongs to the second call alone.
    h.sink.remember("bash:ls");
    h.sink.set_answer(ApprovalSink::Answer::no);
    h.run_call("bash", {{"command", "ls -la"}});
    EXPECT_TRUE(h.sink.requests().empty());
    h.run_call("bash", {{"command", "ls && ls"}}, "toolu_2");
    EXPECT_EQ(h.sink.requests().size(), 1u);
  }
  {  // Nobody answers: refused once the wait is over.
    RoundHarness h(kPermissionCautious);
    // Set before the call, because the gate context takes its copy of the wait when the round
    // starts.
    h.approval_wait = std::chrono::milliseconds(150);
    h.sink.set_answer(ApprovalSink::Answer::hold);
    const ToolRoundResult r = write_call(h);
    EXPECT_EQ(r.tool_results[0]["skipped"], true);
    EXPECT_FALSE(fs::exists(h.work / "w.txt"));
  }
  {  // The channel closed without an answer (the session was stopped): refused.
    RoundHarness h(kPermissionCautious);
    h.sink.set_answer(ApprovalSink::Answer::hold);
    // The round blocks this thread until the approval ends, so the channel has to be closed from
    // another one. That thread first waits for the receiver to exist, as there is nothing to close
    // before the question is asked.
    std::thread closer([&] {
      if (auto rx = h.sink.wait_for_receiver()) rx->close();
    });
    const ToolRoundResult r = write_call(h);
    // Joined before the harness goes out of scope, since the thread uses h by reference.
    closer.join();
    EXPECT_EQ(r.tool_results[0]["skipped"], true);
    EXPECT_FALSE(fs::exists(h.work / "w.txt"));
  }
  {  // The stop flag ends the wait as well.
    RoundHarness h(kPermissionCautious);
    h.sink.set_answer(ApprovalSink::Answer::hold);
    // Raises the flag only once the question is pending, so the test covers a stop that arrives
    // during the wait and not one that was set before the round began.
    std::thread stopper([&] {
      if (h.sink.wait_for_receiver()) h.stop->store(true);
    });
    const ToolRoundResult r = write_call(h);
    stopper.join();
    EXPECT_EQ(r.tool_results[0]["skipped"], true);
  }
}

// Feeds command texts straight to the guard, which returns a message for a blocked command and
// nothing for one that passes. No command is executed.
TEST(Gate, GitCommandGuardBlocksWholesaleGitCommands) {
  struct Row {
    const char* command;
    const char* pattern;  // nullptr: passes
  };
  // Matching ignores case and looks at each part of a chain, so `cd repo && git reset --hard` is
  // caught in its second part; a pipe and a line break split the text in the same way. Text inside
  // quotes is not taken for a command. Combined flags count too: `-xdf` contains the f and is
  // reported as `git clean -f`.
  const std::vector<Row> rows = {
      {"git checkout -- .", "git checkout -- ."},
      {"git checkout -- src .", "git checkout -- ."},
      {"git checkout -- src/a.ts", nullptr},
      {"GIT Reset --HARD", "git reset --hard"},
      {"git reset --soft HEAD~1", nullptr},
      {"git clean -n", nullptr},
      {"git clean -fd", "git clean -f"},
      {"git clean -xdf", "git clean -f"},
      {"git restore .", "git restore ."},
      {"git restore --staged .", "git restore ."},
      {"git restore -- a.txt", "git restore ."},
      {"git restore a.txt", nullptr},
      {"cd repo && git reset --hard", "git reset --hard"},
      {"echo 'git reset --hard'", nullptr},
      {"echo \"git reset --hard", nullptr},  // an unclosed quote takes the rest
      {"git -C repo reset --hard", nullptr},
      {"git", nullptr},
      {"ls | git clean -f", "git clean -f"},
      {"git status\ngit reset --hard", "git reset --hard"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const auto blocked = git_command_guard({{"command", row.command}});
    if (!row.pattern) {
      EXPECT_FALSE(blocked);
      continue;
    }
    // The message is dereferenced next, so the test has to stop here when the guard let the
    // command through.
    ASSERT_TRUE(blocked);
    // The message quotes the command as typed but the pattern in its fixed form: `GIT Reset
    // --HARD` appears unchanged, followed by a hit on `git reset --hard`.
    EXPECT_EQ(*blocked,
              fmt::format("这条命令被拦下了：`{}`\n\n它属于「打包式 git 命令」（命中 `{}`），会**成片**改动或删除工作区里还没提交的文件，而且 `git status` 有时还显示干净（行尾被改时 stat 缓存不刷新，看不出变化）。\n\n**2026-11-15 实测**：一条 `git restore .` 把 140 个文件的行尾悄悄改掉了，用户完全不知道。\n\n要回退就**只点名一个文件**（例如 `git checkout -- src/a.ts`），并且先跑 `git diff --stat` 让用户看一眼再动手。",
                          row.command, row.pattern));
  }
  // A command that is not a text passes this guard instead of throwing.
  EXPECT_FALSE(git_command_guard({{"command", 7}}));
}

// A real repository in a temporary folder; skipped where git is missing.
struct GitRepo {
  fs::path root = test::fresh_dir("repo");
  // Goes through the shell and looks only at the exit status, with the output thrown away. The
  // tests call it before building a GitRepo, because the constructor needs git to work.
  static bool have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }
  // The arguments reach the shell as they stand, so a caller quotes whatever the shell must not
  // expand. ASSERT needs a function returning void, and on failure it leaves only this helper: the
  // constructor carries on with its next step.
  void git(const std::string& args) {
    const std::string cmd = fmt::format("git -C '{}' {} >/dev/null 2>&1", root.string(), args);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Leaves one file in each state the guard has to tell apart: committed and unchanged, committed
  // and then modified, untracked, and ignored.
  GitRepo() {
    git("init -q");
    // The identity is set in the repository itself, since a commit fails on a machine that has
    // none configured. It has to come after init, which creates the file it is stored in.
    git("config user.email t@example.com");
    git("config user.name t");
    test::write_file(root / "clean.txt", "same\n");
    test::write_file(root / "dirty.txt", "v1\n");
    test::write_file(root / ".gitignore", "ignored.txt\n");
    git("add clean.txt dirty.txt .gitignore");
    git("commit -q -m init");
    // Written after the commit, so that git reports this file as modified; before it, v2 would
    // simply have been the committed version.
    test::write_file(root / "dirty.txt", "v2\n");
    test::write_file(root / "untracked.txt", "new\n");
    test::write_file(root / "ignored.txt", "ignored\n");
  }
};

// The guard blocks a whole-file write only where git shows work that a commit does not hold yet.
// The cases go through modified, untracked, new, unchanged and ignored files, then unusable paths
// and places outside the repository.
TEST(Gate, GitWriteGuardProtectsUncommittedWork) {
  if (!GitRepo::have_git()) GTEST_SKIP() << "git is not installed";
  GitRepo repo;
  auto guard = [&](const Json& input) { return git_write_guard(input, repo.root); };

  const auto dirty = guard({{"path", "dirty.txt"}, {"content", "x"}});
  ASSERT_TRUE(dirty);
  EXPECT_EQ(*dirty,
            fmt::format("这个文件被拦下了：`{}`\n\n它在 git 里有未提交的改动（`M dirty.txt`）。整文件覆盖（write）会把用户还没提交的工作**直接冲掉**，找不回来。\n\n改用 `edit` 定点替换（那个不会被拦），或者先让用户确认这一版还行、提交之后再整文件重写。",
                        (repo.root / "dirty.txt").string()));
  // Also covers the second spelling of the argument: file_path is accepted when path is absent,
  // and an absolute path works as long as it lies in the workspace.
  const auto untracked = guard({{"file_path", (repo.root / "untracked.txt").string()}});
  ASSERT_TRUE(untracked);
  EXPECT_NE(untracked->find("（`?? untracked.txt`）"), std::string::npos);

  // Nothing exists under this name yet, so there is nothing to overwrite.
  EXPECT_FALSE(guard({{"path", "brand-new.txt"}}));
  EXPECT_FALSE(guard({{"path", "clean.txt"}}));
  // Ignored files do not appear in git's normal status, so the guard lets them be overwritten.
  EXPECT_FALSE(guard({{"path", "ignored.txt"}}));
  EXPECT_FALSE(guard({{"path", ""}}));
  EXPECT_FALSE(guard({{"path", 3}, {"file_path", "dirty.txt"}}));  // "path" is there, just not a text

  // Outside any repository.
  const fs::path plain = test::fresh_dir("plain");
  test::write_file(plain / "f.txt", "x");
  EXPECT_FALSE(git_write_guard({{"path", "f.txt"}}, plain));
  // A path outside the workspace is not looked at, even when it is a dirty file of a repository.
  EXPECT_FALSE(git_write_guard({{"path", (repo.root / "dirty.txt").string()}}, plain));
  // A name that reads as a pathspec pattern names that one file only.
  test::write_file(repo.root / "d*.txt", "star\n");
  repo.git("add 'd*.txt'");
  repo.git("commit -q -m star");
  EXPECT_FALSE(guard({{"path", "d*.txt"}}));
}

// Standard permission lets the write pass without a question, so what stops it here is the git
// guard further along in the round.
TEST(Gate, BlockedWriteShowsSecondLevelAndIsAnsweredAsAGuard) {
  if (!GitRepo::have_git()) GTEST_SKIP() << "git is not installed";
  GitRepo repo;
  RoundHarness h(kPermissionStandard);
  // Both paths have to move to the repository: the gate reads config.work_dir, while run() builds
  // the tool context from work.
  h.config.work_dir = repo.root;
  h.work = repo.root;
  const ToolRoundResult r = h.run_call("write", {{"path", "dirty.txt"}, {"content", "x"}});
  // The checkpoint comes before the git guard, so even a blocked write has its backup.
  EXPECT_EQ(h.event_trail(), (std::vector<std::string>{"tool_level", "checkpoint", "tool_level", "task_state:editing"}));
  EXPECT_EQ(h.sink.events()[0].raw["level"], "L1");
  // Index 2 because the checkpoint sits between the two level events: the write is first shown as
  // L1 and raised to L3 once the guard has blocked it.
  EXPECT_EQ(h.sink.events()[2].raw["level"], "L3");
  EXPECT_EQ(h.sink.events()[2].raw["label"], "封死");
  EXPECT_EQ(r.tool_results[0]["is_error"], true);
  EXPECT_EQ(r.tool_results[0]["skipped"], true);
  EXPECT_TRUE(result_text(r.tool_results[0]).starts_with("这个文件被拦下了"));
  // The uncommitted text is still there, not the x the call wanted to write.
  EXPECT_EQ(test::read_file_or_empty(repo.root / "dirty.txt"), "v2\n");
  // A guard result still counts as a call and gets its done mark.
  EXPECT_EQ(r.tool_calls, 1u);
  // The lookup takes the call's id together with its name and input, so the input here has to
  // repeat the one passed to run_call above.
  EXPECT_EQ(journal_verdict(h.journal, "toolu_1", journal_call("write", {{"path", "dirty.txt"}, {"content", "x"}})).state,
            JournalState::Done);
}

// Checks two guards by calling them directly, then sends an empty write through a whole round to
// see that the lost-input answer reaches the result.
TEST(Gate, SubAgentToolSetsAndLostInputAreGuarded) {
  // The refusal lists what the mode may use. Write mode adds only write and edit to the read-only
  // set, so bash stays closed to both kinds of sub-agent.
  EXPECT_EQ(tool_set_guard(ToolMode::readonly_subagent, "write"),
            "子助手只能用这些工具：read / glob / grep / skill。`write` 不能用。");
  EXPECT_EQ(tool_set_guard(ToolMode::write_subagent, "bash"),
            "子助手只能用这些工具：read / glob / grep / skill / write / edit。`bash` 不能用。");
  EXPECT_FALSE(tool_set_guard(ToolMode::write_subagent, "edit"));
  // The main agent has no restricted set, so this guard passes even a name that belongs to no
  // tool.
  EXPECT_FALSE(tool_set_guard(ToolMode::main, "anything"));

  const Json tools = turn_tool_list(ToolMode::main, {});
  // These three need arguments, so an empty object is taken to mean that the input was lost on the
  // way, and the model is told to send the call again.
  for (const char* name : {"write", "read", "bash"}) {
    EXPECT_EQ(empty_input_guard(name, Json::object(), tools),
              fmt::format("这次 `{}` 的参数一个都没到 —— 不是你没填，是参数在传输里丢了。请重新发这个调用，参数写全：写文件要 `path` 和 `content`，读文件要 `path`，执行命令要 `command`。内容太长的话分成几段写，别一次塞一整篇。",
                          name));
  }
  // An empty input is not an error for every tool: the calls below pass with no arguments, and
  // read passes as soon as its path is there.
  EXPECT_FALSE(empty_input_guard("env_info", Json::object(), tools));
  EXPECT_FALSE(empty_input_guard("screenshot", Json::object(), tools));
  EXPECT_FALSE(empty_input_guard("read", {{"path", "a"}}, tools));
  EXPECT_FALSE(empty_input_guard("mcp__unknown", Json::object(), tools));

  // In a round: the empty write is answered as a guard and nothing is written.
  RoundHarness h(kPermissionFull);
  // Full permission raises no question for a write, so a skipped result here comes from the guard
  // and not from a refused approval.
  const ToolRoundResult r = h.run_call("write", Json::object());
  EXPECT_EQ(r.tool_results[0]["skipped"], true);
  EXPECT_TRUE(result_text(r.tool_results[0]).starts_with("这次 `write` 的参数一个都没到"));
}

}  // namespace
}  // namespace velmo
