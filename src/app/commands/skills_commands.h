#pragma once
// The skills-folder commands of the window, each as a typed function. The dispatcher's rows:
//
// | command         | keys (in extraction order, type) | answer                          | runs |
// |-----------------|----------------------------------|---------------------------------|------|
// | skills_dir      | —                                | the skills folder's path (text) | now  |
// | skills_open_dir | —                                | null                            | now  |
// | skills_status   | —                                | {ver, count, dir}               | task |
// | skills_sync     | —                                | {installed, ver, count, message}| task |
// | rules_file      | —                                | the rules file's path (text)    | now  |
// | rules_open      | —                                | null                            | now  |
// | rules_status    | —                                | {ver, bytes, file}              | task |
// | rules_sync      | —                                | {installed, ver, message}       | task |
//
// `skills_dir` never fails and does not check that the folder exists. `skills_open_dir` hands the
// folder to the desktop's file manager (waiting at most the opener's 2 s for a start failure) and
// fails with the opener's text, e.g. "目录不存在：{}" when the folder is missing.
#include <expected>
#include <string>

#include "core/service_endpoint.h"
#include "platform/opener.h"
#include "protocol/message.h"

namespace velmo {

// `skills_dir`: never fails.
[[nodiscard]] std::expected<Json, std::string> skills_dir_command();

// `skills_open_dir`: null on success. The opener is injectable for tests.
[[nodiscard]] std::expected<Json, std::string> skills_open_dir_command(const platform::OpenerOptions& opener = {});

// `skills_status`, `rules_status`, `rules_file`: never fail.
std::expected<OrderedJson, std::string> skills_status_command();
std::expected<OrderedJson, std::string> rules_status_command();
std::expected<Json, std::string> rules_file_command();

// `rules_open`: opens the folder that holds the rules file ("claude-home"); null on success.
std::expected<Json, std::string> rules_open_command(const platform::OpenerOptions& opener = {});

// `skills_sync`, `rules_sync`: one synchronisation against the maker's service.
std::expected<OrderedJson, std::string> skills_sync_command(const ServiceEndpoint& endpoint);
std::expected<OrderedJson, std::string> rules_sync_command(const ServiceEndpoint& endpoint);

}  // namespace velmo
