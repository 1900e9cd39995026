// The one-shot checks against the loopback fixture: connection test, model list, gateway ping and
// provider probe, each status row with its exact text, plus one real stall per check.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "core/text.h"
#include "core/settings.h"
#include "fakes/http_fixture.h"
#include "providers/connection_check.h"
#include "providers/gateway_ping.h"
#include "providers/model_list.h"
#include "providers/presets.h"
#include "providers/probe.h"

namespace velmo::providers {
namespace {

using fakes::HttpFixture;
using fakes::ScriptedResponse;

// A URL on 127.0.0.1 where nothing listens (a fixture's port, after the fixture stopped).
std::string refused_url() {
  // The fixture is started only to obtain a port, and the URL is read while it still runs. After
  // the stop, a connection to that port is refused at once, so no test has to wait for a time-out.
  HttpFixture gone;
  std::string url = gone.base_url();
  gone.stop();
  return url;
}

// The server accepts the request but holds back even the status line. The client is connected and
// gets no answer, so only its own time limit can end the call.
ScriptedResponse stalled_head() {
  ScriptedResponse r = ScriptedResponse::with_status(200);
  r.stall_head = true;
  return r;
}

// Mixes \n and \r\n on purpose: flattened to one line, the place after <body> shows two spaces and
// the others one, as the expected texts below have it.
const std::string kHtml = "<!DOCTYPE html>\n<html><body>\r\n<h1>502 Bad Gateway</h1>\n</body></html>";

// The defaults form a complete setting, so a test names only the part it is about. Values are
// taken over unchanged, spaces and line breaks included; any trimming seen later is done by the
// code under test.
Settings settings_for(std::string base_url, std::string format = "anthropic", std::string key = "sk-test",
                      std::string model = "m-1") {
  Settings s;
  s.base_url = std::move(base_url);
  s.api_key = std::move(key);
  s.model = std::move(model);
  s.api_format = std::move(format);
  return s;
}

// ---------------------------------------------------------------------------------------------
// vendor_excerpt

TEST(VendorExcerpt, CutsAt160CharactersAndFlattensLineBreaks) {
  EXPECT_EQ(vendor_excerpt(""), "（无响应体）");
  // Each \r and each \n becomes a space of its own, the last one included; nothing is trimmed.
  EXPECT_EQ(vendor_excerpt("a\r\nb\nc\r"), "a  b c ");
  // 200 lines become one line; 160 characters are kept, not 160 bytes.
  std::string lines, expected;
  // 400 characters in all. The first 160 are 80 pairs of a character and a line break, which
  // become the 80 pairs with a space in the expected text, 320 bytes long.
  for (int i = 0; i < 200; ++i) lines += "行\n";
  for (int i = 0; i < 80; ++i) expected += "行 ";
  EXPECT_EQ(vendor_excerpt(lines), expected);
  EXPECT_EQ(vendor_excerpt(std::string(300, 'x')), std::string(160, 'x'));
  EXPECT_EQ(vendor_excerpt("ok\xff"), "ok\xEF\xBF\xBD");  // stays valid UTF-8 for the answer
}

// ---------------------------------------------------------------------------------------------
// test_connection

TEST(ConnectionTest, AnthropicRequestCarriesTheMinimalBodyAndHeaderSet) {
  HttpFixture ep;
  // The status alone decides. A body that is not JSON must not turn a working connection into a
  // failure.
  ep.enqueue(ScriptedResponse::text(200, "not even json"));
  const ConnectionTestResult r = test_connection(settings_for(ep.base_url() + "/anthropic//"));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.latencyMs.has_value());
  EXPECT_FALSE(r.error.has_value());
  // The latency differs from run to run, so the measured value is put into the expected text.
  // Doubled braces stand for single ones in a format string.
  EXPECT_EQ(r.to_json().dump(), fmt::format(R"({{"ok":true,"latencyMs":{},"error":null}})", r.latencyMs.value_or(0)));
  const auto req = ep.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/anthropic/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-test");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_FALSE(req.header("accept").value_or("").contains("text/event-stream"));
  // The smallest useful call: one short message and a limit of eight tokens, without a stream key.
  EXPECT_EQ(req.json(), Json::parse(R"({"model":"m-1","max_tokens":8,"messages":[{"role":"user","content":"ping"}]})"));
}

TEST(ConnectionTest, OpenAiFormInAnyCaseSendsOnlyTheBearerAndNoTokenLimit) {
  HttpFixture ep;
  // 204 with no body is as good as 200, so success is not tied to one status or to having content.
  ep.enqueue(ScriptedResponse::text(204, ""));
  const ConnectionTestResult r = test_connection(settings_for(ep.base_url() + "/v1/", " OPENAI "));
  EXPECT_TRUE(r.ok);
  const auto req = ep.requests().at(0);
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header_count("x-api-key"), 0u);
  EXPECT_EQ(req.header_count("anthropic-version"), 0u);
  // Exact equality also proves that max_tokens is absent in this form.
  EXPECT_EQ(req.json(), Json::parse(R"({"model":"m-1","messages":[{"role":"user","content":"ping"}]})"));
  // Any other word, or nothing, is the Anthropic form.
  for (const char* format : {"", "openai2", "anthropic"}) {
    // The fixture is reused and its log keeps growing, so the newest request is taken from the
    // back.
    ep.enqueue(ScriptedResponse::text(200, "{}"));
    EXPECT_TRUE(test_connection(settings_for(ep.base_url(), format)).ok);
    EXPECT_EQ(ep.requests().back().path, "/v1/messages") << format;
  }
}

