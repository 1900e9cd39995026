// The web_search tool against a loopback search service.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "fakes/web_services.h"
#include "support/test_env.h"
#include "tools/executor.h"
#include "tools/web_search.h"

namespace velmo {
namespace {

using fakes::json_response;
using fakes::ScriptedResponse;
using fakes::SearchService;

// Runs the web_search tool against a loopback search service and compares the outcome text, the
// error flag and the requests that arrived. A test queues scripted answers on the fixture's
// service, runs the tool through a context whose endpoint points there, then reads back what was
// sent. Queued answers are used in order, one for each search, so the enqueue order must match the
// call order. The constants hold the fixed wording around a failure, so that a test can pin the
// variable part between them.
constexpr std::string_view kNoAnswerPrefix = "连不上搜索服务：";
constexpr std::string_view kNoAnswerNote =
    "\n（这是网络问题，不是搜索词的问题。可以跟用户说这次没搜通，或者先凭已有的知识回答，但要说明「这条没联网核实」。）";
constexpr std::string_view kServiceNote = "\n（这是搜索服务自己出了问题。跟用户直说这次搜索失败了，别反复重试。）";

class WebSearch : public ::testing::Test {
 protected:
  // `true` lets the tool accept the loopback's plain http address; with `false` it refuses before
  // sending anything.
  WebSearch() { ctx.service = ServiceEndpoint{svc.base_url(), true}; }

  ToolOutcome search(const Json& input) { return run_builtin_tool("web_search", input, ctx); }
  // Bypasses the lookup by tool name, because only the direct call takes options such as a shorter
  // time limit.
  ToolOutcome search_with(const Json& input, const WebSearchOptions& options) {
    return run_web_search_tool(ctx, input, options);
  }
  // Needs at least one recorded request, since `back()` on an empty list is undefined; call it
  // only after a search that reached the service.
  Json last_body() const { return svc.requests().back().json(); }

