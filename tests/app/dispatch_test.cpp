/*
 * Sends calls through call_command and the dispatcher to small tables of test rows and compares
 * the answers, mostly by exact text. The echo rows return what they read, so an answer shows both
 * how an argument was decoded and which read failed first. Later tests use latches to hold task
 * and heavy rows open, which proves what runs at the same time without relying on timing. The last
 * ones test the shipped table's order and the Responder, which has to deliver one answer even when
 * copied, dropped or raced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "app/command_rows.h"
#include "app/update_commands.h"
#include "app_test_support.h"

namespace velmo {
namespace {

using test::call_command;

// Test rows: each reads its arguments in its order and answers what it read.
CommandResult echo_approve(const Args& a, App&) {
  // Each read returns at its first failure, so the error names the first bad key in this reading
  // order, whatever order the caller's JSON has. With only "id" present and good, the answer is
  // about "allow".
  auto id = a.text("id");
  if (!id) return std::unexpected(id.error());
  auto allow = a.boolean("allow");
  if (!allow) return std::unexpected(allow.error());
  auto remember = a.boolean("remember");
  if (!remember) return std::unexpected(remember.error());
  auto tool = a.text("tool");
  if (!tool) return std::unexpected(tool.error());
  auto key = a.text("key");
  if (!key) return std::unexpected(key.error());
  return Json{{"id", *id}, {"allow", *allow}, {"remember", *remember}, {"tool", *tool}, {"key", *key}};
}

// A read of an optional key has three outcomes: an error, nothing given, or a number. The outer
// check catches the error, `*n` tells whether a number was given, and `**n` is that number.
CommandResult echo_undo(const Args& a, App&) {
  auto key = a.text("key");
  if (!key) return std::unexpected(key.error());
  auto n = a.optional_u64("n");
  if (!n) return std::unexpected(n.error());
  return Json{{"key", *key}, {"n", *n ? Json(**n) : Json(nullptr)}};
}

// "enabled" is read but not echoed. It still has to be a boolean, or the call fails before "relay"
// is looked at.
CommandResult echo_remote(const Args& a, App&) {
  auto enabled = a.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto relay = a.text("relay");
  if (!relay) return std::unexpected(relay.error());
  auto token = a.optional_text("token");
  if (!token) return std::unexpected(token.error());
  return Json{{"relay", *relay}, {"token", *token ? Json(**token) : Json(nullptr)}};
}

CommandResult echo_resize(const Args& a, App&) {
  auto cols = a.u16("cols");
  if (!cols) return std::unexpected(cols.error());
  auto rows = a.u16("rows");
  if (!rows) return std::unexpected(rows.error());
  return Json{{"cols", *cols}, {"rows", *rows}};
}

// Keeps "no list" apart from an empty list: an absent key answers null, while an empty array would
// come back as an array.
CommandResult echo_send(const Args& a, App&) {
  auto images = a.optional_text_list("images");
  if (!images) return std::unexpected(images.error());
  return *images ? Json(**images) : Json(nullptr);
}

// The value is handed on with no type check, so only a missing key or a bytes payload can make
// this read fail.
CommandResult echo_value(const Args& a, App&) {
  auto v = a.value("manifest");
  if (!v) return std::unexpected(v.error());
  return *v;
}

// Touches no argument, which is why a bytes payload gets through to it: the complaint about bytes
// comes from reading a key.
CommandResult no_args(const Args&, App&) { return Json("flavor"); }
CommandResult fails(const Args&, App&) { return std::unexpected(std::string("读取配置失败：坏了")); }
// The exception leaves the body on purpose. The caller must still get an answer, with what() as
// its error text.
CommandResult throws(const Args&, App&) { throw std::runtime_error("boom"); }

// Only the name is given, so kind and required mark are ArgSpec's defaults. The stage cases below
// rely on that kind being a text.
constexpr std::array kStageArgs{ArgSpec{"stage"}};

// The echo rows declare no arguments and read them in their bodies. The last row is built from
// declared arguments and a shipped body, and its cases all fail while reading "stage", so that
// body's own work is not exercised here.
constexpr std::array kRows = {
    CommandRow{"agent_approve", Runs::now, echo_approve},
    CommandRow{"build_flavor", Runs::now, no_args},
    CommandRow{"checkpoint_undo", Runs::now, echo_undo},
    CommandRow{"failing", Runs::now, fails},
    CommandRow{"failing_task", Runs::task, fails},
    CommandRow{"manifest", Runs::task, echo_value},
    CommandRow{"pty_resize", Runs::now, echo_resize},
    CommandRow{"remote_config_set", Runs::now, echo_remote},
    CommandRow{"send", Runs::now, echo_send},
    CommandRow{"throwing", Runs::now, throws},
    command_row<kStageArgs, update_boot_stage_command>("update_boot_stage", Runs::now),
};
// Checked at compile time: a row put in out of name order stops the build instead of making a
// lookup miss.
static_assert(rows_sorted(kRows));

struct Case {
  const char* name;
  const char* command;
  // Ignored in meaning when `bytes` is set; those cases pass null here.
  Json args;
  bool bytes;
  bool ok;
  std::string answer;  // JSON text on success, the error text otherwise
};

// GoogleTest finds this by argument lookup and prints the case's name in failures; without it the
// struct would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DispatchCases : public ::testing::TestWithParam<Case> {};

TEST_P(DispatchCases, AnswersExactly) {
  // Declared before the app that is built on it, so it is destroyed after it. The other tests keep
  // the same order.
  TaskPool pool;
  App app(pool);
  const Case& c = GetParam();
  // get() waits for the answer, so the same check serves rows that run now and rows that run as
  // tasks.
  auto result = call_command(app, kRows, c.command, c.args, c.bytes).get();
  if (c.ok) {
    // Stops the test here on a failure, because reading the value of a failed result below would
    // be undefined.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.answer);
  } else {
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), c.answer);
  }
}

const Json kEmpty = Json::object();

// Expected texts repeat the name unchanged, so "build_flavor " gives two spaces before "not
// found". Expected objects list their keys alphabetically, since Json sorts them. In the braces,
// {"a", "b"} becomes an array, but a list made up of pairs that each start with a text, such as
// {{"z", 1}, ...}, becomes an object. Case names end up in test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchCases,
    ::testing::Values(
        // Names match byte for byte only.
        Case{"letter_case", "Build_flavor", kEmpty, false, false, "Command Build_flavor not found"},
        Case{"trailing_space", "build_flavor ", kEmpty, false, false, "Command build_flavor  not found"},
        Case{"cut_short", "build_flavo", kEmpty, false, false, "Command build_flavo not found"},
        Case{"empty_name", "", kEmpty, false, false, "Command  not found"},
        // The first key extracted is the one that fails.
        Case{"first_key_fails_first", "agent_approve", kEmpty, false, false,
             "invalid args `id` for command `agent_approve`: command agent_approve missing required key id"},
        Case{"all_keys_in_order", "agent_approve",
             Json{{"id", "a1"}, {"allow", true}, {"remember", false}, {"tool", "bash"}, {"key", "k"}, {"extra", 1}},
             false, true, R"({"allow":true,"id":"a1","key":"k","remember":false,"tool":"bash"})"},
        Case{"wrong_type_in_the_middle", "agent_approve", Json{{"id", "a1"}, {"allow", "yes"}}, false, false,
             "invalid args `allow` for command `agent_approve`: invalid type: string \"yes\", expected a boolean"},
        // A number where a text is wanted.
        Case{"stage_is_a_number", "update_boot_stage", Json{{"stage", 5}}, false, false,
             "invalid args `stage` for command `update_boot_stage`: invalid type: integer `5`, expected a string"},
        Case{"stage_is_null", "update_boot_stage", Json{{"stage", nullptr}}, false, false,
             "invalid args `stage` for command `update_boot_stage`: invalid type: null, expected a string"},
        // Optional unsigned: absent and null pass nothing; negatives and fractions fail.
        Case{"n_absent", "checkpoint_undo", Json{{"key", "k"}}, false, true, R"({"key":"k","n":null})"},
        Case{"n_null", "checkpoint_undo", Json{{"key", "k"}, {"n", nullptr}}, false, true, R"({"key":"k","n":null})"},
        Case{"n_given", "checkpoint_undo", Json{{"key", "k"}, {"n", 3}}, false, true, R"({"key":"k","n":3})"},
        Case{"n_negative", "checkpoint_undo", Json{{"key", "k"}, {"n", -1}}, false, false,
             "invalid args `n` for command `checkpoint_undo`: invalid value: integer `-1`, expected u64"},
        Case{"n_fraction", "checkpoint_undo", Json{{"key", "k"}, {"n", 1.5}}, false, false,
             "invalid args `n` for command `checkpoint_undo`: invalid type: floating point `1.5`, expected u64"},
        // Optional text.
        Case{"token_absent", "remote_config_set", Json{{"enabled", true}, {"relay", "r"}}, false, true,
             R"({"relay":"r","token":null})"},
        Case{"relay_missing", "remote_config_set", Json{{"enabled", true}, {"token", "t"}}, false, false,
             "invalid args `relay` for command `remote_config_set`: command remote_config_set missing required key "
             "relay"},
        // Ranges of unsigned 16-bit integers.
        Case{"cols_too_big", "pty_resize", Json{{"cols", 65536}, {"rows", 10}}, false, false,
             "invalid args `cols` for command `pty_resize`: invalid value: integer `65536`, expected u16"},
        Case{"cols_at_limit", "pty_resize", Json{{"cols", 65535}, {"rows", 0}}, false, true,
             R"({"cols":65535,"rows":0})"},
        // Lists of texts.
        Case{"images_absent", "send", kEmpty, false, true, "null"},
        Case{"images_listed", "send", Json{{"images", {"a", "b"}}}, false, true, R"(["a","b"])"},
        Case{"images_not_a_list", "send", Json{{"images", "a"}}, false, false,
             "invalid args `images` for command `send`: invalid type: string \"a\", expected a sequence"},
        Case{"images_bad_element", "send", Json{{"images", {"a", 2}}}, false, false,
             "invalid args `images` for command `send`: invalid type: integer `2`, expected a string"},
        // Bytes payloads: fine without arguments, an error for any argument (optional ones included).
        Case{"bytes_without_args", "build_flavor", nullptr, true, true, R"("flavor")"},
        Case{"bytes_with_args", "update_boot_stage", nullptr, true, false,
             "invalid args `stage` for command `update_boot_stage`: command update_boot_stage expected a value for "
             "key stage but the IPC call used a bytes payload"},
        Case{"bytes_optional_arg", "send", nullptr, true, false,
             "invalid args `images` for command `send`: command send expected a value for key images but the IPC "
             "call used a bytes payload"},
        // A payload that is not an object misses every required key and passes no optional one.
        Case{"array_payload", "agent_approve", Json::array({1, 2}), false, false,
             "invalid args `id` for command `agent_approve`: command agent_approve missing required key id"},
        Case{"array_payload_optional", "send", Json::array({1}), false, true, "null"},
        // A JSON value is taken unchanged, in a task.
        Case{"value_unchanged", "manifest", Json{{"manifest", {{"z", 1}, {"a", {1, "二"}}}}}, false, true,
             R"({"a":[1,"二"],"z":1})"},
        Case{"value_missing", "manifest", kEmpty, false, false,
             "invalid args `manifest` for command `manifest`: command manifest missing required key manifest"},
        // A body's failure text passes unchanged, now or as a task; a thrown exception becomes a text.
        Case{"body_fails", "failing", kEmpty, false, false, "读取配置失败：坏了"},
        Case{"task_body_fails", "failing_task", kEmpty, false, false, "读取配置失败：坏了"},
        Case{"body_throws", "throwing", kEmpty, false, false, "boom"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatch, NowAnswersBeforeReturningAndTaskAnswersLater) {
  TaskPool pool;
  App app(pool);
  std::latch release(1);
  // The row bodies are lambdas without captures, so they can't reach a local latch. A static
  // pointer is visible to them and is set again on each run of the test.
  static std::latch* gate;
  gate = &release;
  constexpr std::array rows = {
      CommandRow{"fast", Runs::now, [](const Args&, App&) -> CommandResult { return Json(1); }},
      CommandRow{"slow", Runs::task,
                 [](const Args&, App&) -> CommandResult {
                   gate->wait();
                   return Json("done");
                 }},
  };
  auto slow = call_command(app, rows, "slow", Json::object());
  // Certain, not a matter of timing: the body can't get past the closed gate.
  EXPECT_FALSE(slow.ready());
  // While the task waits, a now command is answered at once, on the calling thread.
  auto fast = call_command(app, rows, "fast", Json::object());
  // Has to come before get(), which would wait and so hide a row that was answered late.
  ASSERT_TRUE(fast.ready());
  EXPECT_EQ(*fast.get(), "1");
  EXPECT_FALSE(slow.ready());
  // Must precede slow.get(), which would otherwise wait forever. That get() also ensures the task
  // is past the gate before the latch goes out of scope.
  release.count_down();
  EXPECT_EQ(*slow.get(), R"("done")");
}

TEST(Dispatch, ManyTasksRunAtOnceOnThePool) {
  TaskPool pool;
  App app(pool);
  static std::latch* all_started;
  // The count must equal the number of calls made below. With fewer calls the latch would never
  // open, and with more its count would be driven below zero, which is undefined.
  std::latch started(kMinTaskThreads);
  all_started = &started;
  constexpr std::array rows = {
      CommandRow{"wait_for_all", Runs::task,
                 [](const Args&, App&) -> CommandResult {
                   all_started->arrive_and_wait();  // only returns when every task runs at the same time
                   return Json(true);
                 }},
  };
  std::vector<test::PendingAnswer> answers;
  for (size_t i = 0; i < kMinTaskThreads; ++i) answers.push_back(call_command(app, rows, "wait_for_all", Json::object()));
  // If the pool ran even one task fewer at a time, the started ones would block each other and
  // this loop would hang rather than report a failure.
  for (auto& a : answers) EXPECT_EQ(*a.get(), "true");
}

// Heavy reads that wait (more of them than the pool has threads) wait on their own lane, a few at a
// time: a light task is answered meanwhile.
TEST(Dispatch, HeavyReadsTakeTurnsOnTheirOwnLane) {
  TaskPool pool;
  App app(pool);
  static std::latch* release;
  // Counts the heavy bodies inside at this moment; `most` keeps the highest count seen.
  static std::atomic<int> running;
  static std::atomic<int> most;
  std::latch gate(1);
  release = &gate;
  // Statics outlive the test, so a repeated run in the same process would start from the old
  // counts.
  running = 0;
  most = 0;
  constexpr std::array rows = {
      CommandRow{"heavy", Runs::heavy,
                 [](const Args&, App&) -> CommandResult {
                   const int now = ++running;
                   // Raises `most` to `now` without losing a higher value from another thread. A
                   // failed exchange reloads m: with now = 2 and m = 1, if another thread has just
                   // stored 3, m becomes 3 and the loop ends.
                   for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                   }
                   // Holding every started body here makes them overlap, so `most` measures the
                   // lane's width and not how quickly the bodies finish.
                   release->wait();
                   --running;
                   return Json(true);
                 }},
      CommandRow{"light", Runs::task, [](const Args&, App&) -> CommandResult { return Json(1); }},
  };
  std::vector<test::PendingAnswer> heavy;
  for (size_t i = 0; i < kMinTaskThreads + 2; ++i) heavy.push_back(call_command(app, rows, "heavy", Json::object()));
  auto light = call_command(app, rows, "light", Json::object());
  // Asked for while the gate is still closed. If heavy bodies took up the threads that light tasks
  // need, this would never return.
  EXPECT_EQ(light.get(), desktop::AnswerResult("1"));
  EXPECT_FALSE(heavy.back().ready());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The light answer may arrive before the lane has filled, so wait for that before opening the
  // gate. The deadline lets a lane that is too narrow fail the last check instead of looping
  // forever.
  while (running.load() < static_cast<int>(kHeavyLaneThreads) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate.count_down();
  for (auto& h : heavy) EXPECT_EQ(h.get(), desktop::AnswerResult("true"));
  // Equality tests both sides: a higher value means the lane let too many in, a lower one that it
  // never filled.
  EXPECT_EQ(most.load(), static_cast<int>(kHeavyLaneThreads));
}

// A command body from the page nested deeper than any command reads is taken as no arguments
// before it becomes a tree.
TEST(Dispatch, ABodyNestedTooDeepIsReadAsNoArguments) {
  TaskPool pool;
  App app(pool);
  // Passes the body as raw text, so the conversion from text to arguments is part of what is
  // tested.
  const auto call_with_body = [&](std::string body) {
    test::PendingAnswer pending;
    desktop::CommandCall call;
    call.command = "manifest";
    call.payload = std::move(body);
    // The callback holds its own copy of this handle, so it doesn't depend on `pending` itself.
    auto promise = pending.promise;
    call.responder = desktop::Responder([promise](desktop::AnswerResult r) { promise->set_value(std::move(r)); }, "<dropped>");
    desktop::hand_to_hook([&](desktop::CommandCall c) { return dispatch_with(kRows, invocation_from_call(std::move(c), app)); },
                          std::move(call));
    return pending.get();
  };
  // Builds n opening and n closing brackets under the key: nested(3) is {"manifest":[[[]]]}.
  const auto nested = [](size_t n) { return R"({"manifest":)" + std::string(n, '[') + std::string(n, ']') + "}"; };
  // Only failure is checked. With the body taken as no arguments, the required "manifest" key is
  // missing.
  EXPECT_FALSE(call_with_body(nested(200'000)).has_value());
  EXPECT_EQ(call_with_body(nested(3)), desktop::AnswerResult("[[[]]]"));
}

TEST(Dispatch, ShippedTableIsSortedAndHoldsTheUpdateRows) {
  auto rows = command_table();
  EXPECT_TRUE(rows_sorted(rows));
  const CommandRow* health = find_command(rows, "update_health_check");
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->runs, Runs::now);
  const CommandRow* stage = find_command(rows, "update_boot_stage");
  ASSERT_NE(stage, nullptr);
  EXPECT_EQ(stage->runs, Runs::now);
  // One letter short of a real row, so a lookup that accepted prefixes would fail here.
  EXPECT_EQ(find_command(rows, "update_boot_stag"), nullptr);
}

TEST(Responder, AnswersOnceAndNeverLeavesTheCallerWaiting) {
  std::vector<desktop::AnswerResult> got;
  {
    // The second argument is the error text delivered if the last copy goes away unanswered.
    desktop::Responder r([&](desktop::AnswerResult a) { got.push_back(std::move(a)); }, "dropped");
    desktop::Responder copy = r;
    EXPECT_TRUE(r.ok("1"));
    // Copies share one answered state, so the answer given through `r` makes this one return false
    // and deliver nothing.
    EXPECT_FALSE(copy.fail("late"));
    EXPECT_TRUE(copy.answered());
  }
  // Checked after the block, when both copies are gone, so a stray "dropped" from their
  // destruction would be counted too.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], "1");

  // Emptied so that got[0] below is the answer of the next responder, which is destroyed without
  // being answered.
  got.clear();
  { desktop::Responder r([&](desktop::AnswerResult a) { got.push_back(std::move(a)); }, "dropped"); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error(), "dropped");
}

TEST(Responder, AnswersFromManyThreadsDeliverExactlyOne) {
  std::atomic<int> delivered{0};
  for (int round = 0; round < 50; ++round) {
    // A new responder each round, since one that has been answered can't be won again.
    desktop::Responder r([&](desktop::AnswerResult) { delivered.fetch_add(1); }, "dropped");
    std::vector<std::thread> ts;
    std::atomic<int> wins{0};
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([r, &wins] {
        if (r.ok("x")) wins.fetch_add(1);
      });
    // Joining comes before `wins` is read and before it goes out of scope, as the threads hold a
    // reference to it.
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
  }
  // One delivery for each of the 50 rounds. Each responder has been destroyed by now, so this also
  // rules out an extra "dropped" after a won answer.
  EXPECT_EQ(delivered.load(), 50);
}

}  // namespace
}  // namespace velmo
