// A session whose log folder fills up: the records of a turn that could not be written are written
// later, in order, and the session says once that its history is incomplete.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/resume.h"
#include "agent/sessions.h"
#include "agent_test_support.h"
#include "core/config.h"
#include "core/data_root.h"
#include "history/commands.h"
#include "history/log_store.h"
#include "history/log_writer.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::ModelEndpoint;

// Appends `head`, then more of the same byte, to `file` until the file system refuses.
bool fill_up(const fs::path& file, const std::string& head = "") {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (!head.empty() && ::write(fd, head.data(), head.size()) < 0 && errno != ENOSPC) return false;
  const std::string block(4096, 'f');
  int err = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  return err == ENOSPC;
}

// The records of a log text, one JSON value a line; lines that are not JSON (a torn one) left out.
std::vector<Json> parse_lines(const std::string& text) {
  std::vector<Json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    Json v = Json::parse(text.substr(start, nl - start), nullptr, false);
    if (v.is_object() && v.contains("kind")) out.push_back(std::move(v));
    start = nl + 1;
  }
  return out;
}

// The session's start record is in its log, so its log writer is made and has tried to reserve
// its room: a reservation that fails gives its blocks back, so a disk filled before then may have
// room again by the time the test counts on it being full.
bool start_reached_log(const std::string& key) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (parse_lines(test::read_file_or_empty(session_log_path(key))).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The log folder on a small tmpfs (`size` its mount option) in a mount namespace of this process
// alone; why not, when it cannot be had.
std::optional<std::string> logs_on_small_disk(const char* size) {
  if (::unshare(CLONE_NEWNS) != 0) return fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fmt::format("making mounts private: {}", std::strerror(errno));
  choose_data_root();
  fs::create_directories(logs_dir());
  if (::mount("tmpfs", logs_dir().c_str(), "tmpfs", 0, size) != 0)
    return fmt::format("mounting a tmpfs: {}", std::strerror(errno));
  return std::nullopt;
}

// The log folder on a 2 MB tmpfs in a mount namespace of this process alone: room for the log
// writer's reserved room and the session's start, filled up after that. The answer is a JSON
// object with what the test looks at, or {"skip": why}.
const test::ChildEntry kFullDiskTurns("full-disk-turns", [](const std::vector<std::string>&) -> std::string {
  if (auto why = logs_on_small_disk("size=2m")) return Json{{"skip", *why}}.dump();

  ModelEndpoint ep;
  test::TestHost t;
  Settings s = test::endpoint_settings(ep);
  s.permission_mode = "full";
  if (!save_settings_to_disk(s)) return "settings not saved";
  auto key = start_agent_session(t.host);
  if (!key) return key.error();

  // Turn one on a full disk: a tool call, its result, an answer.
  // The log's own last page is filled too, by a record torn part-way after the session's start.
  if (!start_reached_log(*key)) return "the session's start never reached its log";
  const fs::path filler = logs_dir() / "filler";
  if (!fill_up(filler)) return "the tmpfs did not fill up";
  if (!fill_up(session_log_path(*key), R"({"key":"torn","text":")")) return "the log did not fill up";
  ep.enqueue(ModelEndpoint::sse(test::tool_call_answer("toolu_1", "write", {{"path", "one.txt"}, {"content", "一"}})));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"第一轮写好了"})));
  if (!send_agent_message(t.host, *key, "第一轮", {})) return "turn one not sent";
  if (!t.bus.wait_kind("result", 1)) return "turn one never ended";

  // Space comes back; turn two.
  fs::remove(filler);
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"第二轮也好了"})));
  if (!send_agent_message(t.host, *key, "第二轮", {})) return "turn two not sent";
  if (!t.bus.wait_kind("result", 2)) return "turn two never ended";
  stop_agent_session(t.host, *key);
  if (!t.bus.wait_event("session-exit")) return "the session never ended";

  Json facts = Json::object();
  facts["window"] = Json::array();
  for (const Json& e : t.bus.of("session-event")) facts["window"].push_back(e["seq"]);
  facts["notices"] = Json::array();
  for (const std::string& line : t.bus.stderr_lines())
    if (line.starts_with("[记录]")) facts["notices"].push_back(line);
  auto history = read_history(*key);
  if (!history) return history.error();
  facts["log"] = Json::array();
  for (const Json& rec : history->value) {
    std::string what = rec["kind"].get<std::string>();
    if (what == "prompt") what += ":" + rec["raw"]["text"].get<std::string>();
    facts["log"].push_back(Json::array({rec["seq"], what}));
  }
  auto resumed = resume_agent_session(t.host, *key);
  facts["resumed"] = resumed ? *resumed : resumed.error();
  return facts.dump();
});

