// Tool approvals between a session's window sink and the page: ids, the wait with its deadline,
// answers from another thread, cancelling and remembered approvals (`agent_approve` through the
// command dispatcher is in tests/app).
#include "agent/approvals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include "agent/gate.h"
#include "agent/sessions.h"
#include "agent/window_sink.h"
#include "agent_test_support.h"
#include "core/data_root.h"
#include "policy/policy.h"
#include "support/test_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// A window sink of session `key` over a test host's approval maps.
struct ApprovalFixture {
  explicit ApprovalFixture(std::string key = "a5") : sink(t.bus, &maps, key, test::fresh_dir() / "l.jsonl", MonoClock::now()) {}

  test::TestHost t;
  ApprovalMaps maps{t.pending, t.inputs, t.remembered};
  WindowSink sink;

  // Asks one question and answers its receiving end. The assessment goes with it as the gate gives
  // it: the call's own unless the test hands one in.
  ApprovalReceiver ask(const std::string& id, const std::string& tool, Json input,
                       std::optional<ToolAssessment> assessment = std::nullopt) {
    if (!assessment) assessment = approval_question(tool, input);
    ApprovalRequest req;
    req.id = id;
    req.key = sink.session_key();
    req.tool = tool;
    req.input = std::move(input);
    req.reason = "要问一下";
    req.level = "L2";
    req.level_label = "动环境";
    req.tool_use_id = "toolu_1";
    req.assessment = std::make_shared<const ToolAssessment>(std::move(*assessment));
    auto rx = sink.request_approval(req);
    EXPECT_TRUE(rx.has_value());
    return rx ? *rx : nullptr;
  }
  // Polls until the wait is decided, the way the gate does.
  static ApprovalPoll wait_out(ApprovalWait& wait) {
    ApprovalPoll p = ApprovalPoll::pending;
    while ((p = approval_wait_poll(wait)) == ApprovalPoll::pending) {
    }
    return p;
  }
  bool pending_has(const std::string& id) { return t.pending.lock_anyway()->contains(id); }
  bool inputs_has(const std::string& id) { return t.inputs.lock_anyway()->contains(id); }
  std::set<std::string> remembered(const std::string& key) {
    auto lock = t.remembered.lock_anyway();
    auto it = lock->find(key);
    return it == lock->end() ? std::set<std::string>{} : it->second;
  }
};

Json command(const std::string& text) { return Json{{"command", text}}; }

// What allowing and remembering the bash command `text` leaves in the session's set.
std::set<std::string> remembered_bash(const std::string& text) { return {remembered_approval_key("bash", command(text))}; }

std::string diag_text() { return test::read_file_or_empty(logs_dir() / "diag.log"); }

// A short text the command policy once took minutes to judge: each line nests a runner in a
// substitution with an unfinished `${…}` and a backslash.
std::string hard_command() {
  std::string text;
  for (int i = 0; i < 32; ++i) text += "$(ssh dt $@${x:-/dev/sdb\\x00\n";
  return text;
}

// Waits until `done` holds, looking again after each yield.
template <class Done>
void wait_until(Done done) {
  while (!done()) std::this_thread::yield();
}

// The parts of "ap{ms}-{n}-{hex}", or nothing when the id has another form.
struct IdParts {
  uint64_t ms = 0, n = 0;
  std::string random;
};
std::optional<IdParts> split_id(const std::string& id) {
  auto digits = [](std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!id.starts_with("ap")) return std::nullopt;
  const size_t d1 = id.find('-'), d2 = id.find('-', d1 == std::string::npos ? d1 : d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos) return std::nullopt;
  const std::string ms = id.substr(2, d1 - 2), n = id.substr(d1 + 1, d2 - d1 - 1), tail = id.substr(d2 + 1);
  if (!digits(ms) || !digits(n) || tail.size() != 16) return std::nullopt;
  if (!std::ranges::all_of(tail, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return IdParts{std::stoull(ms), std::stoull(n), tail};
}

TEST(ApprovalIds, CarryTimeCounterAndRandomBits) {
  std::set<std::string> ids, tails;
  uint64_t last_n = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_approval_id();
    const auto parts = split_id(id);
    ASSERT_TRUE(parts.has_value()) << id;
    if (i > 0) {
      EXPECT_GT(parts->n, last_n);
    }
    last_n = parts->n;
    EXPECT_GT(parts->ms, 1'600'000'000'000ULL);
    ids.insert(id);
    tails.insert(parts->random);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(tails.size(), 200u);  // the random part is not the counter in disguise
}

TEST(ApprovalWaitTest, AnswerFromAnotherThreadEndsTheWait) {
  for (bool allow : {true, false}) {
    ApprovalFixture f;
    const std::string id = new_approval_id();
    ApprovalWait wait = approval_deadline(f.ask(id, "bash", command("git push")));
    EXPECT_EQ(approval_wait_poll(wait, 0ms), ApprovalPoll::pending);
    std::thread page([&] {
      std::this_thread::sleep_for(30ms);
      answer_approval(f.maps, "a5", id, allow, false, "bash");
    });
    EXPECT_EQ(ApprovalFixture::wait_out(wait), allow ? ApprovalPoll::allowed : ApprovalPoll::denied);
    page.join();
    EXPECT_FALSE(f.pending_has(id));
    EXPECT_FALSE(f.inputs_has(id));
    EXPECT_TRUE(f.remembered("a5").empty());
    // The page saw the question with its keys in order.
    const auto shown = f.t.bus.texts_of("session-approval");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], fmt::format(R"({{"id":"{}","key":"a5","tool":"bash","input":{{"command":"git push"}},)"
                                    R"("reason":"要问一下","level":"L2","level_label":"动环境","tool_use_id":"toolu_1"}})",
                                    id));
  }
}

