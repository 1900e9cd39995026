// Session records, costs and the result record; message text and estimates; the window sink; the
// user-message facts the tools read; the max_tokens limit reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "agent/answer_checks.h"
#include "agent/messages.h"
#include "agent/session_config.h"
#include "agent/session_task.h"
#include "agent/user_message.h"
#include "agent/window_sink.h"
#include "agent_test_support.h"
#include "core/data_root.h"
#include "fakes/recording_sink.h"
#include "message_literals.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::J;

// The prices come from one of three places, and the test takes them in turn: both prices in the
// settings, then the built-in table, then the fallback for a model that the table doesn't know.
TEST(TurnCost, PricesComeFromTheSettingsTheTableOrTheFallback) {
  Settings s;
  s.model = "whatever";
  s.price_in_per_mtok = 3.0;
  s.price_out_per_mtok = 15.0;
  SessionConfig c = make_provider_client(s, "/w");
  // The counts are input tokens, cache reads among them, and output tokens. With prices from the
  // settings, cache reads cost the full input price: 1,000,000 at 3.0 is 3.0, and 100,000 at 15.0
  // is 1.5, which makes 4.5.
  TurnCost cost = compute_turn_cost(c, 1000000, 200000, 100000);
  EXPECT_DOUBLE_EQ(cost.cost, 4.5);
  EXPECT_EQ(cost.source, CostSource::userset);
  EXPECT_FALSE(cost.in_cny);
  TurnOutcome o;
  o.cost = cost.cost;
  o.cost_source = cost.source;
  Json r = build_result_record(o);
  EXPECT_DOUBLE_EQ(r["total_cost_usd"].get<double>(), 4.5);
  // A dollar cost is also shown in yuan at 7.2 to the dollar: 4.5 * 7.2 = 32.4.
  EXPECT_DOUBLE_EQ(r["total_cost_cny"].get<double>(), 32.4);
  EXPECT_EQ(r["cost_source"], "userset");

  s.price_out_per_mtok.reset();  // one price alone is not used
  // The mixed case shows that the table is searched without regard to case.
  s.model = "DeepSeek-V4-1-Flash-Economy-Preview";
  c = make_provider_client(s, "/w");
  EXPECT_FALSE(c.prices.has_value());
  cost = compute_turn_cost(c, 1000000, 500000, 0);
  // Here cache reads have a price of their own. The 500,000 uncached tokens cost 0.8 and the
  // 500,000 cached ones 0.016, together 0.816, in yuan.
  EXPECT_DOUBLE_EQ(cost.cost, 0.5 * 1.6 + 0.5 * 0.032);
  EXPECT_TRUE(cost.in_cny);
  EXPECT_EQ(cost.source, CostSource::builtin);
  o.cost = cost.cost;
  // The outcome carries its currency as a separate flag, which has to be copied along with the
  // cost or the yuan amount would be reported as dollars.
  o.cost_in_cny = true;
  o.cost_source = cost.source;
  r = build_result_record(o);
  // A cost in yuan isn't converted back, so the dollar field is null and not 0, which would read
  // as a free turn.
  EXPECT_TRUE(r["total_cost_usd"].is_null());
  EXPECT_DOUBLE_EQ(r["total_cost_cny"].get<double>(), cost.cost);
  EXPECT_EQ(r["cost_currency"], "cny");

  s.model = "llama-3";
  cost = compute_turn_cost(make_provider_client(s, "/w"), 0, 0, 0);
  // The source is named even when nothing was used and the cost is 0.
  EXPECT_EQ(cost.source, CostSource::fallback);
  EXPECT_EQ(cost.cost, 0.0);
  cost = compute_turn_cost(make_provider_client(s, "/w"), 100, 500, 0);  // more cache reads than input
  // The uncached part is 100 - 500, which counts as 0 and not as -400. The 500 cache reads alone
  // are charged, at 3.0 per million: 0.0015. A negative part would have cut that to the price of
  // 100 tokens.
  EXPECT_DOUBLE_EQ(cost.cost, 500 / 1e6 * 3.0);
}

