/*
 * Turns base URLs, keys and format words into request URLs, headers and client settings, and
 * compares each result exactly. The two URL tables feed raw input to messages_url and
 * chat_completions_url, so trimming, slash removal and the choice of suffix are tested in one
 * pass. The header test builds requests without sending them. The last test goes through
 * make_provider_client, where the format word picks the URL form and the context window gets its
 * value.
 */
#include "providers/endpoints.h"

#include <gtest/gtest.h>

#include "providers/provider_client.h"

namespace velmo::providers {
namespace {

TEST(ModelEndpoints, MessagesUrlTable) {
  // Outer whitespace and trailing slashes go first, then the ending decides: /v1/messages stays,
  // /v1 gains /messages, and the rest gain /v1/messages. The slash is part of the match, so "v1"
  // alone becomes "v1/v1/messages".
  const std::pair<std::string, std::string> rows[] = {
      {"https://api.example.com", "https://api.example.com/v1/messages"},
      {"https://h/anthropic", "https://h/anthropic/v1/messages"},
      {"https://h/anthropic/", "https://h/anthropic/v1/messages"},
      {"https://h/anthropic//", "https://h/anthropic/v1/messages"},
      {"https://h/v1", "https://h/v1/messages"},
      {"https://h/v1/", "https://h/v1/messages"},
      {"https://h/v1/messages/", "https://h/v1/messages"},
      {"https://h/v1/messages", "https://h/v1/messages"},
      {" \t\nhttps://h/api/anthropic \r\n", "https://h/api/anthropic/v1/messages"},
      {"\u3000https://h\u3000", "https://h/v1/messages"},
      {"https://h/V1", "https://h/V1/v1/messages"},  // byte comparison: V1 is not v1
      {"", "/v1/messages"},
      {"  \t ", "/v1/messages"},
      {"/v1", "/v1/messages"},
      {"v1", "v1/v1/messages"},
      {"/v1/messages", "/v1/messages"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(messages_url(in), want) << '"' << in << '"';
}

TEST(ModelEndpoints, ChatCompletionsUrlTable) {
  const std::pair<std::string, std::string> rows[] = {
      {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
      {"https://h/v1", "https://h/v1/chat/completions"},
      {"https://h/v1/", "https://h/v1/chat/completions"},
      {"https://h/v1/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/api/v3/chat/completions/", "https://h/api/v3/chat/completions"},
      {"https://h/api/v3", "https://h/api/v3/v1/chat/completions"},
      {"https://h/V1", "https://h/V1/v1/chat/completions"},
      {" https://h/compatible-mode/v1 ", "https://h/compatible-mode/v1/chat/completions"},
      {"", "/v1/chat/completions"},
      {"\n", "/v1/chat/completions"},
      {"/chat/completions", "/chat/completions"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(chat_completions_url(in), want) << '"' << in << '"';
}

TEST(ModelEndpoints, HeaderSetPerForm) {
  http::Request anthropic = http::Request::post("http://x/v1/messages");
  apply_model_headers(anthropic, " key-1 ", false);
  const http::Headers want_a = {{"x-api-key", " key-1 "}, {"authorization", "Bearer  key-1 "}, {"anthropic-version", "2023-06-01"}};
  EXPECT_EQ(anthropic.headers(), want_a);  // key used as stored, in table order

  http::Request openai = http::Request::post("http://x/v1/chat/completions");
  apply_model_headers(openai, "k", true);
  const http::Headers want_o = {{"authorization", "Bearer k"}};
  EXPECT_EQ(openai.headers(), want_o);

  // A line break cannot stand in a header value. Applying such a key does not fail by itself; the
  // request keeps the problem as a build error. Non-ASCII bytes, as in the next request, are
  // accepted.
  http::Request bad = http::Request::post("http://x");
  apply_model_headers(bad, "sk-1\nsk-2", false);
  EXPECT_TRUE(bad.build_error().has_value());
  http::Request wide = http::Request::post("http://x");
  apply_model_headers(wide, "密钥é", false);
  EXPECT_FALSE(wide.build_error().has_value());
}

TEST(ProviderClientSetup, ApiFormatPicksTheForm) {
  // The word is trimmed, ideographic space included, and compared without case. A space inside is
  // not removed, so "open ai" gets the messages form.
  const std::tuple<std::string, bool, std::string> rows[] = {
      {"openai", true, "https://h/v1/chat/completions"},
      {" OpenAI\u3000", true, "https://h/v1/chat/completions"},
      {"anthropic", false, "https://h/v1/messages"},
      {"", false, "https://h/v1/messages"},
      {"open ai", false, "https://h/v1/messages"},
  };
  for (const auto& [format, chat, url] : rows) {
    auto p = make_provider_client("https://h/", format, "k", "m", "/w", std::nullopt, "default");
    EXPECT_EQ(p.chat_completions, chat) << format;
    EXPECT_EQ(p.endpoint_url, url) << format;
    // No window was passed, so the default applies; the 200000 passed below replaces it.
    EXPECT_EQ(p.context_window, 128000u);
  }
  EXPECT_EQ(make_provider_client("h", "", "k", "m", "/w", 200000, "").context_window, 200000u);
}

}  // namespace
}  // namespace velmo::providers