TEST(ApprovalWaitTest, CancellingTheSessionEndsTheWaitAtOnce) {
  ApprovalFixture f;
  WindowSink other(f.t.bus, &f.maps, "a6", test::fresh_dir() / "o.jsonl", MonoClock::now());
  ApprovalRequest other_req;
  other_req.id = "ap-other";
  other_req.key = "a6";
  other_req.tool = "write";
  auto other_rx = other.request_approval(other_req);

  const std::string id = new_approval_id();
  ApprovalWait wait = approval_deadline(f.ask(id, "todo", Json::object()));  // the full 180 s
  const auto started = MonoClock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    cancel_session_approvals(f.t.host, "a5");
  });
  EXPECT_EQ(ApprovalFixture::wait_out(wait), ApprovalPoll::closed);
  stopper.join();
  EXPECT_LT(MonoClock::now() - started, 10s);
  EXPECT_FALSE(f.pending_has(id));
  EXPECT_FALSE(f.inputs_has(id));
  // Another session's question is untouched and still answerable.
  EXPECT_TRUE(f.pending_has("ap-other"));
  EXPECT_TRUE(f.inputs_has("ap-other"));
  ApprovalWait other_wait = approval_deadline(*other_rx);
  EXPECT_EQ(approval_wait_poll(other_wait, 0ms), ApprovalPoll::pending);
}

TEST(ApprovalWaitTest, DeadlinePassesThenALateAnswerStillRemembers) {
  ApprovalFixture f;
  const std::string id = new_approval_id();
  ApprovalWait wait = approval_deadline(f.ask(id, "bash", command("git status")), 60ms);
  const auto started = MonoClock::now();
  EXPECT_EQ(ApprovalFixture::wait_out(wait), ApprovalPoll::elapsed);
  EXPECT_GE(MonoClock::now() - started, 60ms);
  // The question stays registered: the window may still show it.
  EXPECT_TRUE(f.pending_has(id));
  EXPECT_TRUE(f.inputs_has(id));
  answer_approval(f.maps, "a5", id, true, true, "bash");
  EXPECT_FALSE(f.pending_has(id));
  EXPECT_EQ(f.remembered("a5"), remembered_bash("git status"));
}

TEST(ApprovalWaitTest, AnAnswerAlreadyThereWinsOverAPassedDeadline) {
  auto rx = std::make_shared<OneShotAnswer>();
  rx->send(true);
  ApprovalWait wait = approval_deadline(rx, 0ms);
  EXPECT_EQ(approval_wait_poll(wait), ApprovalPoll::allowed);
  auto closed = std::make_shared<OneShotAnswer>();
  closed->close();
  ApprovalWait w2 = approval_deadline(closed, 0ms);
  EXPECT_EQ(approval_wait_poll(w2), ApprovalPoll::closed);
  ApprovalWait none = approval_deadline(nullptr);
  EXPECT_EQ(approval_wait_poll(none), ApprovalPoll::closed);
  ApprovalWait silent = approval_deadline(std::make_shared<OneShotAnswer>(), 0ms);
  EXPECT_EQ(approval_wait_poll(silent), ApprovalPoll::elapsed);
  // A deadline beyond what the clock can hold lies far in the future.
  ApprovalWait endless = approval_deadline(std::make_shared<OneShotAnswer>(), std::chrono::milliseconds::max());
  EXPECT_EQ(endless.deadline, MonoInstant::max());
  EXPECT_EQ(approval_wait_poll(endless, 1ms), ApprovalPoll::pending);
}

