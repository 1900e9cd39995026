/*
 * Settles the address, key and candidate models from the arguments and the preset, then posts a
 * tiny message to the same URL for one candidate after another. `classify` turns each HTTP answer
 * into a `Verdict`, whose `then` field steers the loop: return the success, give up, or try the
 * next model. One `ProbeReport` is filled along the way, and input errors return before anything
 * is sent, which leaves its `tried` list empty.
 */
#include "providers/probe.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/text.h"
#include "http/client.h"
#include "providers/endpoints.h"
#include "providers/error_text.h"
#include "providers/presets.h"

namespace velmo::providers {

namespace {

using Clock = std::chrono::steady_clock;

// The secret-key prefix of OpenAI-style keys and the prefix of Volcengine Ark keys.
constexpr std::string_view kOpenAiKeyPrefix = "sk-";
constexpr std::string_view kArkKeyPrefix = "ark-";

constexpr std::string_view kNetworkHint = "检查网络能不能打开这个地址；公司网络/代理可能会挡";

std::string key_hint() {
  return fmt::format(
      "① 确认 Key 整段复制过来了，前后没多空格、也**没把引号一起复制进去**（粘进来的是 {0}… 或 {1}…，不是 \"{0}…\"）；"
      "② 如果这是火山的 Key，确认它开通的是「按量付费」，只有 Coding Plan 的 Key 在这里用不了；③ 刚充过钱还是这个错，等一分钟再点一次",
      kOpenAiKeyPrefix, kArkKeyPrefix);
}

// Fractions are cut off, so 1.9 ms counts as 1.
uint64_t elapsed_ms(Clock::time_point since) {
  const auto d = Clock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What one candidate's answer means.
struct Verdict {
  // Each verdict other than `success` must carry an `error`, because `probe_provider` dereferences
  // it without a test; the hint may be absent.
  enum class Then { success, next, stop } then = Then::stop;
  std::optional<std::string> error;
  std::optional<std::string> hint;
};

// The only source of `next`. Its texts reach the user only when the last candidate is missing too.
Verdict model_missing(std::string_view candidate, std::string_view body) {
  return {Verdict::Then::next, fmt::format("这家没有「{}」这个模型", candidate),
          fmt::format("去厂商控制台看看现在叫什么名字，填到上面的「模型名」里。{}",
                      fmt::format("厂商原话：{}", vendor_excerpt(body)))};
}

// The order of the tests decides. A 404 or 429 is judged by status alone, while the body test for
// a missing model comes before the 5xx range: a 500 whose body reports a missing model moves on to
// the next candidate, any other 500 stops.
Verdict classify(int status, std::string_view body, std::string_view candidate) {
  using Then = Verdict::Then;
  if (status >= 200 && status <= 299) return {Then::success, std::nullopt, std::nullopt};
  if (status == 401 || status == 403) {
    // Tested before the key verdict, since an empty account can be answered with the same status
    // and would otherwise send the user off to copy the key again.
    if (is_balance_error(body))
      return {Then::stop, fmt::format("账号余额不足（HTTP {}）", status),
              "这不是 Key 抄错了，是账号里没钱了 —— 别再去重新复制 Key。去火山控制台左侧「财务」→「充值」，先充 10 块就能用很久。"
              "充完直接再点一次「跑起来」，不用换 Key、也不用重装"};
    return {Then::stop, fmt::format("Key 不对或没有权限（HTTP {}）", status), key_hint()};
  }
  if (status == 404) return model_missing(candidate, body);
  if (status == 429)
    return {Then::stop, "被限流了（HTTP 429）", "地址和 Key 大概是对的，就是请求太频繁。等十几秒再点一次"};
  if (is_model_missing_error(body)) return model_missing(candidate, body);
  if (status >= 500 && status <= 599)
    return {Then::stop, fmt::format("厂商那边出错了（HTTP {}）：{}", status, vendor_excerpt(body)),
            "多半不是你的问题，过一会儿再试。一直这样的话，也可能是模型名这家没有"};
  // What is left, such as a 302 or a 400 not recognised as a missing model, gets the status and
  // the vendor's words but no hint.
  return {Then::stop, fmt::format("返回 HTTP {}：{}", status, vendor_excerpt(body)), std::nullopt};
}

Verdict send_failure(const http::Error& e, std::string_view base_url) {
  std::string what;
  // Timeout is asked first, so an error flagged both ways, as when connecting took too long, is
  // reported as a timeout.
  if (e.timeout) {
    what = "连接超时（20 秒无响应）";
  } else if (e.connect) {
    what = "连不上这个地址";
  } else {
    what = fmt::format("请求失败：{}", e.message);
  }
  return {Verdict::Then::stop, fmt::format("{}：{}", what, base_url), std::string(kNetworkHint)};
}

}  // namespace

std::string vendor_excerpt(std::string_view body) {
  // Decoded before the cut, so that the limit counts characters of valid text, not raw bytes.
  const std::string decoded = is_valid_utf8(body) ? std::string(body) : decode_utf8_lossy(body);
  std::string out(cut_chars(decoded, kVendorExcerptChars));
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  // Only an empty body gets here as empty; one made of line breaks alone has become spaces and is
  // returned as such.
  if (out.empty()) return "（无响应体）";
  return out;
}

OrderedJson ProbeReport::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["ok"] = ok;
  o["model"] = model;
  o["baseUrl"] = baseUrl;
  // Both arms are wrapped because a number and null share no type. The key stays present with null
  // when there is no value.
  o["latencyMs"] = latencyMs ? OrderedJson(*latencyMs) : OrderedJson(nullptr);
  o["tried"] = tried;
  o["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  o["hint"] = hint ? OrderedJson(*hint) : OrderedJson(nullptr);
  return o;
}

ProbeReport probe_provider(std::string_view provider_id, std::string_view base_url, std::string_view api_key,
                           std::string_view model, const ProbeOptions& options) {
  ProbeReport report;
  const std::string_view model_arg = trim_ws(model);
  report.model = std::string(model_arg);
  // Hands back a copy of the report as filled so far: `tried` keeps the candidates already sent,
  // and `model` stays the trimmed argument, since only a success replaces it.
  auto fail = [&](std::string error, std::optional<std::string> hint) {
    report.ok = false;
    report.latencyMs.reset();
    report.error = std::move(error);
    report.hint = std::move(hint);
    return report;
  };

  // 1. The preset's endpoint wins over a typed one.
  const std::optional<ProviderPreset> preset = find_preset(options.presets, provider_id);
  // A preset with an empty address, as "custom" may have, falls back to the typed one.
  report.baseUrl = preset && !preset->baseUrl.empty() ? std::string(preset->baseUrl) : std::string(trim_ws(base_url));

  // 2-4. Input checks.
  if (report.baseUrl.empty()) return fail("还没填地址", "选一家厂商，或者在上面填上你的服务地址");
  if (!report.baseUrl.starts_with("http://") && !report.baseUrl.starts_with("https://"))
    return fail(fmt::format("地址要以 http:// 或 https:// 开头，现在是「{}」", report.baseUrl), std::nullopt);
  const std::string key(trim_ws(api_key));
  if (key.empty()) return fail("还没填 Key", "去上面那个链接申请一个，粘进来");

  // 5. One client for the whole probe.
  const std::string url = messages_url(report.baseUrl);
  http::Client client;
  http::Limits limits;
  limits.total_ms = options.total_timeout_ms;

  // 6. Candidates: the typed model first, then the preset's, without repeats.
  std::vector<std::string> candidates;
  // Typed "b" with preset models "a", "b" gives the order "b", "a". Without a known preset the
  // typed model is the only candidate.
  if (!model_arg.empty()) candidates.emplace_back(model_arg);
  if (preset) {
    for (std::string_view m : preset->models)
      if (std::find(candidates.begin(), candidates.end(), m) == candidates.end()) candidates.emplace_back(m);
  }
  if (candidates.empty()) return fail("还没填模型名", "选一家厂商会自动带上默认模型名");

  // 7-8. One candidate after another; only a missing model goes on.
  Verdict last;
  for (const std::string& candidate : candidates) {
    report.tried.push_back(candidate);
    // Restarted for each candidate, so the latency covers the request that succeeded and not the
    // failed ones before it.
    const auto started = Clock::now();
    http::Request request = http::Request::post(url);
    apply_model_headers(request, key, /*chat_completions=*/false);
    Json body = Json::object();
    body["model"] = candidate;
    body["max_tokens"] = 8;
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", "ping"}}});
    request.json(body);

    auto answer = client.send(request, limits);
    // A failed send ends the probe, because the remaining candidates would go to the same address.
    if (!answer) {
      Verdict v = send_failure(answer.error(), report.baseUrl);
      return fail(std::move(*v.error), std::move(v.hint));
    }
    // A body that broke off is treated as empty and the status decides: a 200 still succeeds, and
    // a 404 shows "（无响应体）" as the vendor's words.
    const std::string_view text = answer->body_error ? std::string_view() : std::string_view(answer->body);
    Verdict v = classify(answer->status, text, candidate);
    if (v.then == Verdict::Then::success) {
      report.ok = true;
      report.model = candidate;
      report.latencyMs = elapsed_ms(started);
      report.error.reset();
      report.hint.reset();
      return report;
    }
    if (v.then == Verdict::Then::stop) return fail(std::move(*v.error), std::move(v.hint));
    last = std::move(v);
  }
  // Reached only when every candidate was missing. The list is not empty, so `last` holds the
  // verdict of the final one.
  return fail(std::move(*last.error), std::move(last.hint));
}

}  // namespace velmo::providers
