#pragma once
// The skills-folder commands of the window, each as a typed function. The dispatcher's rows:
//
// | command         | keys (in extraction order, type) | answer                          | runs |
// |-----------------|----------------------------------|---------------------------------|------|
// | skills_dir      | —                                | the skills folder's path (text) | now  |
// | skills_open_dir | —                                | null                            | now  |
//
// `skills_dir` never fails and does not check that the folder exists. `skills_open_dir` hands the
// folder to the desktop's file manager (waiting at most the opener's 2 s for a start failure) and
// fails with the opener's text, e.g. "目录不存在：{}" when the folder is missing.
#include <expected>
#include <string>

#include "platform/opener.h"
#include "protocol/message.h"

namespace velmo {

// `skills_dir`: never fails.
[[nodiscard]] std::expected<Json, std::string> skills_dir_command();

// `skills_open_dir`: null on success. The opener is injectable for tests.
[[nodiscard]] std::expected<Json, std::string> skills_open_dir_command(const platform::OpenerOptions& opener = {});

}  // namespace velmo