// One expected outcome of the connection test. name only labels a failing row, base_suffix is
// appended to the fixture's URL to try a base that already has a path, and error is the whole
// sentence.
struct StatusRow {
  const char* name;
  int status;
  std::string body;
  const char* format;
  std::string base_suffix;
  std::string error;
};

TEST(ConnectionTest, EveryStatusRowGivesItsSentence) {
  // The cut at 160 falls inside the 170 y characters, so neither the last ten nor the text after
  // the line break shows.
  const std::string long_body = std::string(170, 'y') + "\nend";
  // Balance words count only with 401 and 403: the same words with 402 give the generic sentence.
  // The 404 text names the standard path of the chosen form, not the path that was requested, so a
  // base ending in /x/chat/completions is still told about /v1/chat/completions.
  const std::vector<StatusRow> rows = {
      {"balance_401", 401, R"({"error":"Insufficient Balance"})", "anthropic", "",
       "账号余额不足（HTTP 401）：这不是 Key 抄错了，是账号里没钱了 —— 别再去重新复制 Key。充值后再点一次「测试连接」。"},
      {"balance_403", 403, "欠费", "anthropic", "",
       "账号余额不足（HTTP 403）：这不是 Key 抄错了，是账号里没钱了 —— 别再去重新复制 Key。充值后再点一次「测试连接」。"},
      {"auth_401", 401, "bad key", "anthropic", "",
       "认证失败（HTTP 401）：API Key 无效或没有权限。如使用中转网关，请确认 Key 与网关匹配"},
      {"auth_403", 403, "", "openai", "", "认证失败（HTTP 403）：API Key 无效或没有权限。如使用中转网关，请确认 Key 与网关匹配"},
      {"not_found_anthropic", 404, "", "anthropic", "/v1/messages",
       "接口不存在（HTTP 404）：该地址未提供 /v1/messages。请确认 Base URL 形如 https://api.example.com（不要带 /v1）；"
       "协议选错了（「接口协议」那两项）也会是这个结果"},
      {"not_found_openai_v1", 404, "", "openai", "/v1",
       "接口不存在（HTTP 404）：该地址未提供 /v1/chat/completions。请确认 Base URL 形如 https://api.example.com（不要带 /v1）；"
       "协议选错了（「接口协议」那两项）也会是这个结果"},
      {"not_found_openai_full", 404, "", "openai", "/x/chat/completions",
       "接口不存在（HTTP 404）：该地址未提供 /v1/chat/completions。请确认 Base URL 形如 https://api.example.com（不要带 /v1）；"
       "协议选错了（「接口协议」那两项）也会是这个结果"},
      {"rate_limited", 429, "slow down", "anthropic", "", "请求被限流（HTTP 429）：网关可达，稍后再试或检查额度"},
      {"server_empty", 500, "", "anthropic", "", "网关内部错误（HTTP 500）：（无响应体）"},
      {"server_html", 502, kHtml, "anthropic", "",
       "网关内部错误（HTTP 502）：<!DOCTYPE html> <html><body>  <h1>502 Bad Gateway</h1> </body></html>"},
      {"balance_402_is_generic", 402, "insufficient balance", "anthropic", "",
       "网关返回 HTTP 402：insufficient balance"},
      {"long_body_cut", 418, long_body, "anthropic", "", "网关返回 HTTP 418：" + std::string(160, 'y')},
  };
  for (const StatusRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row, so an answer left in the queue by one row cannot reach the next.
    HttpFixture ep;
    ep.enqueue(ScriptedResponse::text(row.status, row.body));
    const ConnectionTestResult r = test_connection(settings_for(ep.base_url() + row.base_suffix, row.format));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.latencyMs.has_value());
    EXPECT_EQ(r.error.value_or("<none>"), row.error);
    // A failure is given no latency, not a zero, which would read as a very fast answer.
    EXPECT_EQ(r.to_json()["latencyMs"], nullptr);
  }
}

