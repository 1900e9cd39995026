/*
 * Sends command frames to the phone handler and compares the reply frames with the exact JSON a
 * phone would get. History commands work on log files written straight into the buckets, approvals
 * on entries planted in the host's maps, and the last test runs a real session against a fake
 * model endpoint. Most checks go through one helper object that owns the agent host, the relay
 * state and the fixture files, so a command's effect can be read both from its reply and from the
 * state behind it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_test_support.h"
#include "agent/sessions.h"
#include "core/data_root.h"
#include "core/settings.h"
#include "history/commands.h"
#include "history/log_store.h"
#include "remote/phone.h"
#include "remote_test_support.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Member order matters: state is made from fx, and host takes pointers to t.host and to the state,
// so both must be declared before it. Keep the object in place, because a copy's host would still
// point into the original.
struct Phone {
  test::TestHost t;
  test::RemoteFixture fx;
  std::shared_ptr<RelayState> state = fx.state();
  PhoneHost host{&t.host, state.get(), fx.files};

  Json run(const Json& frame) {
    // The handler returns a list, and each command here has to give exactly one reply. EXPECT is
    // used because ASSERT cannot return from a function that yields a value; an empty list
    // therefore becomes a null Json.
    auto replies = handle_phone_command(host, frame);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Json() : replies.front();
  }
  Json cmd(const std::string& name, Json args = Json::object(), const std::string& id = "i") {
    return run(Json{{"id", id}, {"cmd", name}, {"args", std::move(args)}});
  }
};

// The default id matches the one cmd() sends, so a comparison with ok() or err() also proves that
// the reply carries the id of its request.
Json ok(Json data, const std::string& id = "i") { return Json{{"kind", "reply"}, {"id", id}, {"ok", true}, {"data", std::move(data)}}; }
Json err(const std::string& text, const std::string& id = "i") {
  return Json{{"kind", "reply"}, {"id", id}, {"ok", false}, {"err", text}};
}

// A log of `n` session events, each padded to about `pad` bytes.
void write_log(const std::string& key, size_t n, size_t pad = 0, const std::string& bucket = "active") {
  std::string text;
  for (size_t i = 0; i < n; ++i)
    text += Json{{"key", key}, {"kind", "assistant"}, {"seq", i}, {"raw", {{"pad", std::string(pad, 'x')}}}}.dump() + "\n";
  test::write_file(bucket_dir(bucket) / session_log_file_name(key), text);
}

TEST(PhoneCommands, RefusalsAndFrameShapes) {
  Phone p;
  const std::string refused = "这条命令没有开放给手机：";
  // Names are matched exactly: another case or a trailing space is refused, and the refusal
  // repeats the name as it was sent.
  EXPECT_EQ(p.cmd("Agent_status"), err(refused + "Agent_status"));
  EXPECT_EQ(p.cmd("agent_status "), err(refused + "agent_status "));
  EXPECT_EQ(p.cmd("agent_start"), err(refused + "agent_start"));
  EXPECT_EQ(p.cmd("session_image"), err(refused + "session_image"));
  // A frame that is no object has neither id nor cmd, and both read as empty texts.
  EXPECT_EQ(p.run(Json::array({"agent_status"})), err(refused, ""));
  EXPECT_EQ(p.run(Json{{"id", "7"}}), err(refused, "7"));
  // An id that is a number also reads as empty, but the command still runs. A status for a session
  // that is not running is a success with null data, not an error.
  EXPECT_EQ(p.run(Json{{"id", 7}, {"cmd", "agent_status"}, {"args", {{"key", "nobody"}}}}), ok(nullptr, ""));
  // Arguments that are no object take their defaults; the key beside "args" is not read.
  EXPECT_EQ(p.run(Json{{"id", "i"}, {"cmd", "history_read"}, {"key", "x"}, {"args", "x"}}), err("找不到会话 "));
  EXPECT_EQ(p.cmd("agent_interrupt", {{"key", "nobody"}}), ok(nullptr));
  EXPECT_EQ(p.cmd("approvals_pending"), ok(Json::array()));
  // Unlike an interrupt, a message to an unknown session has to fail. The error text is left open
  // here.
  EXPECT_EQ(p.cmd("agent_send", {{"key", "nobody"}, {"text", "hi"}}).at("ok"), false);
}

TEST(PhoneCommands, RemoteStatusIsTheWindowsStatusAsAMap) {
  Phone p;
  ASSERT_TRUE(remote_config_set(p.state.get(), p.fx.files, true, "https://relay.example", test::kMarkerToken));
  const Json r = p.cmd("remote_status");
  // Comparing the whole dump fixes the set of members as well: the reply says that a token exists,
  // but does not contain it.
  EXPECT_EQ(r.dump(),
            R"({"data":{"cursor":0,"enabled":true,"has_token":true,"last_error":"","last_ok_ms":0,"online":false,)"
            R"("queued":0,"relay":"https://relay.example"},"id":"i","kind":"reply","ok":true})");
}

TEST(PhoneCommands, HistoryCommandsWithTheirBucketsAndKeys) {
  Phone p;
  write_log("ph1", 40, 60);
  write_log("ph2", 40, 60, "archived");

  auto keys_of = [](const Json& reply) {
    std::vector<std::string> keys;
    for (const Json& item : reply.at("data")) keys.push_back(item.at("key").get<std::string>());
    return keys;
  };
  auto listed = [&](const Json& args, const std::string& key) {
    auto keys = keys_of(p.cmd("history_list", args));
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  EXPECT_TRUE(listed(Json::object(), "ph1"));
  // An unknown bucket name and a bucket that is no text both list the active sessions, as a
  // missing one does.
  EXPECT_TRUE(listed({{"bucket", "whatever"}}, "ph1"));
  EXPECT_TRUE(listed({{"bucket", 3}}, "ph1"));
  EXPECT_TRUE(listed({{"bucket", "archived"}}, "ph2"));
  EXPECT_FALSE(listed({{"bucket", "archived"}}, "ph1"));

  const fs::path active = bucket_dir("active") / session_log_file_name("ph1");
  // Moving is stricter than listing: "Trash" does not match "trash", and a missing target reads as
  // empty. Both are refused before the log is touched, which the check on the active file proves.
  EXPECT_EQ(p.cmd("history_move", {{"key", "ph1"}, {"to", "Trash"}}), err("不认识的分类：Trash"));
  EXPECT_EQ(p.cmd("history_move", {{"key", "ph1"}}), err("不认识的分类："));
  EXPECT_TRUE(fs::exists(active));
  // Keys with path parts get the same answer as a session that does not exist, so ../ph1 does not
  // reach a log outside the bucket.
  EXPECT_EQ(p.cmd("history_move", {{"key", "../x"}, {"to", "trash"}}), err("找不到会话 ../x"));
  EXPECT_EQ(p.cmd("history_read", {{"key", "../ph1"}}), err("找不到会话 ../ph1"));
  EXPECT_EQ(p.cmd("history_rename", {{"key", "../x"}, {"title", "t"}}), err("找不到会话 ../x"));
  EXPECT_EQ(p.cmd("history_move", {{"key", "ph1"}, {"to", "trash"}}), ok(nullptr));
  EXPECT_TRUE(fs::exists(bucket_dir("trash") / session_log_file_name("ph1")));

  // The blanks around the title are trimmed, and the list marks the title as custom.
  EXPECT_EQ(p.cmd("history_rename", {{"key", "ph2"}, {"title", "  手机改的 "}}), ok(nullptr));
  bool renamed = false;
  const Json archived = p.cmd("history_list", {{"bucket", "archived"}});
  for (const Json& item : archived.at("data")) {
    if (item["key"] == "ph2") renamed = item["custom"] == true && item["title"] == "手机改的";
  }
  EXPECT_TRUE(renamed) << archived.dump();
  EXPECT_EQ(p.cmd("history_read", {{"key", "nolog"}}), err("找不到会话 nolog"));
}

TEST(PhoneCommands, AHistoryReadKeepsTheNewest300WithANotice) {
  Phone p;
  struct Case {
    const char* key;
    size_t n;
    size_t kept;
  };
  for (const Case c : {Case{"small1000", 1000, 300}, Case{"exact300", 300, 300}, Case{"few", 5, 5}}) {
    write_log(c.key, c.n);
    const Json r = p.cmd("history_read", {{"key", c.key}});
    ASSERT_EQ(r.at("ok"), true) << c.key;
    const Json& data = r.at("data");
    const bool cut = c.kept < c.n;
    // A cut adds one notice in front, so 1,000 events come back as 301 entries. Exactly 300 are
    // not cut and get no notice.
    ASSERT_EQ(data.size(), c.kept + (cut ? 1 : 0)) << c.key;
    if (cut) {
      EXPECT_EQ(data[0].dump(), R"({"kind":"notice","raw":{"text":"手机上只显示最近 300 条（这个会话共 1000 条）。)"
                                R"(要看全部请在电脑上打开。"},"sub":""})");
    }
    EXPECT_EQ(data.back()["seq"], c.n - 1) << c.key;
    // The first event after the notice shows that the oldest were dropped: 1,000 - 300 gives seq
    // 700, and the last one is 999.
    EXPECT_EQ(data[cut ? 1 : 0]["seq"], c.n - c.kept) << c.key;
  }
}

TEST(PhoneCommands, LargeHistoriesShrinkByAQuarterUntilSmallEnoughOrTwentyLeft) {
  auto events = [](size_t n, size_t pad) {
    std::vector<Json> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Json{{"kind", "a"}, {"seq", i}, {"pad", std::string(pad, 'x')}});
    return out;
  };
  struct Case {
    size_t n;
    size_t pad;
    size_t kept;
  };
  // 250 events of 7,000 bytes: 1.75 MB, then 188 (1.32 MB). 21 of 100,000: 16, still over, and no further.
  // 1,000 of 7,000: 300, 225, 169 (1.18 MB).
  for (const Case c : {Case{250, 7000, 188}, Case{21, 100'000, 16}, Case{1000, 7000, 169}, Case{20, 100'000, 20}}) {
    auto out = phone_history_cut(events(c.n, c.pad));
    const bool cut = c.kept < c.n;
    ASSERT_EQ(out.size(), c.kept + (cut ? 1 : 0)) << c.n;
    if (cut) {
      EXPECT_EQ(out[0]["raw"]["text"], fmt::format("手机上只显示最近 {} 条（这个会话共 {} 条）。要看全部请在电脑上打开。",
                                                   c.kept, c.n));
    }
    EXPECT_EQ(out.back()["seq"], c.n - 1);
  }
}

TEST(PhoneCommands, ApprovalsAreAnsweredOnlyForTheirOwnSessionAndOnlyWithABoolean) {
  Phone p;
  // Plants a question in both maps under one id: the answer channel in pending and the request the
  // phone is shown in inputs. The test keeps the channel, so it can see what the waiting side
  // would receive.
  auto ask = [&](const std::string& id, const std::string& key) {
    auto channel = std::make_shared<OneShotAnswer>();
    (*p.t.pending.lock())->emplace(id, PendingApproval(key, channel));
    ApprovalRequest asked;
    asked.id = id;
    asked.key = key;
    asked.tool = "bash";
    asked.input = Json{{"command", "ls"}};
    (**p.t.inputs.lock())[id] = asked;
    return channel;
  };
  auto a1 = ask("ap1", "sA");
  auto a2 = ask("ap2", "sB");
  auto a3 = ask("ap3", "sA");
  const Json pending = p.cmd("approvals_pending").at("data");
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0]["input"]["command"], "ls");

  // Another session's question is left alone.
  EXPECT_EQ(p.cmd("agent_approve", {{"id", "ap2"}, {"key", "sA"}, {"allow", true}}), ok(nullptr));
  bool finished = false;
  EXPECT_EQ(a2->wait_for_ms(0, &finished), std::nullopt);
  EXPECT_FALSE(finished);
  // "true" as a text is no yes.
  EXPECT_EQ(p.cmd("agent_approve", {{"id", "ap1"}, {"key", "sA"}, {"allow", "true"}}), ok(nullptr));
  EXPECT_EQ(a1->wait_for_ms(0), std::optional<bool>(false));
  EXPECT_EQ(p.cmd("agent_approve", {{"id", "ap3"}, {"key", "sA"}, {"allow", true}}), ok(nullptr));
  EXPECT_EQ(a3->wait_for_ms(0), std::optional<bool>(true));
  // ap1 and ap3 are answered and gone, leaving ap2.
  EXPECT_EQ(p.cmd("approvals_pending").at("data").size(), 1u);
}

TEST(PhoneCommands, SendResumeAndStatusDriveARealSession) {
  Phone p;
  fakes::ModelEndpoint ep;
  ep.enqueue(fakes::ModelEndpoint::sse(test::text_answer({"一"})));
  ep.enqueue(fakes::ModelEndpoint::sse(test::text_answer({"二"})));
  // The settings name the fake endpoint and must be on disk before the session starts. The two
  // queued answers are used up in order, one for each message.
  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)));
  auto key = start_agent_session(p.t.host);
  ASSERT_TRUE(key) << key.error();

  const Json status = p.cmd("agent_status", {{"key", *key}});
  ASSERT_EQ(status.at("ok"), true);
  EXPECT_EQ(status["data"]["key"], *key);
  EXPECT_TRUE(status["data"]["uptime_ms"].is_number_unsigned());

  // Images sent by the phone are not passed on: the request to the model holds the text block
  // alone.
  EXPECT_EQ(p.cmd("agent_send", {{"key", *key}, {"text", "从手机"}, {"images", {"data:image/png;base64,iVBORw0KGgo="}}}),
            ok(nullptr));
  ASSERT_TRUE(p.t.bus.wait_kind("result"));
  const Json first = ep.requests().at(0).json()["messages"];
  EXPECT_EQ(first.back()["content"].dump(), R"([{"text":"从手机","type":"text"}])");

  // A stopped session comes back from its log before the message goes.
  stop_agent_session(p.t.host, *key);
  // Status is asked only after the exit event, when the session is gone and its data reads null.
  ASSERT_TRUE(p.t.bus.wait_event("session-exit"));
  EXPECT_EQ(p.cmd("agent_status", {{"key", *key}}), ok(nullptr));
  EXPECT_EQ(p.cmd("agent_send", {{"key", *key}, {"text", "再来"}}), ok(nullptr));
  ASSERT_TRUE(p.t.bus.wait_kind("result", 2));
  // Three messages show that the log was replayed: the first question, its answer and the new
  // question.
  EXPECT_EQ(ep.requests().at(1).json()["messages"].size(), 3u);
  EXPECT_EQ(p.cmd("agent_resume", {{"key", *key}}), err("这个会话正在运行，不用续接"));
  stop_agent_session(p.t.host, *key);
  // The event bus still holds the first exit, so the wait asks for two.
  ASSERT_TRUE(p.t.bus.wait_event("session-exit", 2));
  const Json resumed = p.cmd("agent_resume", {{"key", *key}});
  ASSERT_EQ(resumed.at("ok"), true) << resumed.dump();
  EXPECT_TRUE(resumed["data"]["msg"].get<std::string>().starts_with("已接上 "));
  EXPECT_EQ(p.cmd("agent_interrupt", {{"key", *key}}), ok(nullptr));
}

}  // namespace
}  // namespace velmo
