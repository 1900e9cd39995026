/*
 * Sends a diagnostic snapshot to the service in a single request and turns the outcome into a text
 * for the user. The snapshot is collected first, then the address is built and the request sent,
 * and the first step that fails decides the error text.
 */
#include "diag/report.h"

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/diag_log.h"
#include "diag/snapshot.h"
#include "http/client.h"
#include "platform/secret_store.h"

namespace velmo {

namespace {

std::string unsent(std::string_view why) { return fmt::format("发不出去（网络不通？）：{}", why); }

}  // namespace

Json report_body(Json snapshot) {
  Json body = Json::object();
  body["kind"] = kReportKind;
  body["at"] = diag_timestamp();
  body["snapshot"] = std::move(snapshot);
  return body;
}

std::expected<std::string, std::string> diag_report_with(const ServiceEndpoint& endpoint, platform::SecretBox& box,
                                                         std::chrono::milliseconds limit) {
  const Json body = report_body(collect_diag_snapshot_with(box));
  auto url = service_url(endpoint, "/api/report");
  if (!url) return std::unexpected(unsent(url.error()));

  http::ClientOptions options;
  options.total_timeout_ms = limit.count();
  // Connecting may use up the whole time limit but gets nothing on top of it.
  options.connect_timeout_ms = limit.count();
  http::Client client(options);
  auto answer = client.send(http::Request::post(*url).json(body), http::Limits{.total_ms = limit.count()});
  if (!answer) return std::unexpected(unsent(answer.error().message));
  // An answer did arrive here, so the text gives its status instead of blaming the network.
  if (!answer->ok()) return std::unexpected(fmt::format("服务器回了 HTTP {}，这次没收到", answer->status));
  // Logged after the snapshot was taken, so this line can appear in a later report but not in this
  // one.
  append_diag_log("report", fmt::format("上报成功 HTTP {}", answer->status));
  return std::string(kReportSentText);
}

std::expected<std::string, std::string> diag_report(const ServiceEndpoint& endpoint, std::chrono::milliseconds limit) {
  return diag_report_with(endpoint, platform::user_secret_box(), limit);
}

std::expected<void, std::string> diag_open_dir(const platform::OpenerOptions& opener) {
  return platform::open_dir_with_shell(logs_dir(), opener);
}

}  // namespace velmo