TEST(ConnectionTest, SendFailuresAreToldApart) {
  // Refused connection.
  auto refused = test_connection(settings_for(refused_url()));
  EXPECT_EQ(refused.error, "无法连接到网关：请检查 Base URL 拼写、端口或本地网络/防火墙");
  // An empty base URL has no scheme or host: the client refuses it before sending.
  auto empty = test_connection(settings_for(""));
  ASSERT_TRUE(empty.error.has_value());
  // Only the beginning is fixed; the rest is the client's own message.
  EXPECT_TRUE(empty.error->starts_with("请求失败：")) << *empty.error;
  // A key with a line break inside is refused before anything goes out, without quoting the key.
  HttpFixture ep;
  auto broken = test_connection(settings_for(ep.base_url(), "anthropic", "sk-a\nb"));
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_TRUE(broken.error->starts_with("请求失败：")) << *broken.error;
  // The message may be shown or logged, so no part of the key may be in it.
  EXPECT_EQ(broken.error->find("sk-a"), std::string::npos);
  // The refusal happened before a connection was made, so the server saw nothing.
  EXPECT_EQ(ep.request_count(), 0u);
}

TEST(ConnectionTest, TwoXxWithABodyCutShortIsStillOk) {
  HttpFixture ep;
  // The head with 200 arrives, then the connection closes in the middle of the body. The status is
  // already known by then, so the result is still ok.
  ep.enqueue(ScriptedResponse::with_status(200).send("{\"id\":").close());
  const ConnectionTestResult r = test_connection(settings_for(ep.base_url()));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.latencyMs.has_value());
  // The limit running out while the body is read: still ok, the latency runs until the read gave up.
  ep.enqueue(ScriptedResponse::with_status(200).send("{\"id\":").stall());
  // 300 ms instead of the normal limit, so the stall ends quickly.
  const ConnectionTestResult slow = test_connection(settings_for(ep.base_url()), ConnectionTestOptions{300});
  EXPECT_TRUE(slow.ok);
  // A little below the 300 ms limit to allow for timer differences, yet far above the time the
  // head needs. It shows that the wait for the body is part of the latency.
  EXPECT_GE(slow.latencyMs.value_or(0), 250u);
  // Lets the held response go before the next one is put in the queue.
  ep.release_stalls();
  // And an error status whose body is cut counts as an empty body.
  ep.enqueue(ScriptedResponse::with_status(500).send("partial").close());
  // The bytes that did arrive, "partial", are not quoted: a body that could not be read to its end
  // is treated as none.
  EXPECT_EQ(test_connection(settings_for(ep.base_url())).error, "网关内部错误（HTTP 500）：（无响应体）");
}

// ---------------------------------------------------------------------------------------------
// list_models

