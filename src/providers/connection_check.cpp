/*
 * Sends one tiny chat request to the endpoint in the settings and turns whatever comes back into a
 * result. The wire form read from the settings decides URL, headers and body together, so the
 * three always match. A request that got no answer is worded here from the error's flags. An
 * answer that is not ok goes to judge_status, which looks at the status and, for some of them, at
 * the body.
 */
#include "providers/connection_check.h"

#include <chrono>

#include <fmt/format.h>

#include "core/config.h"
#include "http/client.h"
#include "providers/endpoints.h"
#include "providers/error_text.h"
#include "providers/probe.h"

namespace velmo::providers {

namespace {

using Clock = std::chrono::steady_clock;

std::string judge_status(int status, std::string_view body, bool openai) {
  if (status == 401 || status == 403) {
    // The body is searched before the key is blamed: a 403 containing "insufficient balance" gives
    // the top-up text, a 403 without any balance word gives the key text.
    if (is_balance_error(body))
      return fmt::format(
          "账号余额不足（HTTP {}）：这不是 Key 抄错了，是账号里没钱了 —— 别再去重新复制 Key。充值后再点一次「测试连接」。", status);
    return fmt::format("认证失败（HTTP {}）：API Key 无效或没有权限。如使用中转网关，请确认 Key 与网关匹配", status);
  }
  if (status == 404)
    return fmt::format(
        "接口不存在（HTTP 404）：该地址未提供 {}。请确认 Base URL 形如 {}（不要带 /v1）；协议选错了（「接口协议」那两项）也会是这个结果",
        openai ? "/v1/chat/completions" : "/v1/messages", kExampleBaseUrl);
  if (status == 429) return "请求被限流（HTTP 429）：网关可达，稍后再试或检查额度";
  if (status >= 500 && status <= 599) return fmt::format("网关内部错误（HTTP {}）：{}", status, vendor_excerpt(body));
  return fmt::format("网关返回 HTTP {}：{}", status, vendor_excerpt(body));
}

}  // namespace

OrderedJson ConnectionTestResult::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["ok"] = ok;
  o["latencyMs"] = latencyMs ? OrderedJson(*latencyMs) : OrderedJson(nullptr);
  o["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  return o;
}

ConnectionTestResult test_connection(const Settings& settings, const ConnectionTestOptions& options) {
  const bool openai = normalize_api_format(settings.api_format) == "openai";
  const std::string url = openai ? chat_completions_url(settings.base_url) : messages_url(settings.base_url);

  http::Client client;
  http::Limits limits;
  limits.total_ms = options.total_timeout_ms;

  Json body = Json::object();
  body["model"] = settings.model;
  // The Messages form requires max_tokens; 8 keeps the reply to "ping" short.
  if (!openai) body["max_tokens"] = 8;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", "ping"}}});
  http::Request request = http::Request::post(url);
  apply_model_headers(request, settings.api_key, openai);
  request.json(body);

  const auto started = Clock::now();
  auto answer = client.send(request, limits);
  if (!answer) {
    const http::Error& e = answer.error();
    // Time-out is tested first, so an error with both flags set reads as a time-out;
    // describe_request_error tests them the other way round.
    if (e.timeout) return {false, std::nullopt, "连接超时（15 秒无响应）：请检查网关地址是否正确、网络是否可用"};
    if (e.connect) return {false, std::nullopt, "无法连接到网关：请检查 Base URL 拼写、端口或本地网络/防火墙"};
    return {false, std::nullopt, fmt::format("请求失败：{}", e.message)};
  }
  const auto elapsed = Clock::now() - started;
  // A body that could not be read whole counts as empty.
  const std::string_view text = answer->body_error ? std::string_view() : std::string_view(answer->body);
  if (answer->ok()) {
    // A negative span would wrap to a huge number in the unsigned cast, so it becomes 0. Part
    // milliseconds are dropped: 1.9 ms gives 1.
    const uint64_t ms = elapsed.count() < 0
                            ? 0
                            : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return {true, ms, std::nullopt};
  }
  return {false, std::nullopt, judge_status(answer->status, text, openai)};
}

}  // namespace velmo::providers
