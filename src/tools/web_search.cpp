/*
 * Sends a query to the search service as one POST and renders the answer as numbered text for the
 * model. The tool passes a fixed series of gates: query present, address built, answer received,
 * body complete and valid JSON, status ok, results non-empty. Each failed gate returns at once
 * with its wording, so later steps rely on what earlier ones established. Hits are then printed
 * field by field, tolerating members that are absent or not text.
 */
#include "tools/web_search.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"
#include "core/service_endpoint.h"
#include "core/text.h"
#include "http/client.h"
#include "http/status.h"
#include "tools/file_foundations.h"
#include "tools/web_request.h"

namespace velmo {

namespace {

constexpr const char* kMissingQueryText = "缺少参数 query（搜索词不能是空的）";
constexpr const char* kNoAnswerText =
    "连不上搜索服务：{}\n（这是网络问题，不是搜索词的问题。可以跟用户说这次没搜通，或者先凭已有的知识回答，但要说明「这条没联网核实」。）";
constexpr const char* kUnreadableText =
    "搜索服务返回了看不懂的内容（HTTP {}）。这是服务端的问题，跟用户说一声就行，**别反复重试**。";
constexpr const char* kServiceFailedText = "{}\n（这是搜索服务自己出了问题。跟用户直说这次搜索失败了，别反复重试。）";
constexpr const char* kDefaultFailure = "搜索失败";
constexpr const char* kNoHitsText =
    "「{}」没搜到结果。\n可以换个说法再搜**一次**，或者直接跟用户说没查到。\n别连着换词搜很多次。";
constexpr const char* kHitsClosing =
    "\n回答时**把 URL 和日期一起给用户**，让他能自己点开核对。这些是刚搜来的外部信息，不是你已有的知识 —— 别改写成你自己的结论，也别把不同条目的说法混在一起。";

// The one client of the process; the stop flag and the time limit come with each request.
http::Client& search_client() {
  // Built on the first search and shared afterwards; a local static is initialised once even when
  // several threads arrive together.
  static http::Client client([] {
    http::ClientOptions o;
    o.total_timeout_ms = kSearchTimeLimit.count();
    o.max_body_bytes = kSearchAnswerCap;
    // Error bodies get the same room as good ones because the failure text is read out of their
    // JSON.
    o.max_error_body_bytes = kSearchAnswerCap;
    return o;
  }());
  return client;
}

// A hit's member as trimmed text; absent or not a text: empty.
std::string hit_field(const Json& hit, const char* key) {
  if (!hit.is_object()) return {};
  auto it = hit.find(key);
  if (it == hit.end() || !it->is_string()) return {};
  return std::string(trim_ws(it->get_ref<const std::string&>()));
}

std::string hit_list(const std::string& query, const Json& hits) {
  std::string out = fmt::format("「{}」搜到 {} 条：\n", query, hits.size());
  size_t n = 0;
  for (const auto& hit : hits) {
    out += fmt::format("\n[{}] {}\n", ++n, hit_field(hit, "title"));
    out += fmt::format("    URL: {}\n", hit_field(hit, "url"));
    // Title and URL lines are printed even when empty, these three only with a value: a hit with
    // just a title and a date gives three lines.
    for (auto [label, key] : {std::pair{"日期", "date"}, std::pair{"站点", "siteName"}, std::pair{"摘要", "summary"}}) {
      const std::string value = hit_field(hit, key);
      if (!value.empty()) out += fmt::format("    {}: {}\n", label, value);
    }
  }
  out += kHitsClosing;
  return out;
}

}  // namespace

uint64_t search_count(const Json& input) {
  const uint64_t n = input_uint(input, "count").value_or(kSearchDefaultCount);
  return std::clamp<uint64_t>(n, 1, kSearchMaxCount);
}

ToolOutcome run_web_search_tool(const ToolContext& ctx, const Json& input, const WebSearchOptions& options) {
  const auto query = input_nonblank(input, "query");
  if (!query) return tool_error_output(kMissingQueryText);
  const uint64_t count = search_count(input);

  auto url = service_url(ctx.service, kSearchPath);
  if (!url) return tool_error_output(fmt::format(kNoAnswerText, url.error()));
  http::Request request = http::Request::post(*url);
  request.json(Json{{"query", *query}, {"count", count}});
  http::Limits limits;
  limits.total_ms = options.time_limit.count();
  auto answer = search_client().send(request, limits, ctx.stop.get());
  if (!answer) return tool_error_output(fmt::format(kNoAnswerText, request_error_text(answer.error())));
  if (body_cut_by_wait(*answer))
    return tool_error_output(fmt::format(kNoAnswerText, request_error_text(*answer->body_error)));

  // Whether the body reads comes before the status: an HTML error page says nothing useful.
  const std::string status = http::status_line(answer->status);
  // A body that hit the cap or broke off is turned away before parsing, whatever its status.
  if (answer->body_error || answer->body_truncated) return tool_error_output(fmt::format(kUnreadableText, status));
  auto body = parse_json_strict(answer->body);
  if (!body) return tool_error_output(fmt::format(kUnreadableText, status));

  if (!answer->ok()) {
    std::string failure = kDefaultFailure;
    if (body->is_object()) {
      // Only a non-blank string replaces the default text. Trimming serves the test alone; the
      // message is passed on as received.
      auto it = body->find("error");
      if (it != body->end() && it->is_string() && !trim_ws(it->get_ref<const std::string&>()).empty())
        failure = it->get<std::string>();
    }
    return tool_error_output(fmt::format(kServiceFailedText, failure));
  }

  // Points into `body`, which outlives the listing. It stays null without a results array, and
  // that is answered like an empty one: as ordinary text, not as a tool error.
  const Json* hits = nullptr;
  if (body->is_object()) {
    auto it = body->find("results");
    if (it != body->end() && it->is_array()) hits = &*it;
  }
  if (!hits || hits->empty()) return tool_text_output(fmt::format(kNoHitsText, *query));
  return tool_text_output(hit_list(*query, *hits));
}

}  // namespace velmo