TEST(ModelList, CatalogueUrlTable) {
  // Follows the same steps as the request URLs: trim, drop trailing slashes, then complete the
  // ending. /v1 gains /models, an ending of /models stays, and the others gain /v1/models. The
  // comparison is by bytes, so V1 is an ordinary path part.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://h/v1/ \t", "https://h/v1/models"},
      {"https://h/v1/models//", "https://h/v1/models"},
      {"https://h/anthropic", "https://h/anthropic/v1/models"},
      {"https://h/V1", "https://h/V1/v1/models"},
      {"\u3000https://h/api\u3000", "https://h/api/v1/models"},
      {"", "/v1/models"},
      {"/models", "/models"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(model_list_url(in), out) << in;
}

TEST(ModelList, TheMakersGatewayIsLockedWithoutARequest) {
  const std::string gateway = std::string(kOfficialGatewayUrl) + "/";
  // A trailing slash and a leading space must not hide the gateway: the address is brought into
  // one form before it is compared.
  for (const std::string& url : {gateway, std::string(" ") + std::string(kOfficialGatewayUrl)}) {
    // The key is empty and there is still no error, so the gateway is recognised before the key is
    // checked. For the path below the gateway the same empty key leads to the blank-key refusal,
    // and nothing is sent there either.
    const ModelListResult r = list_models(url, "", "");
    EXPECT_EQ(r.models, std::vector<std::string>{"deepseek-v4-1-flash-261017"});
    EXPECT_EQ(r.locked, "当前走的是 Velmo 官方网关，模型由服务端固定，这台机器上改不了。想换模型，得改成「自己的 Key + 自己的地址」。");
    EXPECT_FALSE(r.error.has_value());
  }
  // A path below the gateway is not the gateway.
  EXPECT_FALSE(list_models(std::string(kOfficialGatewayUrl) + "/v1", "", "").locked.has_value());
}

TEST(ModelList, BlankKeyIsRefusedBeforeSending) {
  HttpFixture ep;
  // Blank includes tabs and the ideographic space, not just the empty string.
  for (const char* key : {"", "  ", "\u3000\t"}) {
    const ModelListResult r = list_models(ep.base_url(), key, "openai");
    EXPECT_EQ(r.error, "还没填 API Key");
    EXPECT_TRUE(r.models.empty());
    // The three keys are present whatever the outcome, with null for what does not apply and an
    // empty list for the models.
    EXPECT_EQ(r.to_json().dump(), R"({"models":[],"locked":null,"error":"还没填 API Key"})");
  }
  EXPECT_EQ(ep.request_count(), 0u);
}

TEST(ModelList, IdsAreCollectedSortedAndUniqueWithTheFormsHeaders) {
  HttpFixture ep;
  // Entries without a string id are skipped one by one: the object with only a name, the numeric
  // id and the bare string. b, a, b is then sorted and made unique, which leaves a and b.
  ep.enqueue(ScriptedResponse::text(
      200, R"({"object":"list","data":[{"id":"b"},{"id":"a"},{"id":"b"},{"name":"x"},{"id":7},"bare"]})",
      "application/json"));
  const ModelListResult r = list_models(ep.base_url() + "/v1/", "sk-list", " OpenAI ");
  EXPECT_EQ(r.models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.to_json().dump(), R"({"models":["a","b"],"locked":null,"error":null})");
  auto req = ep.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/models");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-list");
  EXPECT_EQ(req.header_count("x-api-key"), 0u);

  // Valid JSON of another shape: without a data list there are no models, but this is not reported
  // as an error. A caller has to expect an empty list with no error beside it.
  ep.enqueue(ScriptedResponse::text(200, R"({"models":["z"]})", "application/json"));
  // "claude" is not a known format word, so the Anthropic headers are used, as they are for an
  // empty one.
  const ModelListResult none = list_models(ep.base_url() + "/anthropic", "sk-list", "claude");
  EXPECT_TRUE(none.models.empty());
  EXPECT_FALSE(none.error.has_value());
  req = ep.requests().at(1);
  EXPECT_EQ(req.path, "/anthropic/v1/models");
  EXPECT_EQ(req.header("x-api-key"), "sk-list");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-list");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
}

TEST(ModelList, FailureRowsGiveTheirTexts) {
  struct Row {
    ScriptedResponse answer;
    std::string error;
  };
  // The status is looked at before the body: the same HTML gives the "not JSON" text with 200 and
  // the HTTP text with 502. Valid JSON followed by other text is refused as a whole, and a body
  // cut short counts as not JSON rather than as a network failure.
  const std::vector<Row> rows = {
      {ScriptedResponse::text(200, kHtml, "text/html"), "网关返回的不是 JSON —— 直接手填模型名"},
      {ScriptedResponse::text(502, kHtml, "text/html"), "拉不到模型清单（HTTP 502）—— 可以不管它，直接手填模型名"},
      {ScriptedResponse::text(401, "{}"), "拉不到模型清单（HTTP 401）—— 可以不管它，直接手填模型名"},
      {ScriptedResponse::text(200, "{\"data\":[]} trailing"), "网关返回的不是 JSON —— 直接手填模型名"},
      {ScriptedResponse::with_status(200).send("{\"data\":[").close(), "网关返回的不是 JSON —— 直接手填模型名"},
  };
  for (const Row& row : rows) {
    HttpFixture ep;
    ep.enqueue(row.answer);
    const ModelListResult r = list_models(ep.base_url(), "k", "");
    EXPECT_EQ(r.error, row.error);
    EXPECT_TRUE(r.models.empty());
    EXPECT_FALSE(r.locked.has_value());
  }
  const ModelListResult refused = list_models(refused_url(), "k", "");
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(refused.error->starts_with("拉不到模型清单：")) << *refused.error;
  // A scheme the client does not speak fails like a refused connection, under the same opening
  // words.
  const ModelListResult scheme = list_models("ftp://127.0.0.1/", "k", "");
  ASSERT_TRUE(scheme.error.has_value());
  EXPECT_TRUE(scheme.error->starts_with("拉不到模型清单：")) << *scheme.error;
}

// ---------------------------------------------------------------------------------------------
// ping_base_url / ping_gateway

