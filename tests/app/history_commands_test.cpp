// The history and checkpoint rows through the shipped table: a session that is open keeps its log
// where it writes it, and the commands whose work grows with the user's data leave the thread that
// delivers commands free while they run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "app/task_pool.h"
#include "app_test_support.h"
#include "core/config.h"
#include "core/data_root.h"
#include "history/commands.h"
#include "history/log_store.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::call_command;

std::string history_key(const std::string& stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}", stem, n.fetch_add(1));
}

// A session log of `records` prompt records in `bucket`.
fs::path write_log(const std::string& key, const std::string& bucket, int records) {
  std::string body;
  for (int i = 0; i < records; ++i)
    body += Json{{"key", key}, {"seq", i}, {"kind", "prompt"}, {"sub", ""}, {"t_ms", i},
                 {"raw", {{"text", fmt::format("第 {} 句话 {}", i, std::string(200, 'x'))}}}}
                .dump() +
            "\n";
  const fs::path p = bucket_dir(bucket) / session_log_file_name(key);
  test::write_file(p, body);
  return p;
}

std::vector<std::string> buckets_holding(const std::string& key) {
  std::vector<std::string> out;
  for (std::string_view b : kSessionBuckets)
    if (fs::exists(bucket_dir(std::string(b)) / session_log_file_name(key))) out.emplace_back(b);
  return out;
}

enum class OpenBy { agent, cli };
struct OpenCase {
  const char* name;
  OpenBy holder;
  const char* bucket;  // where the log lies
  const char* command;
  Json args;           // "key" is added
  const char* answer;  // fmt pattern: {0} the log's path, {1} the destination
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenSession : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenSession, KeepsItsLogWholeInOneBucket) {
  const OpenCase& c = GetParam();
  choose_data_root();
  TaskPool pool(2);
  App app(pool);
  const std::string key = history_key("open");
  const fs::path log = write_log(key, c.bucket, 20);
  const std::string before = test::read_file_or_empty(log);
  if (c.holder == OpenBy::agent) {
    AgentHandle h;
    h.key = key;
    h.log_path = log;
    (**app.state.agents.lock())[key] = std::move(h);
  } else {
    CliSession s;
    s.key = key;
    s.log_path = log;
    (**app.state.sessions.lock())[key] = std::move(s);
  }
  Json args = c.args;
  args["key"] = key;
  const std::string to = args.value("to", "");
  const fs::path dest = bucket_dir(to) / session_log_file_name(key);
  EXPECT_EQ(call_command(app, command_table(), c.command, args).get(),
            desktop::AnswerResult(std::unexpected(fmt::format(fmt::runtime(c.answer), log.string(), dest.string()))));
  EXPECT_EQ(buckets_holding(key), std::vector<std::string>{c.bucket});
  EXPECT_EQ(test::read_file_or_empty(log), before);

  // Once the session is closed the same command goes through.
  app.state.agents.lock().value()->clear();
  app.state.sessions.lock().value()->clear();
  EXPECT_EQ(call_command(app, command_table(), c.command, args).get(), desktop::AnswerResult("null"));
  EXPECT_EQ(buckets_holding(key), c.command == std::string("history_move") ? std::vector<std::string>{to}
                                                                           : std::vector<std::string>{});
}

constexpr const char* kMoveBusy =
    "移动失败（{} → {}）：Device or resource busy (os error 16)。如果客户端正在用这个会话，先把它关掉。";
constexpr const char* kPurgeBusy = "删除失败：Device or resource busy (os error 16)";