  SearchService svc;
  ToolContext ctx = ToolContext::make(test::fresh_dir("search"));
};

void expect_text_only(const ToolOutcome& o) {
  EXPECT_TRUE(o.images.empty());
  EXPECT_FALSE(o.note.has_value());
  EXPECT_FALSE(o.skipped);
}

TEST_F(WebSearch, CountIsSettledFromWholeNumbersOnly) {
  // Whole numbers from 0 up are clamped to 1..10, so 0 gives 1 and 50 gives 10. Everything else
  // falls back to 5: a negative integer, a string, a bool, and any floating-point value, even 1e3,
  // which is whole but stored as a double.
  const std::pair<Json, uint64_t> rows[] = {
      {Json(), 5},   {Json(0), 1},     {Json(50), 10}, {Json(3.5), 5}, {Json("7"), 5},
      {Json(-2), 5}, {Json(10), 10},   {Json(1e3), 5}, {Json(true), 5}, {Json(4), 4},
  };
  for (const auto& [count, want] : rows) {
    Json input{{"query", "q"}};
    // The null row stands for a missing member; it is never sent as an explicit null.
    if (!count.is_null()) input["count"] = count;
    const ToolOutcome o = search(input);
    EXPECT_FALSE(o.is_error) << o.text;
    EXPECT_EQ(last_body()["count"], want) << count.dump();
  }
}

TEST_F(WebSearch, BlankQueryIsRefusedWithoutARequest) {
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks. A query of
  // the wrong type, a missing one and an input that is no object all get the same refusal.
  for (const Json& input : {Json{{"query", "   "}}, Json{{"query", "\u3000\t"}}, Json{{"query", 7}}, Json::object(),
                            Json("天气")}) {
    const ToolOutcome o = search(input);
    EXPECT_TRUE(o.is_error);
    EXPECT_EQ(o.text, "缺少参数 query（搜索词不能是空的）");
    expect_text_only(o);
  }
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(WebSearch, TrimmedQueryIsSentWithoutCredentials) {
  svc.enqueue(SearchService::hits(Json::array({{{"title", "晴"}, {"url", "https://w.example/1"}}})));
  const ToolOutcome o = search({{"query", " 天气 "}, {"count", 3}});
  EXPECT_FALSE(o.is_error);
  EXPECT_TRUE(o.text.starts_with("「天气」搜到 1 条：\n")) << o.text;
  ASSERT_EQ(svc.request_count(), 1u);
  const auto req = svc.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/search");
  // Compares the whole body, so an extra member would fail the test just as an untrimmed query
  // would.
  EXPECT_EQ(req.json(), (Json{{"query", "天气"}, {"count", 3}}));
  EXPECT_EQ(req.header("content-type"), "application/json");
  for (const char* h : {"authorization", "cookie", "x-api-key"}) EXPECT_FALSE(req.header(h).has_value()) << h;
}

TEST_F(WebSearch, HitListHasItsExactLinesAndCountsHitsReceived) {
  // The first hit shows that fields are trimmed. The second shows that a blank date, a non-string
  // site name and an empty summary lose their lines, while a missing URL keeps an empty one. The
  // third is not an object, yet it is still numbered and counted, which gives 3 in the heading.
  const Json hits = Json::array({
      {{"title", " 北京天气 "}, {"url", "https://w.example/bj "}, {"date", "2026-12-17"}, {"siteName", "天气网"},
       {"summary", " 晴，零下 3 度 "}},
      {{"title", "无链接"}, {"date", "  "}, {"siteName", 5}, {"summary", ""}},
      "not an object",
  });
  svc.enqueue(SearchService::hits(hits));
  const ToolOutcome o = search({{"query", "天气"}, {"count", 5}});
  EXPECT_FALSE(o.is_error);
  expect_text_only(o);
  EXPECT_EQ(o.text,
            "「天气」搜到 3 条：\n"
            "\n[1] 北京天气\n"
            "    URL: https://w.example/bj\n"
            "    日期: 2026-12-17\n"
            "    站点: 天气网\n"
            "    摘要: 晴，零下 3 度\n"
            "\n[2] 无链接\n"
            "    URL: \n"
            "\n[3] \n"
            "    URL: \n"
            "\n回答时**把 URL 和日期一起给用户**，让他能自己点开核对。这些是刚搜来的外部信息，不是你已有的知识 —— "
            "别改写成你自己的结论，也别把不同条目的说法混在一起。");
}

TEST_F(WebSearch, AnswersAreJudgedByBodyFirstThenStatus) {
  const std::string no_hits =
      "「q」没搜到结果。\n可以换个说法再搜**一次**，或者直接跟用户说没查到。\n别连着换词搜很多次。";
  const std::string unreadable_tail = "）。这是服务端的问题，跟用户说一声就行，**别反复重试**。";
  // A body that parses is searched for a usable "error" text when the status is a failure, and
  // that text keeps its surrounding spaces; a blank, non-string or absent one becomes the general
  // failure wording. A body that does not parse is reported with its status line, even for 200.
  // Under 200, results that are missing or not an array count as no hits.
  struct Row {
    ScriptedResponse answer;
    std::string text;
    bool is_error;
  } rows[] = {
      {json_response(500, {{"error", " overloaded "}}), " overloaded " + std::string(kServiceNote), true},
      {json_response(500, {{"error", "  "}}), "搜索失败" + std::string(kServiceNote), true},
      {json_response(503, {{"error", 5}}), "搜索失败" + std::string(kServiceNote), true},
      {json_response(429, Json::array()), "搜索失败" + std::string(kServiceNote), true},
      {ScriptedResponse::text(404, "<html><body>Not Found</body></html>", "text/html"),
       "搜索服务返回了看不懂的内容（HTTP 404 Not Found" + unreadable_tail, true},
      {ScriptedResponse::text(599, "oops"), "搜索服务返回了看不懂的内容（HTTP 599 <unknown status code>" + unreadable_tail,
       true},
      {ScriptedResponse::text(200, "{\"results\": [", "application/json"),
       "搜索服务返回了看不懂的内容（HTTP 200 OK" + unreadable_tail, true},
      // An "error" member of a 2xx answer is not read.
      {json_response(200, {{"results", Json::array()}, {"error", "ignored"}}), no_hits, false},
      {json_response(200, {{"results", {{"a", 1}}}}), no_hits, false},
      {json_response(200, Json::array()), no_hits, false},
  };
  for (auto& row : rows) {
    svc.enqueue(row.answer);
    const ToolOutcome o = search({{"query", "q"}});
    EXPECT_EQ(o.text, row.text);
    EXPECT_EQ(o.is_error, row.is_error) << row.text;
    expect_text_only(o);
  }
}

TEST_F(WebSearch, AnswerOverTheCapIsUnreadable) {
  // The padding sits inside the braces, so both bodies stay valid JSON and only their size, 15 and
  // 16 bytes over the cap, can make them unreadable.
  const std::string pad(kSearchAnswerCap, ' ');
  svc.enqueue(ScriptedResponse::text(200, "{\"results\": []" + pad + "}", "application/json"));
  svc.enqueue(ScriptedResponse::text(500, "{\"error\": \"big\"" + pad + "}", "application/json"));
  for (const char* status : {"200 OK", "500 Internal Server Error"}) {
    const ToolOutcome o = search({{"query", "q"}});
    EXPECT_TRUE(o.is_error);
    EXPECT_TRUE(o.text.starts_with(std::string("搜索服务返回了看不懂的内容（HTTP ") + status)) << o.text;
  }
}

// An empty `reason` checks only the fixed start and end, for failures whose middle part comes from
// the network layer; otherwise the whole text must match.
void expect_no_answer(const ToolOutcome& o, std::string_view reason) {
  EXPECT_TRUE(o.is_error);
  EXPECT_TRUE(o.text.starts_with(kNoAnswerPrefix)) << o.text;
  EXPECT_TRUE(o.text.ends_with(kNoAnswerNote)) << o.text;
  if (!reason.empty()) {
    EXPECT_EQ(o.text, std::string(kNoAnswerPrefix) + std::string(reason) + std::string(kNoAnswerNote));
  }
  expect_text_only(o);
}

TEST_F(WebSearch, NoAnswerWhenTheServiceCannotBeReached) {
  int closed_port = 0;
  {
    // The fixture lives only for this block, so its port has no listener left when the search
    // below tries it.
    fakes::HttpFixture gone;
    closed_port = gone.port();
  }
  // Plain http stays allowed here, so the failure comes from the connection and not from the
  // address check.
  ctx.service = ServiceEndpoint{fmt::format("http://127.0.0.1:{}", closed_port), true};
  expect_no_answer(search({{"query", "q"}}), "");

  // The service's address is fixed by the build: none at all, or plain http without the test switch.
  ctx.service = ServiceEndpoint{};
  expect_no_answer(search({{"query", "q"}}), "这个版本没有配置服务端地址");
  ctx.service = ServiceEndpoint{svc.base_url(), false};
  expect_no_answer(search({{"query", "q"}}), "服务端地址必须是 https://");
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(WebSearch, StallEndsAtTheTimeLimit) {
  ScriptedResponse stalled = SearchService::hits(Json::array());
  stalled.stall_head = true;
  svc.enqueue(stalled);
  // The short limit replaces the default one, so the test ends soon although the service never
  // answers.
  const ToolOutcome o = search_with({{"query", "q"}}, WebSearchOptions{.time_limit = std::chrono::milliseconds(300)});
  expect_no_answer(o, "");
  EXPECT_NE(o.text.find("timed out"), std::string::npos) << o.text;
}

TEST_F(WebSearch, StopEndsAStalledSearch) {
  ScriptedResponse stalled = SearchService::hits(Json::array());
  stalled.stall_head = true;
  svc.enqueue(stalled);
  std::thread stopper([&] {
    // The stop is set only once the request has arrived, so it interrupts a wait in progress
    // instead of preventing the search from starting.
    if (svc.wait_for_requests(1)) ctx.stop->store(true);
  });
  // With the full 45 s limit only the stop can end this wait while the service stalls.
  const ToolOutcome o = search({{"query", "q"}});
  stopper.join();
  expect_no_answer(o, "已停止");
}

}  // namespace
}  // namespace velmo