TEST(GatewayPing, AnyAnswerIsReachable) {
  // The ping asks only whether something answers, so 404 and 500 are as good as 200.
  for (int status : {200, 404, 500}) {
    HttpFixture ep;
    ep.enqueue(ScriptedResponse::text(status, "whatever"));
    // The address has spaces on both sides, one of them ideographic; the request must go to the
    // part between them.
    const GatewayPingResult r = ping_gateway("  " + ep.base_url() + "/api \u3000");
    EXPECT_TRUE(r.ok) << status;
    // The number in the middle varies, so only the text around it is compared.
    EXPECT_TRUE(r.msg.starts_with("可达（") && r.msg.ends_with("ms）")) << r.msg;
    const auto req = ep.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api");  // trimmed, no path added
    // A ping carries no key in either header, so it can be used before one is entered.
    EXPECT_EQ(req.header_count("authorization"), 0u);
    EXPECT_EQ(req.header_count("x-api-key"), 0u);
    EXPECT_TRUE(req.body.empty());
  }
}

TEST(GatewayPing, AHeadFollowedBySilenceCountsWithoutReadingTheBody) {
  HttpFixture ep;
  // The head and a few bytes arrive, then nothing more. Waiting for the end of this body would
  // last until the limit, for a good status as well as for 503.
  ep.enqueue(ScriptedResponse::with_status(200).send("first").stall());
  ep.enqueue(ScriptedResponse::with_status(503).send("x").stall());
  PingOptions opts;
  // Set far above the bound checked below. If the ping waited for the body, it would take 60
  // seconds and miss the 30-second bound clearly, while a slow machine still passes.
  opts.total_timeout_ms = 60'000;
  // Reachable at once: the latency ends at the head, not when the limit runs out.
  for (int i = 0; i < 2; ++i) {
    // Gives the latency or an error text; the text is printed if the ping fails.
    auto latency = ping_base_url(ep.base_url(), opts);
    ASSERT_TRUE(latency.has_value()) << latency.error();
    EXPECT_LT(*latency, 30'000u);
  }
}

TEST(GatewayPing, FailuresAndBlankInput) {
  HttpFixture ep;
  // A blank address is answered as "not configured" before any URL is built, so it does not show
  // up as a network error.
  EXPECT_EQ(ping_gateway(" \t\u3000").to_json().dump(), R"({"ok":false,"msg":"未配置端点"})");
  EXPECT_EQ(ping_gateway("").msg, "未配置端点");
  // Cuts the scheme off a URL that works, so the missing scheme is the only thing wrong with it.
  const std::string no_scheme = ep.base_url().substr(std::string_view("http://").size());
  EXPECT_EQ(ping_gateway(no_scheme).msg, "网络异常");
  EXPECT_EQ(ping_gateway("ftp://127.0.0.1/").msg, "网络异常");
  // Neither the blank addresses nor those with a missing or foreign scheme led to a request.
  EXPECT_EQ(ep.request_count(), 0u);
  const GatewayPingResult refused = ping_gateway(refused_url());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.msg, "无法建立连接：检查地址拼写、端口、防火墙");
}

// ---------------------------------------------------------------------------------------------
// probe_provider

// The preset table with every endpoint pointed at one loopback server.
struct LoopbackPresets {
  // The copy leaves the shared table untouched for the other tests. The custom entry has no
  // address and keeps it that way, because the address check relies on that to use the typed one.
  explicit LoopbackPresets(const std::string& url) : base(url), table(PROVIDER_PRESETS) {
    for (ProviderPreset& p : table)
      if (!p.baseUrl.empty()) p.baseUrl = base;
  }
  // Sets only the presets; the time limit keeps its default.
  ProbeOptions options() const { return ProbeOptions{.presets = table}; }
  std::string base;
  std::array<ProviderPreset, kPresetCount> table;
};

// A request without a model gives an empty string instead of an exception, so the comparison fails
// with a readable value.
std::string model_of(const fakes::RecordedRequest& r) { return r.json().value("model", ""); }

// Expected with 401 and 403 when the body has no balance words.
constexpr const char* kKeyHint =
    "① 确认 Key 整段复制过来了，前后没多空格、也**没把引号一起复制进去**（粘进来的是 sk-… 或 ark-…，不是 \"sk-…\"）；"
    "② 如果这是火山的 Key，确认它开通的是「按量付费」，只有 Coding Plan 的 Key 在这里用不了；③ 刚充过钱还是这个错，等一分钟再点一次";
// Shared by the failures where no answer came: refused connection, rejected key header and
// time-out.
constexpr const char* kNetworkHint = "检查网络能不能打开这个地址；公司网络/代理可能会挡";

