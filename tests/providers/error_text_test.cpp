/*
 * Pins the texts a user reads after a failed model call. With an HTTP answer, classify_model_error
 * picks a sentence from status and body and adds the body as a quote in the form error_body_text
 * gives. The word tests is_balance_error and is_model_missing_error look only at the body. When no
 * answer came, describe_request_error works from the flags of the request error instead.
 */
#include "providers/error_text.h"

#include <gtest/gtest.h>

namespace velmo::providers {
namespace {

// Starts with the line break that parts the quote from the sentence, so it can be appended
// directly.
const std::string kQuoteEmpty = "\n（网关原话：（无响应体））";

TEST(ModelErrorTexts, ClassifyTable) {
  struct Row {
    uint16_t status;
    std::string body;
    std::string prefix;  // the text up to the quote
  };
  // Words in the body outrank the status: 401 with "arrears" is about money, 401 with "no" about
  // the key. The same holds for 404, 400 and 503 with a missing-model phrase. A status without a
  // sentence of its own, such as 402 or 600, gets the generic one.
  const Row rows[] = {
      {401, "Your account is in arrears", "账号余额不足（HTTP 401）："},
      {429, "INSUFFICIENT BALANCE", "账号余额不足（HTTP 429）："},
      {402, "请充值后使用", "账号余额不足（HTTP 402）："},
      {404, "{\"error\":{\"code\":\"model_not_found\"}}", "这个模型名在当前服务上不存在（HTTP 404）："},
      {400, "Model Not Found", "这个模型名在当前服务上不存在（HTTP 400）："},
      {503, "无可用渠道", "这个模型名在当前服务上不存在（HTTP 503）："},
      {400, "bad", "请求参数被模型接口拒绝了（HTTP 400）："},
      {422, "bad", "请求参数被模型接口拒绝了（HTTP 422）："},
      {401, "no", "模型接口拒绝了这次请求（HTTP 401）："},
      {403, "no", "模型接口拒绝了这次请求（HTTP 403）："},
      {404, "nope", "模型接口地址不对（HTTP 404）：请确认 Base URL 形如 https://api.example.com（不要带 /v1）。"},
      {413, "big", "这次请求太大了（HTTP 413）："},
      {429, "slow down", "被限流了（HTTP 429）："},
      {500, "x", "模型服务那边出错了（HTTP 500）："},
      {503, "x", "模型服务那边出错了（HTTP 503）："},
      {529, "overloaded", "模型服务那边出错了（HTTP 529）："},
      {402, "pay", "模型接口返回 HTTP 402。"},
      {600, "x", "模型接口返回 HTTP 600。"},
  };
  for (const auto& r : rows) {
    const std::string text = classify_model_error(r.status, r.body);
    EXPECT_TRUE(text.starts_with(r.prefix)) << r.status << " " << r.body << " -> " << text;
    // Holds only because these bodies are short, valid and on one line; a longer one would be
    // quoted in altered form.
    EXPECT_TRUE(text.ends_with("\n（网关原话：" + r.body + "）")) << text;
  }
  // The refused-key texts whole, with the status in both places it shows.
  const std::string refused = "：Key 不对或没有权限。确认 Key 是整段复制过来的（前后没空格、没把引号一起复制进去）。";
  EXPECT_EQ(classify_model_error(401, "no"), "模型接口拒绝了这次请求（HTTP 401）" + refused + "\n（网关原话：no）");
  EXPECT_EQ(classify_model_error(403, ""), "模型接口拒绝了这次请求（HTTP 403）" + refused + kQuoteEmpty);
  EXPECT_EQ(classify_model_error(418, ""), "模型接口返回 HTTP 418。" + kQuoteEmpty);
  EXPECT_EQ(classify_model_error(429, ""),
            "被限流了（HTTP 429）：地址和 Key 大概是对的，就是请求太频繁。等十几秒再发一次。" + kQuoteEmpty);
}

TEST(ModelErrorTexts, BodyQuoteIsShortAndOnOneLine) {
  EXPECT_EQ(error_body_text(""), "（无响应体）");
  // Each line-break character becomes one space, so \r\n leaves two.
  EXPECT_EQ(error_body_text("a\r\nb\nc"), "a  b c");
  std::string s;
  // The limit counts characters: 200 of these three-byte characters make 600 bytes. A limit of 200
  // bytes would end inside the 67th character.
  for (int i = 0; i < 300; ++i) s += "错";
  const std::string cut = error_body_text(s);
  EXPECT_EQ(cut.size(), 200u * 3);
  EXPECT_EQ(error_body_text(std::string(300, 'a')), std::string(200, 'a'));
  EXPECT_EQ(error_body_text("  x "), "  x ");  // nothing trimmed
  // An invalid byte is replaced by U+FFFD, three bytes long, so the quote stays valid UTF-8.
  EXPECT_EQ(error_body_text("a\xff"), "a\xEF\xBF\xBD");
}

TEST(ModelErrorTexts, WordTests) {
  EXPECT_TRUE(is_balance_error("You EXCEEDED YOUR CURRENT QUOTA"));
  EXPECT_TRUE(is_balance_error("AccountOverdue"));
  EXPECT_TRUE(is_balance_error("账户余额为 0"));
  EXPECT_FALSE(is_balance_error("rate limited"));
  EXPECT_TRUE(is_model_missing_error("The model `x` does not exist"));
  EXPECT_TRUE(is_model_missing_error("Invalid Model"));
  // The word "model" alone is not enough; the phrase has to say that it is missing or invalid.
  EXPECT_FALSE(is_model_missing_error("model is busy"));
}

TEST(ModelErrorTexts, RequestErrorsInOrderConnectionTimeoutOther) {
  EXPECT_EQ(describe_request_error({.message = "refused", .connect = true}), "连不上模型接口：请检查 Base URL、网络和防火墙");
  // A connect time-out is both: it gets the connection text.
  EXPECT_EQ(describe_request_error({.message = "t", .connect = true, .timeout = true, .limit = http::Limit::connect,
                                    .limit_ms = 15000}),
            "连不上模型接口：请检查 Base URL、网络和防火墙");
  EXPECT_EQ(describe_request_error({.message = "t", .timeout = true, .limit = http::Limit::head, .limit_ms = 180000}),
            "模型接口 180 秒没有任何响应，已中断");
  // Without a limit in the error the text says 90 seconds; the case above derives its 180 from
  // 180000 ms.
  EXPECT_EQ(describe_request_error({.message = "t", .timeout = true}), "模型接口 90 秒没有任何响应，已中断");
  // With neither connect nor timeout set, the client's own message is passed on.
  EXPECT_EQ(describe_request_error({.message = "builder error: bad header", .build = true}),
            "请求失败：builder error: bad header");
}

}  // namespace
}  // namespace velmo::providers