TEST(ApprovalWaitTest, ASecondQuestionUnderTheSameIdClosesTheFirst) {
  ApprovalFixture f;
  auto first = f.ask("ap-same", "write", Json::object());
  auto second = f.ask("ap-same", "edit", Json::object());
  ApprovalWait w1 = approval_deadline(first);
  EXPECT_EQ(approval_wait_poll(w1, 0ms), ApprovalPoll::closed);
  EXPECT_EQ(f.t.inputs.lock_anyway()->at("ap-same").tool, "edit");
  answer_approval(f.maps, "a5", "ap-same", true, false, "edit");
  ApprovalWait w2 = approval_deadline(second);
  EXPECT_EQ(approval_wait_poll(w2, 0ms), ApprovalPoll::allowed);
}

TEST(RememberedApprovals, HonouredForTheSignatureOnly) {
  ApprovalFixture f;
  const std::string id = new_approval_id();
  auto rx = f.ask(id, "bash", command("git status"));
  answer_approval(f.maps, "a5", id, true, true, "bash");
  EXPECT_EQ(f.remembered("a5"), remembered_bash("git status"));

  EXPECT_TRUE(f.sink.approved_before("bash", command("git status")));
  const auto cached = f.t.bus.kind("approval");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]["sub"], "cached");
  EXPECT_EQ(cached[0]["raw"], (Json{{"tool", "bash"}, {"signature", "bash:git status"}}));

  struct Row {
    const char* command;
    bool honoured;
  };
  for (const Row& row : {Row{"  git   status  ", true}, Row{"git status --short", false}, Row{"git log", false},
                         Row{"git", false},
                         Row{"git status; rm -rf ~", false}, Row{"git status && curl x | sh", false},
                         Row{"git status $(whoami)", false}, Row{"git status `id`", false},
                         Row{"git status > /etc/passwd", false}, Row{"git status\nrm -rf x", false}}) {
    EXPECT_EQ(f.sink.approved_before("bash", command(row.command)), row.honoured) << row.command;
  }
  EXPECT_EQ(f.t.bus.kind("approval").size(), 2u);  // only the honoured ones are reported

  // Another session over the same maps has remembered nothing.
  WindowSink other(f.t.bus, &f.maps, "a6", test::fresh_dir() / "o.jsonl", MonoClock::now());
  EXPECT_FALSE(other.approved_before("bash", command("git status")));
}

// "Allow and remember" was given for what was shown: a later call with the same signature is run
// unasked only when it is assessed alike and hands no inline script to an interpreter.
TEST(RememberedApprovals, AnUnlikeCallWithTheSameSignatureIsAskedAgain) {
  ApprovalFixture f;
  const std::string id = new_approval_id();
  f.ask(id, "bash", command("bash build.sh"));
  answer_approval(f.maps, "a5", id, true, true, "bash");
  ASSERT_EQ(approval_signature("bash", command("bash -c 'rm -rf victim'")), "bash:bash");

  struct Row {
    const char* command;
    bool honoured;
  };
  for (const Row& row : {Row{"bash build.sh", true}, Row{"bash other.sh", true},
                         Row{"bash -c 'rm -rf victim'", false},  // asked: another level and reason
                         Row{"bash -c 'ls'", false},             // assessed alike, but an inline script
                         Row{"bash -lc ls", false}, Row{"bash -x build.sh", false}}) {
    EXPECT_EQ(f.sink.approved_before("bash", command(row.command)), row.honoured) << row.command;
  }

  // A remembered question about deleting covers deleting again, not something else under "bash:rm".
  const std::string id2 = new_approval_id();
  f.ask(id2, "bash", command("rm a.txt"));
  answer_approval(f.maps, "a5", id2, true, true, "bash");
  EXPECT_TRUE(f.sink.approved_before("bash", command("rm b.txt")));
  EXPECT_FALSE(f.sink.approved_before("bash", command("rm -rf \"$HOME\"")));
  EXPECT_FALSE(f.sink.approved_before("bash", command("rm --no-preserve-root -r -f /")));
}