// Several rows can match one name, and the first match wins, so the specific rows have to stand
// before the general one. The last row here matches in the middle of a name, and the second one in
// spite of its capitals.
TEST(TurnCost, PriceTableRowsMatchInOrder) {
  struct Row {
    const char* model;
    double input;
    Currency currency;
  };
  for (const Row& row : {Row{"claude-opus-4", 15.0, Currency::usd}, Row{"Claude-Sonnet-4.5", 3.0, Currency::usd},
                         Row{"claude-haiku", 0.8, Currency::usd}, Row{"deepseek-v4-1-flash-261017", 2.0, Currency::cny},
                         Row{"deepseek-reasoner", 0.55, Currency::usd}, Row{"my-deepseek-coder", 0.27, Currency::usd}}) {
    auto p = default_model_prices(row.model);
    ASSERT_TRUE(p.has_value()) << row.model;
    EXPECT_EQ(p->input, row.input) << row.model;
    EXPECT_EQ(p->currency, row.currency) << row.model;
  }
  // An unknown model gives no prices at all, which lets the caller tell a fallback price from one
  // in the table.
  EXPECT_FALSE(default_model_prices("gpt-4o").has_value());
}

TEST(ResultRecord, KeysComeOutSortedAndErrorsCarryTheEndText) {
  TurnOutcome o;
  o.turn_text = "答";
  // Having an end text is what turns the record into an error, and that text replaces the answer
  // collected so far as the result.
  o.end_text = "出错了";
  // JSON has no way to write infinity, so a cost that isn't finite becomes null in both
  // currencies.
  o.cost = std::numeric_limits<double>::infinity();
  const Json r = build_result_record(o);
  EXPECT_EQ(r["subtype"], "error");
  EXPECT_EQ(r["is_error"], true);
  EXPECT_EQ(r["result"], "出错了");
  EXPECT_TRUE(r["total_cost_usd"].is_null());
  EXPECT_TRUE(r["total_cost_cny"].is_null());
  EXPECT_EQ(r["cost_is_estimated"], true);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // Comparing the full list in iteration order catches a missing key, an added key and a changed
  // order alike.
  EXPECT_EQ(keys, (std::vector<std::string>{"compactions", "cost_currency", "cost_is_estimated", "cost_source",
                                            "duration_api_ms", "duration_ms", "is_error", "num_turns", "result",
                                            "subtype", "tool_calls", "total_cost_cny", "total_cost_usd", "ttft_ms",
                                            "type", "usage", "usd_to_cny"}));
}

TEST(SessionConfig, BuiltFromTheSettings) {
  Settings s;
  s.base_url = "https://api.example.com/v1";
  // The format word is trimmed and compared without case, so this selects the OpenAI request
  // format and the chat/completions path added to the base URL.
  s.api_format = " OPENAI ";
  s.api_key = "k";
  s.model = "m";
  SessionConfig c = make_provider_client(s, "/work");
  EXPECT_EQ(c.provider.endpoint_url, "https://api.example.com/v1/chat/completions");
  EXPECT_TRUE(c.openai_format());
  // The settings name no context window, so the default of 128000 applies.
  EXPECT_EQ(c.context_window(), 128000u);
  EXPECT_EQ(c.work_dir, fs::path("/work"));
  s.api_format = "anthropic";
  // An explicit 0 is kept as it is and not replaced by the default, so "unset" and "zero" stay two
  // different settings.
  s.context_window = 0;
  c = make_provider_client(s, "/work");
  EXPECT_EQ(c.provider.endpoint_url, "https://api.example.com/v1/messages");
  EXPECT_FALSE(c.openai_format());
  EXPECT_EQ(c.context_window(), 0u);

  // A known word decides by itself, trimmed and in any case, whatever the flag says. The flag
  // counts only for an unknown or empty word: true gives full permission, false gives standard.
  EXPECT_EQ(permission_from_settings(" Full ", false), kPermissionFull);
  EXPECT_EQ(permission_from_settings("cautious", true), kPermissionCautious);
  EXPECT_EQ(permission_from_settings("standard", true), kPermissionStandard);
  EXPECT_EQ(permission_from_settings("whatever", true), kPermissionFull);
  EXPECT_EQ(permission_from_settings("", false), kPermissionStandard);
}

