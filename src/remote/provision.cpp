/*
 * Turns one POST to the service into a working remote configuration. The answer has to pass the
 * transport, the status, the body read and the JSON parser in turn before its members are read,
 * and each failure returns its own text at once. Nothing is stored until remote_config_set, which
 * checks, writes and applies the relay and token; the reply then combines the service's room data
 * with the resulting status.
 */
#include "remote/provision.h"

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/json.h"
#include "core/text.h"
#include "http/client.h"
#include "remote/status.h"

namespace velmo {

std::expected<Json, std::string> remote_provision(const ServiceEndpoint& endpoint, RelayState* state,
                                                  const RemoteFiles& files, int64_t total_ms) {
  auto url = service_url(endpoint, kProvisionPath);
  if (!url) return std::unexpected(fmt::format("连不上服务端：{}", url.error()));
  http::ClientOptions options;
  options.total_timeout_ms = total_ms;
  options.connect_timeout_ms = total_ms;
  http::Client client(options);
  Json body = Json::object();
  body["client"] = "velmo";
  body["version"] = app_version();
  auto answer = client.send(http::Request::post(*url).json(body));
  if (!answer) return std::unexpected(fmt::format("连不上服务端：{}", answer.error().message));
  if (!answer->ok()) {
    const std::string text = decode_utf8_lossy(answer->body);
    return std::unexpected(
        fmt::format("服务端回了 HTTP {}：{}", answer->status, cut_chars(text, kProvisionBodyChars)));
  }
  if (answer->body_error) return std::unexpected(fmt::format("返回解析失败：{}", answer->body_error->message));
  auto parsed = parse_json_strict(answer->body);
  if (!parsed) return std::unexpected(fmt::format("返回解析失败：{}", parsed.error().message));
  const Json& room = *parsed;
  // A missing, null or non-string member reads as empty, so the one check below covers an absent
  // relay or token.
  auto text_of = [&](const char* name) -> std::string {
    if (!room.is_object()) return {};
    auto it = room.find(name);
    return it != room.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string relay = text_of("relay");
  const std::string desk_token = text_of("deskToken");
  if (relay.empty() || desk_token.empty()) return std::unexpected(std::string("服务端没给出房间信息"));

  auto status = remote_config_set(state, files, true, relay, desk_token);
  if (!status) return std::unexpected(std::move(status.error()));
  Json out = Json::object();
  out["ok"] = true;
  out["phoneUrl"] = text_of("phoneUrl");
  // find is valid here because a non-empty relay proves that the answer is an object. The value is
  // passed on whatever its JSON type, null when missing.
  auto room_it = room.find("room");
  out["room"] = room_it != room.end() ? *room_it : Json(nullptr);
  out["status"] = remote_status_json(*status);
  return out;
}

}  // namespace velmo
