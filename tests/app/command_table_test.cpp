// The shipped command table through dispatch_invoke's routing: every wired row is there with its
// runs-now-or-task mark, reads its keys in order with the exact argument texts, and answers.
#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_test_support.h"

namespace velmo {
namespace {

using test::call_command;

desktop::AnswerResult failed(std::string text) { return std::unexpected(std::move(text)); }

std::string missing(std::string_view cmd, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key);
}
std::string not_text(std::string_view cmd, std::string_view key, std::string_view got) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key, cmd, got);
}
std::string not_boolean(std::string_view cmd, std::string_view key, std::string_view got) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a boolean", key, cmd, got);
}
std::string not_u64(std::string_view cmd, std::string_view key, std::string_view got) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected u64", key, cmd, got);
}
std::string bytes_text(std::string_view cmd, std::string_view key) {
  return fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes payload",
      key, cmd, cmd, key);
}

struct Row {
  const char* name;
  Runs runs;
  std::vector<const char*> keys;  // in extraction order; "settings" is a Settings record
  std::vector<std::string_view> booleans = {};  // the keys among them that take a boolean
  std::vector<std::string_view> numbers = {};   // the keys among them that take an unsigned integer
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::vector<Row>& wired_rows() {
  static const std::vector<Row> rows = {
      {"agent_approve", Runs::now, {"key", "id", "allow", "remember", "tool"}, {"allow", "remember"}},
      {"agent_interrupt", Runs::now, {"key"}},
      {"agent_send", Runs::now, {"key", "text"}},  // "images" is optional
      {"agent_start", Runs::now, {}},
      {"agent_status", Runs::now, {"key"}},
      {"agent_stop", Runs::now, {"key"}},
      {"build_flavor", Runs::now, {}},
      {"checkpoint_diff", Runs::now, {"key", "n", "rel"}, {}, {"n"}},
      {"checkpoint_list", Runs::now, {"key"}},
      {"checkpoint_undo", Runs::now, {"key"}},  // "n" is optional
      {"emoji_set", Runs::now, {"slot"}},  // "builtin" and "data" are optional
      {"emoji_state", Runs::now, {}},
      {"list_models", Runs::task, {"baseUrl", "apiKey", "apiFormat"}},
      {"list_providers", Runs::now, {}},
      {"load_settings", Runs::now, {}},
      {"mood_check", Runs::now, {}},
      {"open_external", Runs::now, {"url"}},
      {"ping_gateway", Runs::task, {"baseUrl"}},
      {"probe_provider", Runs::task, {"providerId", "baseUrl", "apiKey", "model"}},
      {"repair_config", Runs::task, {}},
      {"run_self_check", Runs::task, {}},
      {"save_settings", Runs::now, {"settings"}},
      {"skills_dir", Runs::now, {}},
      {"skills_open_dir", Runs::now, {}},
      {"test_connection", Runs::task, {"settings"}},
      {"update_boot_stage", Runs::now, {"stage"}},
      {"update_clear_rollback_hold", Runs::now, {"version"}},
      {"update_health_check", Runs::now, {}},
      {"update_is_version_blocked", Runs::now, {"version"}},
      {"update_mark_healthy", Runs::now, {}},
      {"update_rollback_holds", Runs::now, {}},
      {"update_rollback_targets", Runs::now, {}},
  };
  return rows;
}

class CommandTable : public ::testing::TestWithParam<Row> {
 protected:
  TaskPool pool;
  App app{pool};
};

TEST_P(CommandTable, RowIsWiredAndReadsItsKeysInOrder) {
  const Row& row = GetParam();
  const CommandRow* found = find_command(command_table(), row.name);
  ASSERT_NE(found, nullptr) << row.name;
  EXPECT_EQ(found->runs, row.runs) << row.name;

  // Each key in turn left out, with the ones before it present: the error names that key.
  Json args = Json::object();
  for (const char* key : row.keys) {
    EXPECT_EQ(call_command(app, command_table(), row.name, args).get(),
              failed((missing(row.name, key))))
        << row.name << " " << key;
    if (std::string_view(key) == "settings") {
      // The Settings reader's refusal becomes the detail of the argument error.
      auto r = call_command(app, command_table(), row.name, Json{{"settings", 5}}).get();
      ASSERT_FALSE(r) << row.name;
      EXPECT_TRUE(r.error().starts_with(fmt::format("invalid args `settings` for command `{}`: ", row.name)))
          << r.error();
      args[key] = Json::object();
    } else if (std::ranges::find(row.booleans, key) != row.booleans.end()) {
      Json wrong = args;
      wrong[key] = 7;
      EXPECT_EQ(call_command(app, command_table(), row.name, wrong).get(),
                failed((not_boolean(row.name, key, "integer `7`"))))
          << row.name << " " << key;
      args[key] = true;
    } else if (std::ranges::find(row.numbers, key) != row.numbers.end()) {
      Json wrong = args;
      wrong[key] = "x";
      EXPECT_EQ(call_command(app, command_table(), row.name, wrong).get(),
                failed((not_u64(row.name, key, "string \"x\""))))
          << row.name << " " << key;
      args[key] = 1;
    } else {
      Json wrong = args;
      wrong[key] = 7;
      EXPECT_EQ(call_command(app, command_table(), row.name, wrong).get(),
                failed((not_text(row.name, key, "integer `7`"))))
          << row.name << " " << key;
      args[key] = "x";
    }
  }
  // An array payload fails on the first key; a bytes payload on the first key too, or, for a
  // command that reads nothing, is no problem at all.
  if (!row.keys.empty()) {
    EXPECT_EQ(call_command(app, command_table(), row.name, Json::array({1})).get(),
              failed((missing(row.name, row.keys[0]))));
    EXPECT_EQ(call_command(app, command_table(), row.name, Json(), /*bytes=*/true).get(),
              failed((bytes_text(row.name, row.keys[0]))));
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, CommandTable, ::testing::ValuesIn(wired_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandTableShipped, HoldsExactlyTheWiredRows) {
  std::vector<std::string> names;
  for (const auto& r : command_table()) names.emplace_back(r.name);
  std::vector<std::string> wired;
  for (const auto& r : wired_rows()) wired.emplace_back(r.name);
  EXPECT_EQ(names, wired);
  for (const char* near : {"Build_flavor", "build_flavor ", "build_flavo", "emoji", "list_provider"})
    EXPECT_EQ(find_command(command_table(), near), nullptr) << near;
}

TEST(CommandTableShipped, CommandsWithoutArgumentsAnswer) {
  TaskPool pool;
  App app(pool);
  auto load = call_command(app, command_table(), "load_settings", Json::object());
  EXPECT_EQ(load.get(), desktop::AnswerResult("null"));
  for (const char* name : {"build_flavor", "emoji_state", "mood_check", "list_providers"}) {
    auto r = call_command(app, command_table(), name, Json::object()).get();
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_TRUE(Json::accept(*r)) << name;
  }
  // Raw bytes reach a command that reads nothing without complaint.
  auto flavor = call_command(app, command_table(), "build_flavor", Json(), /*bytes=*/true).get();
  EXPECT_TRUE(flavor && flavor->starts_with("{")) << (flavor ? *flavor : flavor.error());
  // Optional keys: null and absent both mean "not given".
  auto set = call_command(app, command_table(), "emoji_set", Json{{"slot", "boot"}, {"builtin", "emo-check"}}).get();
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(Json::parse(*set)["slots"]["boot"], "emo-check");
  set = call_command(app, command_table(), "emoji_set", Json{{"slot", "boot"}, {"builtin", nullptr}, {"data", nullptr}})
            .get();
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, R"({"slots":{},"images":{}})");
  EXPECT_EQ(call_command(app, command_table(), "emoji_set", Json{{"slot", "boot"}, {"builtin", 5}}).get(),
            failed((not_text("emoji_set", "builtin", "integer `5`"))));
  EXPECT_EQ(call_command(app, command_table(), "emoji_set", Json{{"slot", "x"}}).get(),
            failed(("未知位置：x")));
}

TEST(CommandTableShipped, CheckpointCommandsReadTheirNumbers) {
  TaskPool pool;
  App app(pool);
  // "n" of checkpoint_undo is optional: null and absent mean the last step.
  for (const Json& args : {Json{{"key", "nosteps"}}, Json{{"key", "nosteps"}, {"n", nullptr}}})
    EXPECT_EQ(call_command(app, command_table(), "checkpoint_undo", args).get(), failed("这个会话还没有可撤销的改动"));
  EXPECT_EQ(call_command(app, command_table(), "checkpoint_undo", Json{{"key", "nosteps"}, {"n", 4}}).get(),
            failed("找不到第 4 步的检查点"));
  EXPECT_EQ(call_command(app, command_table(), "checkpoint_undo", Json{{"key", "k"}, {"n", "2"}}).get(),
            failed(not_u64("checkpoint_undo", "n", "string \"2\"")));
  auto diff = call_command(app, command_table(), "checkpoint_diff", Json{{"key", "nosteps"}, {"n", 3}, {"rel", "a\\b"}})
                  .get();
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ(*diff,
            R"({"status":"not_found","message":"找不到第 3 步的检查点","rel":"a/b","lines":[],"added":0,"removed":0,)"
            R"("old_bytes":0,"new_bytes":0})");
}

}  // namespace
}  // namespace velmo