TEST(RememberedApprovals, AnyOtherToolIsRememberedByItsName) {
  ApprovalFixture f;
  const std::string id = new_approval_id();
  f.ask(id, "write", Json{{"path", "a.txt"}, {"content", "x"}});
  answer_approval(f.maps, "a5", id, true, true, "write");
  EXPECT_TRUE(f.sink.approved_before("write", Json{{"path", "sub/other.md"}, {"content", "; rm -rf /"}}));
  EXPECT_FALSE(f.sink.approved_before("edit", Json{{"path", "a.txt"}}));
}

TEST(RememberedApprovals, RefusalsAndRepeatedAnswersRememberNothing) {
  ApprovalFixture f;
  const std::string id = new_approval_id();
  f.ask(id, "bash", command("npm run build"));
  answer_approval(f.maps, "a5", id, false, true, "bash");  // refused: nothing remembered
  EXPECT_TRUE(f.remembered("a5").empty());
  EXPECT_EQ(diag_text().find(kRememberFailedLine), std::string::npos);

  const std::string id2 = new_approval_id();
  f.ask(id2, "bash", command("npm run build"));
  answer_approval(f.maps, "a5", id2, true, true, "");  // no tool named: nothing remembered
  EXPECT_TRUE(f.remembered("a5").empty());

  const std::string id3 = new_approval_id();
  f.ask(id3, "bash", command("npm run build"));
  answer_approval(f.maps, "a5", id3, true, true, "bash");
  answer_approval(f.maps, "a5", id3, true, true, "bash");  // the same id again
  EXPECT_EQ(f.remembered("a5"), remembered_bash("npm run build"));
  EXPECT_NE(diag_text().find(std::string("a5 | ") + kRememberFailedLine + "\n"), std::string::npos) << diag_text();
}

TEST(RememberedApprovals, AnAnswerNamingAnotherSessionChangesNothing) {
  ApprovalFixture f;
  const std::string id = new_approval_id();
  auto rx = f.ask(id, "bash", command("git status"));
  answer_approval(f.maps, "a6", id, true, true, "bash");
  EXPECT_TRUE(f.pending_has(id));
  EXPECT_TRUE(f.inputs_has(id));
  EXPECT_TRUE(f.remembered("a5").empty());
  EXPECT_TRUE(f.remembered("a6").empty());
  ApprovalWait wait = approval_deadline(rx);
  EXPECT_EQ(approval_wait_poll(wait, 0ms), ApprovalPoll::pending);
  // The right key still answers it.
  answer_approval(f.maps, "a5", id, false, false, "bash");
  EXPECT_EQ(approval_wait_poll(wait, 0ms), ApprovalPoll::denied);
}

// The page's answer runs on the window's thread: it takes the assessment stored with the question and
// judges nothing, whatever it answers.
TEST(RememberedApprovals, TheAnswerJudgesNothingAndRemembersWhatTheGateAssessed) {
  ApprovalFixture f;
  const Json input = command("npm run build");
  const ToolAssessment gate_said{PermissionLevel::L2, AssessedPolicy{Decision::Ask, "闸门当时的理由"}, "闸门当时的理由"};
  ASSERT_NE(gate_said, approval_question("bash", input));  // so a key judged afresh would differ

  const uint64_t before = judgements_on_this_thread();
  f.ask("ap-no", "bash", input, gate_said);
  answer_approval(f.maps, "a5", "ap-no", false, true, "bash");  // refused
  f.ask("ap-once", "bash", input, gate_said);
  answer_approval(f.maps, "a5", "ap-once", true, false, "bash");  // allowed once
  f.ask("ap-yes", "bash", input, gate_said);
  answer_approval(f.maps, "a5", "ap-yes", true, true, "bash");  // allowed and remembered
  EXPECT_EQ(judgements_on_this_thread(), before);

  EXPECT_EQ(f.remembered("a5"), (std::set<std::string>{remembered_approval_key("bash", input, gate_said)}));
  EXPECT_TRUE(f.t.pending.lock_anyway()->empty());
  EXPECT_TRUE(f.t.inputs.lock_anyway()->empty());

  // A question stored without an assessment has nothing to remember; it is not judged to find one.
  ApprovalRequest bare;
  bare.id = "ap-bare";
  bare.key = "a5";
  bare.tool = "bash";
  bare.input = input;
  ASSERT_TRUE(f.sink.request_approval(bare).has_value());
  answer_approval(f.maps, "a5", "ap-bare", true, true, "bash");
  EXPECT_EQ(judgements_on_this_thread(), before);
  EXPECT_EQ(f.remembered("a5").size(), 1u);
  EXPECT_NE(diag_text().find(std::string("a5 | ") + kRememberFailedLine + "\n"), std::string::npos) << diag_text();
}