INSTANTIATE_TEST_SUITE_P(
    Sessions, OpenSession,
    ::testing::Values(OpenCase{"AgentArchive", OpenBy::agent, "active", "history_move", {{"to", "archived"}}, kMoveBusy},
                      OpenCase{"AgentTrash", OpenBy::agent, "archived", "history_move", {{"to", "trash"}}, kMoveBusy},
                      OpenCase{"AgentPurge", OpenBy::agent, "trash", "history_purge", Json::object(), kPurgeBusy},
                      OpenCase{"CliArchive", OpenBy::cli, "active", "history_move", {{"to", "archived"}}, kMoveBusy},
                      OpenCase{"CliPurge", OpenBy::cli, "trash", "history_purge", Json::object(), kPurgeBusy}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenSessionMove, ToItsOwnBucketStillAnswersSuccess) {
  choose_data_root();
  TaskPool pool(2);
  App app(pool);
  const std::string key = history_key("own");
  write_log(key, "active", 3);
  AgentHandle h;
  h.key = key;
  (**app.state.agents.lock())[key] = std::move(h);
  EXPECT_EQ(call_command(app, command_table(), "history_move", Json{{"key", key}, {"to", "active"}}).get(),
            desktop::AnswerResult("null"));
}

// Each command that grows with the user's data is handed to the task pool or its lane of heavy
// reads: with all their threads held, the command has not answered when the dispatcher returns, a quick command sent after
// it answers at once, and once the pool is free the command gives its usual answer.
struct HeavyCase {
  const char* command;
  std::function<Json(const std::string& key)> args;
  std::function<void(const std::string& answer)> check;
};
void PrintTo(const HeavyCase& c, std::ostream* os) { *os << c.command; }

class HeavyCommand : public ::testing::TestWithParam<HeavyCase> {};

constexpr int kBigLogRecords = 20000;  // about 5 MB

TEST_P(HeavyCommand, LeavesTheDeliveringThreadFree) {
  const HeavyCase& c = GetParam();
  choose_data_root();
  fs::remove(config_file_path());
  fs::remove_all(bucket_dir("trash"));
  const std::string key = history_key("heavy");
  write_log(key, "trash", kBigLogRecords);
  TaskPool pool;
  App app(pool);
  // Every thread of the pool and of its lane of heavy reads held, so a command handed to either
  // waits in its queue whatever it runs on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (size_t i = 0; i < pool.size(); ++i) pool.post([released] { released.wait(); });
  for (size_t i = 0; i < kHeavyLaneThreads; ++i) pool.post_heavy([released] { released.wait(); });

  auto heavy = call_command(app, command_table(), c.command, c.args(key));
  EXPECT_FALSE(heavy.ready()) << c.command << " answered on the delivering thread";
  auto quick = call_command(app, command_table(), "build_flavor", Json::object());
  EXPECT_TRUE(quick.ready());
  EXPECT_TRUE(quick.get().has_value());
  EXPECT_FALSE(heavy.ready());

  release.set_value();
  auto answer = heavy.get();
  c.check(answer ? *answer : "failed: " + answer.error());
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeavyCommand,
    ::testing::Values(
        HeavyCase{"history_read", [](const std::string& k) { return Json{{"key", k}}; },
                  [](const std::string& a) {
                    const Json v = Json::parse(a);
                    ASSERT_EQ(v.size(), static_cast<size_t>(kBigLogRecords));
                    EXPECT_EQ(v.back()["seq"], kBigLogRecords - 1);
                  }},
        HeavyCase{"history_list", [](const std::string&) { return Json{{"bucket", "trash"}}; },
                  [](const std::string& a) { EXPECT_EQ(Json::parse(a).size(), 1u); }},
        HeavyCase{"history_purge", [](const std::string& k) { return Json{{"key", k}}; },
                  [](const std::string& a) { EXPECT_EQ(a, "null"); }},
        // No settings saved: the resume answers why it cannot go on.
        HeavyCase{"agent_resume", [](const std::string& k) { return Json{{"key", k}}; },
                  [](const std::string& a) { EXPECT_EQ(a, "failed: 尚未配置 API 信息，请先完成设置"); }},
        HeavyCase{"checkpoint_list", [](const std::string& k) { return Json{{"key", k}}; },
                  [](const std::string& a) { EXPECT_EQ(a, "[]"); }},
        HeavyCase{"checkpoint_undo", [](const std::string& k) { return Json{{"key", k}}; },
                  [](const std::string& a) { EXPECT_EQ(a, "failed: 这个会话还没有可撤销的改动"); }},
        HeavyCase{"checkpoint_diff", [](const std::string& k) { return Json{{"key", k}, {"n", 1}, {"rel", "a"}}; },
                  [](const std::string& a) { EXPECT_EQ(Json::parse(a)["status"], "not_found"); }}),
    [](const auto& info) { return std::string(info.param.command); });

// A read's share of the memory budget stays taken while its answer is handed on, so the answers
// on their way count against the budget too; it goes once the answer is out.
TEST(HistoryRead, HoldsItsShareOfTheReadBudgetUntilItsAnswerIsHandedOn) {
  choose_data_root();
  fs::remove(config_file_path());
  const std::string key = history_key("share");
  const fs::path log = write_log(key, "active", 200);
  TaskPool pool;
  App app(pool);
  std::promise<uint64_t> in_use_at_delivery;
  desktop::CommandCall call;
  call.command = "history_read";
  call.payload = Json{{"key", key}}.dump();
  call.responder = desktop::Responder(
      [&](desktop::AnswerResult r) { in_use_at_delivery.set_value(r ? history_read_budget().in_use() : 0); },
      "<dropped>");
  desktop::hand_to_hook(
      [&](desktop::CommandCall c) { return dispatch_with(command_table(), invocation_from_call(std::move(c), app)); },
      std::move(call));
  auto delivered = in_use_at_delivery.get_future();
  ASSERT_EQ(delivered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(delivered.get(), history_text_share(fs::file_size(log)));
  pool.join();
  EXPECT_EQ(history_read_budget().in_use(), 0u);
}

}  // namespace
}  // namespace velmo