TEST(Probe, MissingModelMovesToTheNextPresetCandidate) {
  HttpFixture ep;
  LoopbackPresets presets(ep.base_url() + "/api/anthropic");
  // A 404 means the model is missing even though the body does not say so, and the probe goes on
  // to the next candidate.
  ep.enqueue(ScriptedResponse::text(404, "not here"));
  ep.enqueue(ScriptedResponse::text(200, "<html>fine</html>", "text/html"));
  // Address and model are left empty, so both come from the preset. The key is trimmed by the
  // probe before it reaches apply_model_headers, which would put it into the headers with its
  // spaces.
  const ProbeReport r = probe_provider("zhipu", "", " sk-zp\u3000", "", presets.options());
  EXPECT_TRUE(r.ok);
  // Reports the model that worked, not the first one tried.
  EXPECT_EQ(r.model, "glm-4.5");
  EXPECT_EQ(r.baseUrl, presets.base);
  EXPECT_EQ(r.tried, (std::vector<std::string>{"glm-4.6", "glm-4.5"}));
  EXPECT_TRUE(r.latencyMs.has_value());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_FALSE(r.hint.has_value());
  const auto reqs = ep.requests();
  // The next lines index both requests, so the test has to stop here if one is missing.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/anthropic/v1/messages");
  EXPECT_EQ(model_of(reqs[0]), "glm-4.6");
  EXPECT_EQ(model_of(reqs[1]), "glm-4.5");
  EXPECT_EQ(reqs[1].json(), Json::parse(R"({"model":"glm-4.5","max_tokens":8,"messages":[{"role":"user","content":"ping"}]})"));
  EXPECT_EQ(reqs[1].header("x-api-key"), "sk-zp");  // trimmed
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer sk-zp");
  EXPECT_EQ(reqs[1].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  const OrderedJson j = r.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order of the keys is fixed too, which a comparison of JSON objects without order would not
  // show.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "model", "baseUrl", "latencyMs", "tried", "error", "hint"}));
}

TEST(Probe, TypedModelComesFirstAndAllMissingReportsTheLast) {
  HttpFixture ep;
  LoopbackPresets presets(ep.base_url());
  ep.enqueue(ScriptedResponse::text(404, "first"));
  ep.enqueue(ScriptedResponse::text(404, "line one\nline two"));
  // The typed model is trimmed and goes to the front. The preset lists it as well, but it is not
  // tried again: two requests, glm-4.5 and then glm-4.6.
  const ProbeReport r = probe_provider("zhipu", "", "k", "  glm-4.5  ", presets.options());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.tried, (std::vector<std::string>{"glm-4.5", "glm-4.6"}));
  // model stays with what the user typed, while the error below names glm-4.6, the last one tried.
  // A caller must not expect the two to match.
  EXPECT_EQ(r.model, "glm-4.5");
  EXPECT_EQ(r.error, "这家没有「glm-4.6」这个模型");
  // Quotes the body of the second answer; "first" from the first one is gone.
  EXPECT_EQ(r.hint, "去厂商控制台看看现在叫什么名字，填到上面的「模型名」里。厂商原话：line one line two");
  EXPECT_FALSE(r.latencyMs.has_value());
  EXPECT_EQ(r.to_json()["latencyMs"], nullptr);
}

TEST(Probe, APresetUrlOverridesTheTypedOne) {
  HttpFixture ep;
  LoopbackPresets presets(ep.base_url() + "/anthropic");
  ep.enqueue(ScriptedResponse::text(200, "{}"));
  // The typed address could not be used at all, so success proves that the preset's own address
  // was taken.
  const ProbeReport r = probe_provider("kimi", "garbage without scheme", "k", "", presets.options());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.baseUrl, presets.base);
  EXPECT_EQ(r.model, "kimi-k2-turbo-preview");
  EXPECT_EQ(ep.requests().at(0).path, "/anthropic/v1/messages");
  // With the shipped table the preset's own https endpoint is reported (the key check stops it
  // before anything is sent).
  const ProbeReport shipped = probe_provider("kimi", "garbage", " ", "");
  // Run without the loopback table. The blank key ends the probe early, yet the report already
  // holds the preset's address.
  EXPECT_EQ(shipped.baseUrl, find_preset("kimi")->baseUrl);
  EXPECT_EQ(shipped.error, "还没填 Key");
}