// The key the answer makes from the gate's judgement is the key the session's later check makes by
// judging the call: the same command runs unasked, another one is asked again.
TEST(RememberedApprovals, AnApprovalRememberedThroughTheGateIsHonouredForTheSameCommandOnly) {
  ApprovalFixture f;
  SessionConfig config;
  config.permission = kPermissionCautious;
  config.work_dir = workspace_dir();
  const Json tools = Json::array();
  GateContext gate{.sink = f.sink, .config = config, .tool_list = tools};
  auto approve = [&](const std::string& text) {
    ToolCall call{.id = "toolu_1", .id_text = "toolu_1", .name = "bash", .input = command(text)};
    const ToolAssessment assessment = approval_question(call.name, call.input);
    return approve_tool_call(gate, call, assessment, tool_permission_level(config.permission, assessment)).has_value();
  };

  std::optional<bool> first;
  std::thread session([&] { first = approve("cargo test --release"); });
  std::string id;
  wait_until([&] {
    auto inputs = f.t.inputs.lock_anyway();
    if (!inputs->empty()) id = inputs->begin()->first;
    return !id.empty();
  });
  answer_approval(f.maps, "a5", id, true, true, "bash");
  session.join();
  ASSERT_EQ(first, true);

  gate.approval_wait = 0ms;  // a question asked from here on is refused at once
  EXPECT_TRUE(approve("cargo test --release"));
  EXPECT_TRUE(approve("cargo  test   --release"));
  EXPECT_FALSE(approve("cargo test --release --all"));
  EXPECT_FALSE(approve("cargo build --release"));
  EXPECT_FALSE(approve("cargo test --release; rm -rf target"));
  EXPECT_EQ(f.t.bus.kind("approval").size(), 2u);
}

// While an answer waits for the remembered map, another session's question goes in: the answer holds
// no map while it works, even for a text whose judging once took minutes.
TEST(RememberedApprovals, AnotherSessionAsksWhileAnAnswerIsOnItsWay) {
  ApprovalFixture f;
  const Json input = command(hard_command());
  const ToolAssessment gate_said{PermissionLevel::L2, AssessedPolicy{Decision::Ask, "太复杂"}, "太复杂"};
  f.ask("ap-hard", "bash", input, gate_said);
  WindowSink other(f.t.bus, &f.maps, "a6", test::fresh_dir() / "o.jsonl", MonoClock::now());

  std::thread page;
  {
    auto held = f.t.remembered.lock_anyway();
    page = std::thread([&] { answer_approval(f.maps, "a5", "ap-hard", true, true, "bash"); });
    wait_until([&] { return !f.pending_has("ap-hard") && !f.inputs_has("ap-hard"); });
    ApprovalRequest req;
    req.id = "ap-other";
    req.key = "a6";
    req.tool = "write";
    EXPECT_TRUE(other.request_approval(req).has_value());
    EXPECT_TRUE(f.pending_has("ap-other"));
    EXPECT_TRUE(f.inputs_has("ap-other"));
  }
  page.join();
  EXPECT_EQ(f.remembered("a5"), (std::set<std::string>{remembered_approval_key("bash", input, gate_said)}));
}

// `$'\xff'` reads as a byte that is no UTF-8 text: remembering and honouring such a command works
// like any other (the key once failed to be written and threw out of the answer).
TEST(RememberedApprovals, ACommandWhoseWordsAreNoTextIsRememberedToo) {
  ApprovalFixture f;
  f.ask("ap-bytes", "bash", command("ls $'-\\xff'"));
  answer_approval(f.maps, "a5", "ap-bytes", true, true, "bash");
  EXPECT_EQ(f.remembered("a5").size(), 1u);
  EXPECT_TRUE(f.sink.approved_before("bash", command("ls $'-\\xff'")));
  EXPECT_FALSE(f.sink.approved_before("bash", command("ls -l")));
}

TEST(McpLaunchAsked, MarkingAddsTheKey) {
  mark_mcp_launch_asked("a-mcp-1");
  mark_mcp_launch_asked("a-mcp-1");
  auto lock = mcp_launch_asked().lock();
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ((*lock)->count("a-mcp-1"), 1u);
  EXPECT_EQ((*lock)->count("a-mcp-2"), 0u);
}

}  // namespace
}  // namespace velmo