// The text of a message is its parts joined with nothing between them: thinking, text, then a
// tool's name and its input as JSON. The signature is left out, and so are pictures inside a tool
// result.
TEST(Messages, TextAndEstimates) {
  EXPECT_EQ(extract_message_text(J(R"({"role":"assistant","content":[{"type":"thinking","thinking":"ab","signature":"s"},
      {"type":"text","text":"cd"},{"type":"tool_use","id":"t","name":"read","input":{"path":"x"}}]})")),
            R"(abcdread{"path":"x"})");
  EXPECT_EQ(extract_message_text(J(R"({"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"a"},
      {"type":"image","source":{}},{"type":"text","text":"b"}]},{"type":"tool_result","content":"c"}]})")),
            "abc");
  EXPECT_EQ(extract_message_text(J(R"({"role":"user","content":"plain"})")), "plain");
  // A message without content and a value that isn't an object give empty text instead of
  // throwing.
  EXPECT_EQ(extract_message_text(J(R"({"role":"user"})")), "");
  EXPECT_EQ(extract_message_text(J("[1]")), "");
  // A message with no text still counts 8, so a long run of such messages weighs something in an
  // estimate too.
  EXPECT_EQ(message_estimate(J(R"({"role":"user","content":[{"type":"image","source":{}}]})")), 8u);
  EXPECT_EQ(message_estimate(J(R"({"role":"user","content":"你好，世界。"})")), 14u);

  // Tool results also travel under the user role, so the role alone doesn't show that the user
  // wrote something. What counts is string content or a text block, even an empty one; an empty
  // block list does not.
  EXPECT_TRUE(is_user_text_message(J(R"({"role":"user","content":"x"})")));
  EXPECT_TRUE(is_user_text_message(J(R"({"role":"user","content":[{"type":"text","text":""}]})")));
  EXPECT_FALSE(is_user_text_message(J(R"({"role":"user","content":[]})")));
  EXPECT_FALSE(is_user_text_message(J(R"({"role":"user","content":[{"type":"tool_result"}]})")));
  EXPECT_FALSE(is_user_text_message(J(R"({"role":"assistant","content":"x"})")));
}

// A pattern without digits after it is passed over for the next, so "<= abc, max is 16384" gives
// 16384, but the first one with digits wins over later ones. No number, or one too large for 32
// bits, gives 4096.
TEST(MaxTokensLimit, ReadFromTheFirstPatternWithDigits) {
  struct Row {
    const char* error;
    uint32_t limit;
  };
  for (const Row& row : {Row{"max_tokens: must be <= 8192", 8192}, Row{"max_tokens <=\t 100 and maximum is 5", 100},
                         Row{"max_tokens <= abc, max is 16384", 16384}, Row{"max_tokens maximum: 2048", 2048},
                         Row{"max_tokens too big", 4096}, Row{"max_tokens <= 99999999999", 4096}}) {
    EXPECT_EQ(parse_max_tokens_limit(row.error), row.limit) << row.error;
  }
}

TEST(ModelErrors, DroppedWhileStoppingAndTrimmedOnlyOncePerTurn) {
  fakes::RecordingSink sink;
  TurnState st;
  std::vector<Message> history;
  std::atomic<bool> stop{true};
  // While the user is stopping the session, a model error is no news: the turn ends with no end
  // text and no event.
  EXPECT_EQ(handle_model_error(st, history, sink, stop, 1000, "context_length"), Verdict::end);
  EXPECT_FALSE(st.end_text.has_value());
  EXPECT_TRUE(sink.events().empty());

  stop.store(false);
  for (int i = 0; i < 6; ++i)
    history.push_back(J(i % 2 ? R"({"role":"assistant","content":[{"type":"text","text":"bbbbbbbbbbbb"}]})"
                              : R"({"role":"user","content":[{"type":"text","text":"aaaaaaaaaaaa"}]})"));
  // The round that failed is counted before the error is handled. The repeat takes it off again,
  // so the same round isn't charged twice against a limit.
  st.rounds_in_segment = st.total_rounds = 1;
  // Target 36: only the last three messages (12 each) fit, so the cut is the first of them.
  EXPECT_EQ(handle_model_error(st, history, sink, stop, 72, "Input is too long"), Verdict::repeat);
  // The cut falls on the fourth message, which is from the assistant. A conversation has to open
  // with the user, so the note gets its own message: 1 + 3 = 4.
  EXPECT_EQ(history.size(), 4u);  // the note's message before the kept assistant message
  EXPECT_EQ(st.total_rounds, 0u);
  // The turn state remembers that the history was already trimmed. A second error of the same kind
  // therefore ends the turn and shows its text, which keeps trim and repeat from going round
  // forever.
  EXPECT_EQ(handle_model_error(st, history, sink, stop, 72, "input is too long"), Verdict::end);
  EXPECT_EQ(st.end_text, "input is too long");
}

