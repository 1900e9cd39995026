// One agent turn in which the model searches the web through the maker's service, then has the
// configured gateway draw a picture: the next request carries the hit list and the picture as an
// image block whose media type is what the bytes are.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/sessions.h"
#include "agent_test_support.h"
#include "core/base64.h"
#include "core/config.h"
#include "fakes/web_services.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::ModelEndpoint;

// The tool_result block of `id` in the last message of a request.
Json tool_result(const Json& body, const std::string& id) {
  for (const auto& block : body.at("messages").back().at("content"))
    if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id) return block;
  ADD_FAILURE() << "no tool_result for " << id;
  return Json::object();
}

TEST(WebToolsTurn, SearchThenDrawAndBothResultsReachTheModel) {
  // The desktop opener is a recording stand-in found first on PATH.
  (void)fakes::put_recording_opener_on_path(test::fresh_dir("opener-bin"));

  fakes::SearchService search;
  search.enqueue(fakes::SearchService::hits(
      Json::array({{{"title", "猫的画法"}, {"url", "https://draw.example/cat"}, {"date", "2026-12-01"}}})));
  const ServiceEndpoint service{search.base_url(), true};

  // The gateway is the configured base URL: chat and image requests meet the same server, in order.
  ModelEndpoint ep;
  test::TestHost t;
  t.host.service = &service;
  Settings s = test::endpoint_settings(ep);
  s.permission_mode = "full";
  ASSERT_TRUE(save_settings_to_disk(s).has_value());

  ep.enqueue(ModelEndpoint::sse(test::tool_call_answer("toolu_search", "web_search", {{"query", "猫 画法"}})));
  ep.enqueue(ModelEndpoint::sse(test::tool_call_answer("toolu_draw", "generate_image", {{"prompt", "一只卡通猫"}})));
  ep.enqueue(fakes::ImageGateway::images({{{"b64_json", base64_encode(fakes::jpeg_bytes())}}}));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"画好了"})));

  auto key = start_agent_session(t.host);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_TRUE(send_agent_message(t.host, *key, "好的，画一只卡通猫，先查查画法", {}).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result"));
  EXPECT_EQ(t.bus.kind("result").back()["raw"]["subtype"], "success");

  ASSERT_EQ(search.request_count(), 1u);
  EXPECT_EQ(search.requests()[0].json(), (Json{{"query", "猫 画法"}, {"count", 5}}));

  const auto requests = ep.requests();
  ASSERT_EQ(requests.size(), 4u);
  const Json hits = tool_result(requests[1].json(), "toolu_search");
  EXPECT_EQ(hits.value("is_error", true), false);
  const std::string hit_text = test::tool_result_text(hits);
  EXPECT_TRUE(hit_text.starts_with("「猫 画法」搜到 1 条：\n\n[1] 猫的画法\n    URL: https://draw.example/cat\n"
                                   "    日期: 2026-12-01\n"))
      << hit_text;

  EXPECT_EQ(requests[2].path, "/v1/images/generations");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer sk-test");

  const Json drawn = tool_result(requests[3].json(), "toolu_draw");
  EXPECT_EQ(drawn.value("is_error", true), false);
  EXPECT_TRUE(test::tool_result_text(drawn).starts_with("已生成 1 张图")) << drawn.dump();
  Json image;
  for (const auto& part : drawn.at("content"))
    if (part.value("type", "") == "image") image = part;
  ASSERT_TRUE(image.is_object()) << drawn.dump();
  EXPECT_EQ(image["source"]["type"], "base64");
  EXPECT_EQ(image["source"]["media_type"], "image/jpeg");  // saved as ".png", sent as what it is
  EXPECT_EQ(image["source"]["data"], base64_encode(fakes::jpeg_bytes()));
}

}  // namespace
}  // namespace velmo
