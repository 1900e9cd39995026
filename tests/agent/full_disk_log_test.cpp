// A session whose log folder fills up: the records of a turn that could not be written are written
// later, in order, and the session says once that its history is incomplete.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/resume.h"
#include "agent/sessions.h"
#include "agent_test_support.h"
#include "core/config.h"
#include "core/data_root.h"
#include "history/commands.h"
#include "history/log_store.h"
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

// The log folder on a 1 MB tmpfs in a mount namespace of this process alone. The answer is a JSON
// object with what the test looks at, or {"skip": why}.
const test::ChildEntry kFullDiskTurns("full-disk-turns", [](const std::vector<std::string>&) -> std::string {
  auto skip = [](const std::string& why) { return Json{{"skip", why}}.dump(); };
  if (::unshare(CLONE_NEWNS) != 0) return skip(fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno)));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return skip(fmt::format("making mounts private: {}", std::strerror(errno)));
  choose_data_root();
  fs::create_directories(logs_dir());
  if (::mount("tmpfs", logs_dir().c_str(), "tmpfs", 0, "size=1m") != 0)
    return skip(fmt::format("mounting a tmpfs: {}", std::strerror(errno)));

  ModelEndpoint ep;
  test::TestHost t;
  Settings s = test::endpoint_settings(ep);
  s.permission_mode = "full";
  if (!save_settings_to_disk(s)) return "settings not saved";
  auto key = start_agent_session(t.host);
  if (!key) return key.error();

  // Turn one on a full disk: a tool call, its result, an answer.
  // The log's own last page is filled too, by a record torn part-way (whether or not the session
  // has written its first record yet).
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
  for (const Json& rec : *history) {
    std::string what = rec["kind"].get<std::string>();
    if (what == "prompt") what += ":" + rec["raw"]["text"].get<std::string>();
    facts["log"].push_back(Json::array({rec["seq"], what}));
  }
  auto resumed = resume_agent_session(t.host, *key);
  facts["resumed"] = resumed ? *resumed : resumed.error();
  return facts.dump();
});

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