// A sink whose log and window are what a test can read back.
struct SinkFixture {
  // Members are built in the order they are declared. The bus and the log path have to come before
  // the sink, which takes both, and the sink is destroyed before the bus it refers to.
  test::RecordingBus bus;
  fs::path log = test::fresh_dir("logs") / "session-a9.jsonl";
  WindowSink sink{bus, nullptr, "a9", log, MonoClock::now()};
};

TEST(WindowSinkTest, ConcurrentEventsGetEveryNumberOnceAndWholeLogLines) {
  SinkFixture f;
  // 8 threads with 150 events each make 1200 events. The long filler in every text makes a line
  // that was written in pieces or mixed with another easy to see.
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        f.sink.event("notice", "", Json{{"text", fmt::format("线程 {} 第 {} 条 {}", t, i, std::string(200, 'x'))}});
    });
  for (auto& th : threads) th.join();
  const auto payloads = f.bus.texts_of("session-event");
  ASSERT_EQ(payloads.size(), size_t(kThreads * kEach));
  std::vector<std::string> lines;
  {
    const std::string text = test::read_file_or_empty(f.log);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    // The loop leaves start just after the last newline. If that is the end of the text, no
    // half-written line follows.
    EXPECT_EQ(start, text.size());
  }
  EXPECT_EQ(lines, payloads);  // same bytes, same order
  // The numbers run from 1 to 1200 in file order, so giving the number, writing the line and
  // showing the event must happen as one step. Otherwise a later number could reach the log first.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Json::parse(lines[i])["seq"], i + 1);
  EXPECT_EQ(f.sink.last_seq(), uint64_t(kThreads * kEach));
}

