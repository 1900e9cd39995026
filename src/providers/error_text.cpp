/*
 * Turns failed model requests into the text the user reads. describe_request_error covers requests
 * without an answer, and classify_model_error covers answers with a failing status. The latter
 * searches the body for known words before it looks at the status, and ends its text with a
 * shortened quote of that body. The word tests are also callable on their own and share one search
 * over two fixed lists.
 */
#include "providers/error_text.h"

#include <fmt/format.h>

#include <array>

#include "core/text.h"

namespace velmo::providers {

namespace {

// Entries must be lower case, because contains_any lowers the body but not the words. The array
// size is part of the type, so adding a word means raising the count too.
constexpr std::array<std::string_view, 16> kBalanceWords = {
    "insufficient balance", "insufficient_balance", "insufficient_user_quota", "balance not enough",
    "accountoverdue",       "account overdue",      "arrears",                 "quota exhausted",
    "exceeded your current quota", "billing",       "欠费",                    "余额不足",
    "账户余额",             "额度不足",             "额度已用完",              "请充值",
};

constexpr std::array<std::string_view, 9> kModelMissingWords = {
    "model_not_found", "model not found", "no available channel", "does not exist", "invalid model",
    "unknown model",   "model_not_exist", "无可用渠道",           "模型不存在",
};

template <size_t N>
bool contains_any(std::string_view body, const std::array<std::string_view, N>& words) {
  // Just ASCII letters are lowered, so the Chinese entries match byte for byte. The search finds
  // substrings, so a short entry also hits inside longer words.
  const std::string lowered = to_lower_ascii(body);
  for (std::string_view w : words)
    if (lowered.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string describe_request_error(const http::Error& error) {
  if (error.connect) return "连不上模型接口：请检查 Base URL、网络和防火墙";
  if (error.timeout) {
    // Rounds up, so that a limit below one second does not read as 0: 500 ms gives 1, 1500 ms
    // gives 2.
    const int64_t seconds = error.limit_ms > 0 ? (error.limit_ms + 999) / 1000 : 90;
    return fmt::format("模型接口 {} 秒没有任何响应，已中断", seconds);
  }
  return fmt::format("请求失败：{}", error.message);
}

bool is_balance_error(std::string_view body) { return contains_any(body, kBalanceWords); }

bool is_model_missing_error(std::string_view body) { return contains_any(body, kModelMissingWords); }

std::string error_body_text(std::string_view body) {
  // Decoding comes before cutting, so the limit counts characters of valid text and invalid bytes
  // do not reach the message.
  const std::string decoded = is_valid_utf8(body) ? std::string(body) : decode_utf8_lossy(body);
  std::string out(cut_chars(decoded, kErrorBodyQuoteChars));
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  if (out.empty()) return "（无响应体）";
  return out;
}

std::string classify_model_error(uint16_t status, std::string_view body) {
  const std::string quote = fmt::format("\n（网关原话：{}）", error_body_text(body));
  // Must stay ahead of the status tests: a 429 with "insufficient_user_quota" is a balance
  // problem, and the rate-limit text would tell the user to wait in vain.
  if (is_balance_error(body))
    return fmt::format("账号余额不足（HTTP {}）：这不是 Key 抄错了，是账号里没钱了 —— 别再去重新复制 Key。充值后再发一次就行。{}",
                       status, quote);
  if (is_model_missing_error(body))
    return fmt::format("这个模型名在当前服务上不存在（HTTP {}）：去「设置」里换一个模型，或者确认填的模型名跟服务商提供的一致。{}",
                       status, quote);
  if (status == 400 || status == 422)
    return fmt::format("请求参数被模型接口拒绝了（HTTP {}）：常见原因是模型名不对、上下文太长、或者工具定义不被这家服务支持。先换个模型或把任务拆小试试。{}",
                       status, quote);
  if (status == 401 || status == 403)
    return fmt::format("模型接口拒绝了这次请求（HTTP {}）：Key 不对或没有权限。确认 Key 是整段复制过来的（前后没空格、没把引号一起复制进去）。{}",
                       status, quote);
  if (status == 404)
    return fmt::format("模型接口地址不对（HTTP 404）：请确认 Base URL 形如 {}（不要带 /v1）。{}", kExampleBaseUrl, quote);
  if (status == 413)
    return fmt::format("这次请求太大了（HTTP 413）：上下文或图片超过了服务上限。清一下历史、少贴几张图，或者换个窗口更大的模型。{}", quote);
  if (status == 429)
    return fmt::format("被限流了（HTTP 429）：地址和 Key 大概是对的，就是请求太频繁。等十几秒再发一次。{}", quote);
  if (status >= 500 && status <= 599)
    return fmt::format("模型服务那边出错了（HTTP {}）：不是你的操作问题，等一会儿再发一次。{}", status, quote);
  return fmt::format("模型接口返回 HTTP {}。{}", status, quote);
}

}  // namespace velmo::providers