TEST(Probe, InputChecksStopBeforeSending) {
  HttpFixture ep;
  struct Row {
    const char* provider;
    std::string base;
    const char* key;
    const char* model;
    std::optional<std::string> error;
    std::optional<std::string> hint;
  };
  const std::vector<Row> rows = {
      {"custom", "", "k", "m", "还没填地址", "选一家厂商，或者在上面填上你的服务地址"},
      {"nope", " \u3000", "k", "m", "还没填地址", "选一家厂商，或者在上面填上你的服务地址"},
      {"custom", " ftp://x ", "k", "m", "地址要以 http:// 或 https:// 开头，现在是「ftp://x」", std::nullopt},
      {"Kimi", "HTTPS://x", "k", "m", "地址要以 http:// 或 https:// 开头，现在是「HTTPS://x」", std::nullopt},
      {"custom", ep.base_url(), " \u3000 ", "m", "还没填 Key", "去上面那个链接申请一个，粘进来"},
      {"custom", ep.base_url(), "k", "  ", "还没填模型名", "选一家厂商会自动带上默认模型名"},
  };
  for (const Row& row : rows) {
    // No model is sent when a check fails, so tried stays empty; the address is reported in its
    // trimmed form.
    const ProbeReport r = probe_provider(row.provider, row.base, row.key, row.model);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(r.hint, row.hint);
    EXPECT_TRUE(r.tried.empty());
    EXPECT_EQ(r.baseUrl, std::string(trim_ws(row.base)));
  }
  EXPECT_EQ(ep.request_count(), 0u);
}

