/*
 * Fetches the model names an endpoint offers and returns them as a sorted list, or an error text
 * in their place. list_models settles two cases without any request, the official gateway and a
 * blank key. Otherwise it sends one GET with the same headers as a model request, checks the
 * status, and then parses the body. Failures after the gateway check go through failure(), which
 * keeps models empty.
 */
#include "providers/model_list.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/config.h"
#include "core/json.h"
#include "core/text.h"
#include "http/client.h"
#include "providers/endpoints.h"

namespace velmo::providers {

namespace {

ModelListResult failure(std::string error) { return {{}, std::nullopt, std::move(error)}; }

}  // namespace

OrderedJson ModelListResult::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["models"] = models;
  o["locked"] = locked ? OrderedJson(*locked) : OrderedJson(nullptr);
  o["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  return o;
}

std::string model_list_url(std::string_view base_url) {
  std::string_view s = trim_ws(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.ends_with("/models")) return std::string(s);
  if (s.ends_with("/v1")) return fmt::format("{}/models", s);
  return fmt::format("{}/v1/models", s);
}

ModelListResult list_models(std::string_view base_url, std::string_view api_key, std::string_view api_format,
                            const ModelListOptions& options) {
  // Tested before the key, so the official gateway gets its fixed model even when no key is filled
  // in.
  if (is_official_gateway(base_url))
    return {{std::string(kGatewayModel)},
            "当前走的是 Velmo 官方网关，模型由服务端固定，这台机器上改不了。想换模型，得改成「自己的 Key + 自己的地址」。",
            std::nullopt};
  if (trim_ws(api_key).empty()) return failure("还没填 API Key");

  const bool openai = normalize_api_format(api_format) == "openai";
  http::Client client;
  http::Limits limits;
  limits.total_ms = options.total_timeout_ms;
  http::Request request = http::Request::get(model_list_url(base_url));
  apply_model_headers(request, api_key, openai);  // the key as typed, untrimmed

  auto answer = client.send(request, limits);
  if (!answer) {
    if (answer.error().timeout) return failure("拉模型清单超时（10 秒）");
    return failure(fmt::format("拉不到模型清单：{}", answer.error().message));
  }
  // A body that could not be read whole counts as empty; with an ok status it then fails the JSON
  // parse below and gets that error text.
  const std::string_view body = answer->body_error ? std::string_view() : std::string_view(answer->body);
  if (!answer->ok()) return failure(fmt::format("拉不到模型清单（HTTP {}）—— 可以不管它，直接手填模型名", answer->status));

  auto doc = parse_json_strict(body);
  if (!doc) return failure("网关返回的不是 JSON —— 直接手填模型名");

  ModelListResult result;
  // Valid JSON without a "data" array is no error: the list just stays empty. Entries without a
  // string "id" are skipped one by one, so a single odd entry does not lose the rest.
  if (doc->is_object()) {
    auto data = doc->find("data");
    if (data != doc->end() && data->is_array()) {
      for (const Json& item : *data) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id != item.end() && id->is_string()) result.models.push_back(id->get<std::string>());
      }
    }
  }
  // std::unique drops neighbouring repeats only, so sorting has to come first: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(result.models.begin(), result.models.end());
  result.models.erase(std::unique(result.models.begin(), result.models.end()), result.models.end());
  return result;
}

}  // namespace velmo::providers