// The log folder full for good: the session stops (and, before that, the application's quit keeps
// what is held) while nothing can be written. The records wait beside the log, are read with it,
// and the resumed session writes them in first.
const test::ChildEntry kFullDiskStop("full-disk-stop", [](const std::vector<std::string>&) -> std::string {
  if (auto why = logs_on_small_disk("size=2m")) return Json{{"skip", *why}}.dump();

  ModelEndpoint ep;
  Json facts = Json::object();
  std::string key;
  {
    test::TestHost t;
    if (!save_settings_to_disk(test::endpoint_settings(ep))) return "settings not saved";
    auto started = start_agent_session(t.host);
    if (!started) return started.error();
    key = *started;
    if (!start_reached_log(key)) return "the session's start never reached its log";
    const fs::path filler = logs_dir() / "filler";
    if (!fill_up(filler)) return "the tmpfs did not fill up";
    if (!fill_up(session_log_path(key), R"({"key":"torn","text":")")) return "the log did not fill up";
    ep.enqueue(ModelEndpoint::sse(test::text_answer({"写不进去的回答"})));
    if (!send_agent_message(t.host, key, "满盘时的一轮", {})) return "turn not sent";
    if (!t.bus.wait_kind("result", 1)) return "the turn never ended";
    keep_open_session_logs();  // what the application's quit does for sessions still running
    facts["kept_at_quit"] = Json::array();
    for (const Json& rec : parse_lines(read_kept_records(session_log_path(key)))) facts["kept_at_quit"].push_back(rec["kind"]);
    stop_agent_session(t.host, key);
    if (!t.bus.wait_event("session-exit")) return "the session never ended";
    t.threads.join_all();
    facts["kept"] = Json::array();
    for (const Json& rec : parse_lines(read_kept_records(session_log_path(key)))) facts["kept"].push_back(rec["kind"]);
    auto history = read_history(key);
    if (!history) return history.error();
    facts["read"] = Json::array();
    for (const Json& rec : history->value) facts["read"].push_back(rec["kind"]);
    fs::remove(filler);
  }
  test::TestHost t;
  auto resumed = resume_agent_session(t.host, key);
  facts["resumed"] = resumed ? *resumed : resumed.error();
  if (!t.bus.wait_kind("init", 1)) return "no init after resume";
  stop_agent_session(t.host, key);
  if (!t.bus.wait_event("session-exit")) return "the resumed session never ended";
  t.threads.join_all();
  facts["log"] = Json::array();
  for (const Json& rec : parse_lines(test::read_file_or_empty(session_log_path(key)))) facts["log"].push_back(rec["kind"]);
  facts["side_file_left"] = fs::exists(kept_records_path(session_log_path(key)));
  return facts.dump();
});

TEST(FullDiskLog, RecordsHeldWhenTheSessionStopsAreKeptForItsResume) {
  const std::string answer = test::run_child_entry("full-disk-stop");
  const Json facts = Json::parse(answer, nullptr, false);
  ASSERT_TRUE(facts.is_object()) << answer;
  if (facts.contains("skip")) GTEST_SKIP() << "no tmpfs of our own here: " << facts["skip"].get<std::string>();
  const Json turn = Json::array({"prompt", "task_state", "assistant", "task_state", "result"});
  // The quit came right after the window saw the turn end; its log record may have come later.
  const std::vector<Json> at_quit = facts["kept_at_quit"];
  ASSERT_GE(at_quit.size(), 4u) << answer;
  EXPECT_TRUE(std::equal(at_quit.begin(), at_quit.end(), turn.begin())) << answer;
  EXPECT_EQ(facts["kept"], turn) << answer;
  // Read back with the log: the session's start, then the kept turn.
  ASSERT_GE(facts["read"].size(), 6u) << answer;
  EXPECT_EQ(facts["read"][0], "init");
  EXPECT_EQ(Json(std::vector<Json>(facts["read"].end() - 5, facts["read"].end())), turn);
  EXPECT_EQ(facts["resumed"], "已接上 2 条历史消息，可以接着聊了");
  // The resumed session's log: the first start, the kept turn in order, then its own start.
  std::vector<Json> log = facts["log"];
  std::erase(log, Json("notice"));
  ASSERT_EQ(log.size(), 7u) << answer;
  EXPECT_EQ(log[0], "init");
  EXPECT_EQ(Json(std::vector<Json>(log.begin() + 1, log.begin() + 6)), turn);
  EXPECT_EQ(log[6], "init");
  EXPECT_FALSE(facts["side_file_left"].get<bool>());
}

TEST(FullDiskLog, ATurnWrittenOnAFullDiskReachesTheLogWhenSpaceComesBack) {
  const std::string answer = test::run_child_entry("full-disk-turns");
  const Json facts = Json::parse(answer, nullptr, false);
  ASSERT_TRUE(facts.is_object()) << answer;
  if (facts.contains("skip")) GTEST_SKIP() << "no tmpfs of our own here: " << facts["skip"].get<std::string>();

  // Every record the window saw is in the log, once, in the window's order.
  std::vector<uint64_t> logged;
  std::vector<std::string> kinds;
  for (const Json& row : facts["log"]) {
    logged.push_back(row[0].get<uint64_t>());
    kinds.push_back(row[1].get<std::string>());
  }
  EXPECT_EQ(Json(logged), facts["window"]) << facts["log"];
  auto count = [&](const std::string& k) { return std::count(kinds.begin(), kinds.end(), k); };
  EXPECT_EQ(count("prompt:第一轮"), 1);
  EXPECT_EQ(count("prompt:第二轮"), 1);
  EXPECT_EQ(count("result"), 2);
  EXPECT_EQ(count("user"), 1);  // the tool's result
  EXPECT_GE(count("assistant"), 3);

  ASSERT_EQ(facts["notices"].size(), 1u) << answer;
  EXPECT_TRUE(facts["notices"][0].get<std::string>().starts_with("[记录] 会话日志写不进去（No space left on device"))
      << facts["notices"][0];
  // Both turns come back: two prompts, the call, its result, and the two answers.
  EXPECT_EQ(facts["resumed"], "已接上 6 条历史消息，可以接着聊了");
}

}  // namespace
}  // namespace velmo