TEST(Probe, EveryStatusRowGivesItsTexts) {
  const std::string balance_hint =
      "这不是 Key 抄错了，是账号里没钱了 —— 别再去重新复制 Key。去火山控制台左侧「财务」→「充值」，先充 10 块就能用很久。"
      "充完直接再点一次「跑起来」，不用换 Key、也不用重装";
  const std::string server_hint = "多半不是你的问题，过一会儿再试。一直这样的话，也可能是模型名这家没有";
  const std::string missing_hint_prefix = "去厂商控制台看看现在叫什么名字，填到上面的「模型名」里。厂商原话：";
  struct Row {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::optional<std::string> error;
    std::optional<std::string> hint;
  };
  // The order of the checks shows in the rows with two possible readings. Balance words win with
  // 401 and 403 but not with 402. 429 stays a rate limit even when the body says model_not_found.
  // A missing-model phrase wins over 500, and without one a 5xx is the provider's fault.
  const std::vector<Row> rows = {
      {"ok_not_json", 200, "plain text", true, std::nullopt, std::nullopt},
      {"ok_201_html", 201, kHtml, true, std::nullopt, std::nullopt},
      {"balance_401", 401, "Account Overdue", false, "账号余额不足（HTTP 401）", balance_hint},
      {"balance_403", 403, "余额不足", false, "账号余额不足（HTTP 403）", balance_hint},
      {"key_401", 401, "nope", false, "Key 不对或没有权限（HTTP 401）", kKeyHint},
      {"key_403", 403, "", false, "Key 不对或没有权限（HTTP 403）", kKeyHint},
      {"rate_429", 429, "model_not_found", false, "被限流了（HTTP 429）",
       "地址和 Key 大概是对的，就是请求太频繁。等十几秒再点一次"},
      {"missing_400", 400, "Invalid Model name", false, "这家没有「m」这个模型", missing_hint_prefix + "Invalid Model name"},
      {"missing_500", 500, "无可用渠道", false, "这家没有「m」这个模型", missing_hint_prefix + "无可用渠道"},
      {"server_500_empty", 500, "", false, "厂商那边出错了（HTTP 500）：（无响应体）", server_hint},
      {"server_502_html", 502, kHtml, false,
       "厂商那边出错了（HTTP 502）：<!DOCTYPE html> <html><body>  <h1>502 Bad Gateway</h1> </body></html>", server_hint},
      {"server_503_long", 503, std::string(200, 'z'), false, "厂商那边出错了（HTTP 503）：" + std::string(160, 'z'),
       server_hint},
      {"balance_402_generic", 402, "insufficient balance", false, "返回 HTTP 402：insufficient balance", std::nullopt},
      {"other_418", 418, "", false, "返回 HTTP 418：（无响应体）", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpFixture ep;
    ep.enqueue(ScriptedResponse::text(row.status, row.body));
    // The custom provider has no models of its own, so the typed one is the only candidate and a
    // single answer is enough.
    const ProbeReport r = probe_provider("custom", ep.base_url(), "k", "m");
    EXPECT_EQ(r.ok, row.ok);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(r.hint, row.hint);
    EXPECT_EQ(r.tried, std::vector<std::string>{"m"});
    // A latency exists exactly when the probe succeeded.
    EXPECT_EQ(r.latencyMs.has_value(), row.ok);
    EXPECT_EQ(r.model, "m");
    // Each report must be able to become text, whatever the body quoted in it.
    EXPECT_NO_THROW((void)r.to_json().dump());
  }
}

TEST(Probe, AStoppingAnswerEndsThePresetListAtOnce) {
  HttpFixture ep;
  LoopbackPresets presets(ep.base_url());
  // Another model name would not help against a rate limit, so the probe stops. A single answer is
  // queued, and the count below shows that no second request was made.
  ep.enqueue(ScriptedResponse::text(429, ""));
  const ProbeReport r = probe_provider("deepseek", "", "k", "", presets.options());
  EXPECT_EQ(r.error, "被限流了（HTTP 429）");
  EXPECT_EQ(r.tried, std::vector<std::string>{"deepseek-chat"});
  // Nothing was typed and nothing worked, so there is no model to report; the one that was tried
  // appears only in tried.
  EXPECT_EQ(r.model, "");
  EXPECT_EQ(ep.request_count(), 1u);
}

TEST(Probe, SendFailuresNameTheBaseUrl) {
  const std::string refused = refused_url();
  const ProbeReport r = probe_provider("custom", refused, "k", "m");
  // The address is part of the sentence, so the user sees which one was used.
  EXPECT_EQ(r.error, "连不上这个地址：" + refused);
  EXPECT_EQ(r.hint, kNetworkHint);
  // The model counts as tried once its request was attempted, even though no connection came
  // about. The input checks above leave the list empty instead.
  EXPECT_EQ(r.tried, std::vector<std::string>{"m"});

  HttpFixture ep;
  const ProbeReport broken = probe_provider("custom", ep.base_url(), "sk-a\nb", "m");
  ASSERT_TRUE(broken.error.has_value());
  // The client's message stands between the fixed beginning and the address at the end, so only
  // these two are compared.
  EXPECT_TRUE(broken.error->starts_with("请求失败：")) << *broken.error;
  EXPECT_TRUE(broken.error->ends_with("：" + ep.base_url())) << *broken.error;
  EXPECT_EQ(broken.hint, kNetworkHint);
  EXPECT_EQ(ep.request_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// One real stall per check, all at once so the suite waits for one limit only.

TEST(OneShotLimits, EachCheckEndsAtItsOwnTimeOut) {
  // Replaces the normal limits of all four checks. The messages below still say 15, 10 and 20
  // seconds, because those numbers are fixed in the texts and do not follow the option.
  constexpr int64_t kLimitMs = 400;
  // A server for each check, so the request counts at the end can be told apart.
  HttpFixture conn_ep, list_ep, ping_ep, probe_ep;
  // The fallback answers every request that has no scripted answer, so a repeated attempt would
  // stall as well and be counted.
  for (HttpFixture* ep : {&conn_ep, &list_ep, &ping_ep, &probe_ep}) ep->set_fallback(stalled_head());

  // The async policy makes each check start on a thread of its own now; a deferred one would run
  // only at get, and the waits would add up. The futures are declared after the servers they use,
  // so they are destroyed first and wait for their threads.
  auto conn = std::async(std::launch::async, [&] {
    return test_connection(settings_for(conn_ep.base_url()), ConnectionTestOptions{kLimitMs});
  });
  auto list = std::async(std::launch::async, [&] {
    return list_models(list_ep.base_url(), "k", "", ModelListOptions{kLimitMs});
  });
  auto ping = std::async(std::launch::async, [&] {
    return ping_gateway(ping_ep.base_url(), PingOptions{kLimitMs});
  });
  auto probe = std::async(std::launch::async, [&] {
    return probe_provider("custom", probe_ep.base_url(), "k", "m", ProbeOptions{.total_timeout_ms = kLimitMs});
  });

  const ConnectionTestResult c = conn.get();
  EXPECT_EQ(c.error, "连接超时（15 秒无响应）：请检查网关地址是否正确、网络是否可用");
  EXPECT_FALSE(c.latencyMs.has_value());
  // A future gives its value once, so the result is used directly here and stored where more than
  // one field is checked.
  EXPECT_EQ(list.get().error, "拉模型清单超时（10 秒）");
  const GatewayPingResult p = ping.get();
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.msg, "连接超时：检查网络或端点地址");
  const ProbeReport r = probe.get();
  // A time-out after connecting has its own sentence, apart from the refused connection, but keeps
  // the address at the end and the same hint.
  EXPECT_EQ(r.error, "连接超时（20 秒无响应）：" + probe_ep.base_url());
  EXPECT_EQ(r.hint, kNetworkHint);
  EXPECT_EQ(r.tried, std::vector<std::string>{"m"});
  // One request each: no check tries again after its time-out.
  for (HttpFixture* ep : {&conn_ep, &list_ep, &ping_ep, &probe_ep}) EXPECT_EQ(ep->request_count(), 1u);
}

}  // namespace
}  // namespace velmo::providers
