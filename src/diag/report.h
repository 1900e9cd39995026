#pragma once
// Handing the diagnostics to support: `diag_report` posts the snapshot to the maker's service once
// (no retry, no queue); `diag_open_dir` opens the logs folder in the desktop's file manager.
#include <chrono>
#include <expected>
#include <string>

#include "core/service_endpoint.h"
#include "platform/opener.h"
#include "protocol/message.h"

namespace velmo::platform {
class SecretBox;
}

namespace velmo {

// The whole request, connect to last byte.
inline constexpr std::chrono::milliseconds kReportTimeLimit{20'000};
inline constexpr const char* kReportKind = "velmo-client-report";
inline constexpr const char* kReportSentText = "已经发出去了，老师那边能看到";

// {"at", "kind", "snapshot"}: the body as it is sent.
Json report_body(Json snapshot);

// Posts the body to endpoint + "/api/report". Success: the sent text, after the line
// "上报成功 HTTP {status}" went to "diag.log". Failures: "发不出去（网络不通？）：{}" (no usable
// address, no answer in time), "服务器回了 HTTP {}，这次没收到" (any status outside 2xx).
std::expected<std::string, std::string> diag_report(const ServiceEndpoint& endpoint,
                                                    std::chrono::milliseconds limit = kReportTimeLimit);
std::expected<std::string, std::string> diag_report_with(const ServiceEndpoint& endpoint, platform::SecretBox& box,
                                                         std::chrono::milliseconds limit = kReportTimeLimit);

// Opens the logs folder: "目录不存在：{}" when it is missing, or the opener's failure text.
std::expected<void, std::string> diag_open_dir(const platform::OpenerOptions& opener = {});

}  // namespace velmo