// Seven calls leave two log lines with the numbers 1 and 2. The calls in between don't use up a
// number, so a gap in a log can't be blamed on them.
TEST(WindowSinkTest, OnlyEventsAreNumberedAndLogged) {
  SinkFixture f;
  f.sink.event("approval", "cached", Json{{"tool", "bash"}, {"signature", "bash:ls"}});
  f.sink.delta("text", "片");
  f.sink.delta_reset();
  f.sink.stderr_line("出错了");
  f.sink.exit(std::nullopt, "init-failed");
  f.sink.exit(0, "会话已结束");
  f.sink.event("notice", "", Json{{"text", "t"}});
  const auto lines = test::read_file_or_empty(f.log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  const auto events = f.bus.texts_of("session-event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(R"("seq":1,"kind":"approval","sub":"cached")"), std::string::npos);
  // Inside raw the keys come out sorted, signature before tool, although they were passed the
  // other way round. The outer members keep their fixed order of seq, kind and sub.
  EXPECT_TRUE(events[0].ends_with(R"("raw":{"signature":"bash:ls","tool":"bash"}})")) << events[0];
  EXPECT_NE(events[1].find(R"("seq":2,)"), std::string::npos);
  // A reset travels on the same channel as the text pieces, so the window receives it in order
  // with them.
  EXPECT_EQ(f.bus.texts_of("session-delta"),
            (std::vector<std::string>{R"({"key":"a9","kind":"text","text":"片"})", R"({"key":"a9","kind":"reset","text":""})"}));
  EXPECT_EQ(f.bus.texts_of("session-stderr"), std::vector<std::string>{R"({"key":"a9","line":"出错了"})"});
  // A missing exit code is null for the window, so it can't be mistaken for a clean exit with 0.
  // The diagnostic log writes the same two cases as None and Some(0).
  EXPECT_EQ(f.bus.texts_of("session-exit"),
            (std::vector<std::string>{R"({"key":"a9","code":null,"reason":"init-failed"})",
                                      R"({"key":"a9","code":0,"reason":"会话已结束"})"}));
  // Standard error lines and exits are kept here instead of in the session log. The lines are
  // searched for, not compared as a whole, as the file can hold other output too.
  const std::string diag = test::read_file_or_empty(logs_dir() / "diag.log");
  EXPECT_NE(diag.find("a9 | 出错了\n"), std::string::npos) << diag;
  EXPECT_NE(diag.find("a9 | [exit] code=None init-failed\n"), std::string::npos);
  EXPECT_NE(diag.find("a9 | [exit] code=Some(0) 会话已结束\n"), std::string::npos);
}

// A failed log write must not hide the event from the user, and the sink doesn't create the folder
// again by itself.
TEST(WindowSinkTest, ALostLogFolderStillShowsTheEvent) {
  SinkFixture f;
  fs::remove_all(f.log.parent_path());
  f.sink.event("notice", "", Json{{"text", "t"}});
  EXPECT_EQ(f.bus.texts_of("session-event").size(), 1u);
  EXPECT_FALSE(fs::exists(f.log));
}

TEST(WindowSinkTest, ApprovalQuestionsAreRegisteredAndShown) {
  test::TestHost t;
  // The maps belong to the host, so the answer can be given through the host while the sink only
  // enters the question.
  ApprovalMaps maps{t.pending, t.inputs, t.remembered};
  WindowSink sink(t.bus, &maps, "a5", test::fresh_dir() / "l.jsonl", MonoClock::now());
  ApprovalRequest req;
  req.id = "ap-1";
  req.key = "a5";
  req.tool = "bash";
  auto rx = sink.request_approval(req);
  ASSERT_TRUE(rx.has_value());
  // The question has to be in the map by the time request_approval returns, or an early answer
  // would find nothing to answer.
  EXPECT_TRUE((*t.pending.lock())->at("ap-1").answer(true));
  bool finished = false;
  // The answer is already there, so a wait of 0 ms returns it at once.
  EXPECT_EQ((*rx)->wait_for_ms(0, &finished), true);
  EXPECT_EQ((*t.inputs.lock())->at("ap-1").tool, "bash");
  EXPECT_EQ(t.bus.of("session-approval").at(0)["id"], "ap-1");
}

TEST(UserMessage, ImageEditWordsSetTheFlagAndTheConfigurationKey) {
  const fs::path cfg = test::fresh_dir("cfg") / "config.json";
  test::write_file(cfg, "{\n  \"model\": \"m\",\n  \"api_key_enc\": \"x\"\n}");
  SessionToolState st;
  note_user_message_in(st, "你好", cfg);
  EXPECT_EQ(st.turn_number.load(), 1u);
  EXPECT_FALSE(st.image_edit_requested.load());
  // Without the trigger words the file must stay the same to the byte, though the turn number
  // still goes up.
  EXPECT_EQ(test::read_file_or_empty(cfg), "{\n  \"model\": \"m\",\n  \"api_key_enc\": \"x\"\n}");
  note_user_message_in(st, "帮我把这张图抠图", cfg);
  EXPECT_EQ(st.turn_number.load(), 2u);
  EXPECT_TRUE(st.image_edit_requested.load());
  EXPECT_EQ(st.current_user_message, "帮我把这张图抠图");
  // The new key goes last and the others keep their places. They aren't in alphabetical order, so
  // a rewrite through a sorting JSON type would be noticed.
  EXPECT_EQ(test::read_file_or_empty(cfg),
            "{\n  \"model\": \"m\",\n  \"api_key_enc\": \"x\",\n  \"allow_image_edit\": true\n}");

  struct Row {
    const char* before;
    const char* after;
  };
  // A file holding null becomes an object with the one key. An array or broken JSON is left alone,
  // so nothing the user could still repair is lost. A value that is already true causes no
  // rewrite, which the unchanged compact form shows, while the string "yes" doesn't count as true.
  for (const Row& row : {Row{"null", "{\n  \"allow_image_edit\": true\n}"}, Row{"[1]", "[1]"}, Row{"{bad", "{bad"},
                         Row{"{\"allow_image_edit\":true}", "{\"allow_image_edit\":true}"},
                         Row{"{\"allow_image_edit\":\"yes\"}", "{\n  \"allow_image_edit\": true\n}"}}) {
    test::write_file(cfg, row.before);
    note_user_message_in(st, "1", cfg);  // a bare choice counts
    EXPECT_EQ(test::read_file_or_empty(cfg), row.after) << row.before;
  }
  // A missing configuration isn't created just to hold this key.
  fs::remove(cfg);
  note_user_message_in(st, "去背景", cfg);
  EXPECT_FALSE(fs::exists(cfg));
}

}  // namespace
}  // namespace velmo
