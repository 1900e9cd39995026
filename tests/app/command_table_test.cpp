// The shipped command table through dispatch_invoke's routing: every wired row is there with its
// runs-now-or-task mark, reads the arguments it declares in order with the exact argument texts.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_test_support.h"
#include "core/data_root.h"
#include "fakes/maker_service.h"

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

std::string not_list(std::string_view cmd, std::string_view key, std::string_view got) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a sequence", key, cmd, got);
}

// Every shipped command and whether it runs now or as a task; what each reads is its row's own.
struct Row {
  const char* name;
  Runs runs;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::vector<Row>& wired_rows() {
  static const std::vector<Row> rows = {
      {"agent_approve", Runs::now},      {"agent_interrupt", Runs::now},    {"agent_resume", Runs::task},
      {"agent_send", Runs::now},         {"agent_start", Runs::now},        {"agent_status", Runs::now},
      {"agent_stop", Runs::now},         {"asr_start", Runs::task},         {"asr_stop", Runs::now},
      {"build_flavor", Runs::now},       {"checkpoint_diff", Runs::heavy},    {"checkpoint_list", Runs::task},
      {"checkpoint_undo", Runs::task},    {"diag_open_dir", Runs::now},      {"diag_report", Runs::task},
      {"diag_snapshot", Runs::task},     {"emoji_set", Runs::now},          {"emoji_state", Runs::now},
      {"history_list", Runs::task},       {"history_log_dir", Runs::now},    {"history_move", Runs::now},
      {"history_purge", Runs::task},      {"history_read", Runs::heavy},       {"history_rename", Runs::now},
      {"list_models", Runs::task},       {"list_providers", Runs::now},     {"load_settings", Runs::now},
      {"mcp_config", Runs::now},         {"mcp_open_config", Runs::now},    {"mcp_test", Runs::task},
      {"mood_check", Runs::now},         {"open_external", Runs::now},      {"ping_gateway", Runs::task},
      {"preview_open", Runs::task},      {"preview_read_text", Runs::heavy}, {"probe_provider", Runs::task},
      {"pty_kill", Runs::now},           {"pty_resize", Runs::now},         {"pty_spawn", Runs::now},
      {"pty_write", Runs::now},
      {"remote_config_set", Runs::now},  {"remote_provision", Runs::task},  {"remote_status", Runs::now},
      {"repair_config", Runs::task},     {"rules_file", Runs::now},         {"rules_open", Runs::now},
      {"rules_status", Runs::task},      {"rules_sync", Runs::task},        {"run_self_check", Runs::task},
      {"save_settings", Runs::now},      {"session_image", Runs::now},
      {"session_send", Runs::now},       {"session_start", Runs::now},      {"session_status", Runs::now},
      {"session_stop", Runs::now},       {"skills_dir", Runs::now},
      {"skills_open_dir", Runs::now},    {"skills_status", Runs::task},     {"skills_sync", Runs::task},
      {"test_connection", Runs::task},   {"update_boot_stage", Runs::now},  {"update_clear_rollback_hold", Runs::now},
      {"update_download_and_launch", Runs::task}, {"update_health_check", Runs::now}, {"update_is_version_blocked", Runs::now}, {"update_mark_healthy", Runs::now},
      {"update_rollback_holds", Runs::now}, {"update_rollback_start", Runs::now}, {"update_rollback_targets", Runs::now},
  };
  return rows;
}

// A value of the declared kind that reads without complaint, and one of the wrong kind with the
// answer it must give.
Json good_value(ArgType type) {
  switch (type) {
    case ArgType::boolean: return true;
    case ArgType::u16:
    case ArgType::u64: return 1;
    case ArgType::text_list: return Json::array({"a"});
    case ArgType::settings: return Json::object();
    default: return "x";
  }
}

struct Mistyped {
  Json value;
  std::string answer;  // empty: only the prefix of the argument error is fixed (a record's own reader)
};
Mistyped mistyped(std::string_view cmd, const ArgSpec& arg) {
  switch (arg.type) {
    case ArgType::text: return {7, not_text(cmd, arg.name, "integer `7`")};
    case ArgType::boolean: return {7, not_boolean(cmd, arg.name, "integer `7`")};
    case ArgType::u64: return {"x", not_u64(cmd, arg.name, "string \"x\"")};
    case ArgType::u16: return {"x", ""};
    case ArgType::text_list: return {7, not_list(cmd, arg.name, "integer `7`")};
    default: return {5, ""};
  }
}

class CommandTable : public ::testing::TestWithParam<Row> {
 protected:
  TaskPool pool;
  App app{pool};
};

TEST_P(CommandTable, RowIsWiredAndReadsItsDeclaredArgumentsInOrder) {
  const Row& row = GetParam();
  const CommandRow* found = find_command(command_table(), row.name);
  ASSERT_NE(found, nullptr) << row.name;
  EXPECT_EQ(found->runs, row.runs) << row.name;

  // Each argument in turn left out (a required one) and of the wrong kind, with the ones before it
  // present: the answer names that argument.
  Json args = Json::object();
  for (const ArgSpec& arg : found->args) {
    const std::string key(arg.name);
    if (arg.required) {
      EXPECT_EQ(call_command(app, command_table(), row.name, args).get(), failed(missing(row.name, key)))
          << row.name << " " << key;
    }
    if (arg.type != ArgType::value) {
      const Mistyped wrong = mistyped(row.name, arg);
      Json with_wrong = args;
      with_wrong[key] = wrong.value;
      auto r = call_command(app, command_table(), row.name, with_wrong).get();
      ASSERT_FALSE(r) << row.name << " " << key;
      if (wrong.answer.empty())
        EXPECT_TRUE(r.error().starts_with(fmt::format("invalid args `{}` for command `{}`: ", key, row.name)))
            << r.error();
      else
        EXPECT_EQ(r.error(), wrong.answer) << row.name << " " << key;
    }
    args[key] = good_value(arg.type);
  }
  // An array payload fails on the first required key; a bytes payload on the first key read, or,
  // for a command that reads nothing, is no problem at all.
  const auto first_required = std::ranges::find_if(found->args, [](const ArgSpec& a) { return a.required; });
  if (first_required != found->args.end()) {
    EXPECT_EQ(call_command(app, command_table(), row.name, Json::array({1})).get(),
              failed(missing(row.name, first_required->name)));
  }
  if (!found->args.empty()) {
    EXPECT_EQ(call_command(app, command_table(), row.name, Json(), /*bytes=*/true).get(),
              failed(bytes_text(row.name, found->args.front().name)));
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

// "key:type" with "?" for an optional one, as command_args.txt writes an argument.
std::string arg_text(const ArgSpec& a) {
  static constexpr const char* kTypes[] = {"text", "boolean", "u16", "u64", "text_list", "value", "settings"};
  return fmt::format("{}:{}{}", a.name, kTypes[static_cast<int>(a.type)], a.required ? "" : "?");
}

// The fixture lists every command's arguments in their documented order; a row that reads them in
// another order, under another name or type, or a row missing from either side, fails here.
TEST(CommandTableShipped, RowsReadTheDocumentedArgumentsInTheDocumentedOrder) {
  std::ifstream in(VELMO_COMMAND_ARGS);
  ASSERT_TRUE(in) << VELMO_COMMAND_ARGS;
  std::map<std::string, std::vector<std::string>> documented;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream words(line);
    std::string name;
    words >> name;
    std::vector<std::string>& args = documented[name];
    for (std::string a; words >> a;) args.push_back(a);
  }
  std::map<std::string, std::vector<std::string>> shipped;
  for (const CommandRow& row : command_table()) {
    std::vector<std::string>& args = shipped[std::string(row.name)];
    for (const ArgSpec& a : row.args) args.push_back(arg_text(a));
  }
  for (const auto& [name, args] : documented) {
    auto it = shipped.find(name);
    if (it == shipped.end()) {
      ADD_FAILURE() << name << " is documented but has no row";
      continue;
    }
    EXPECT_EQ(it->second, args) << name;
  }
  for (const auto& [name, args] : shipped)
    EXPECT_TRUE(documented.contains(name)) << name << " has a row but is not documented";
}

TEST(CommandTableShipped, AnswersForAMissingAndAMistypedArgumentKeepTheirTexts) {
  TaskPool pool;
  App app(pool);
  EXPECT_EQ(call_command(app, command_table(), "emoji_set", Json::object()).get(),
            failed("invalid args `slot` for command `emoji_set`: command emoji_set missing required key slot"));
  EXPECT_EQ(call_command(app, command_table(), "agent_approve", Json{{"id", "i"}, {"allow", "yes"}}).get(),
            failed("invalid args `allow` for command `agent_approve`: invalid type: string \"yes\", expected a boolean"));
  // "key" is read last: a call without it fails on the first of the others that is missing.
  EXPECT_EQ(call_command(app, command_table(), "agent_approve", Json{{"key", "k"}}).get(),
            failed("invalid args `id` for command `agent_approve`: command agent_approve missing required key id"));
}

// Tests before these in the same program may have saved settings or filled the CLI's folder.
void start_from_an_empty_data_root() {
  choose_data_root();
  std::filesystem::remove_all(app_data_dir());
  std::filesystem::remove_all(claude_home_dir());
}

TEST(CommandTableShipped, CommandsWithoutArgumentsAnswer) {
  start_from_an_empty_data_root();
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

// The skills and rules rows against a loopback maker's service, in the order a person would meet
// them: nothing installed, one synchronisation of each kind, the status after it.
TEST(CommandTableShipped, SkillsAndRulesCommandsAnswer) {
  start_from_an_empty_data_root();
  TaskPool pool;
  App app(pool);
  fakes::MakerService svc;
  svc.publish_skills(3, {{"pdf/SKILL.md", "# pdf"}, {"pdf/x.md", "x"}});
  svc.publish_rules(5, "# 规矩");
  app.service = ServiceEndpoint{svc.base_url(), true};
  auto call = [&](const char* name) { return call_command(app, command_table(), name, Json::object()).get(); };
  const std::string home = claude_home_dir().string();
  const std::string skills = Json((claude_home_dir() / "skills").string()).dump();
  const std::string rules = Json((claude_home_dir() / "VELMO.md").string()).dump();

  EXPECT_EQ(call("rules_open"), failed("目录不存在：" + home));
  EXPECT_EQ(call("rules_file"), desktop::AnswerResult(rules));
  EXPECT_EQ(call("skills_status"), desktop::AnswerResult(R"({"ver":0,"count":0,"dir":)" + skills + "}"));
  EXPECT_EQ(call("rules_status"), desktop::AnswerResult(R"({"ver":0,"bytes":0,"file":)" + rules + "}"));
  EXPECT_EQ(call("skills_sync"),
            desktop::AnswerResult(R"({"installed":true,"ver":3,"count":2,"message":"已更新到 v3（2 个文件）"})"));
  EXPECT_EQ(call("rules_sync"),
            desktop::AnswerResult(R"({"installed":true,"ver":5,"message":"规则已更新到 v5（8 字节）"})"));
  EXPECT_EQ(call("skills_status"), desktop::AnswerResult(R"({"ver":3,"count":2,"dir":)" + skills + "}"));
  const auto bytes = std::filesystem::file_size(claude_home_dir() / "VELMO.md");
  EXPECT_EQ(call("rules_status"),
            desktop::AnswerResult(fmt::format(R"({{"ver":5,"bytes":{},"file":{}}})", bytes, rules)));
  svc.answer_json(fakes::MakerService::kRulesPath, 500, {{"error", "维护中"}});
  EXPECT_EQ(call("rules_sync"), failed("维护中"));
}

}  // namespace
}  // namespace velmo
