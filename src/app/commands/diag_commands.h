#pragma once
// The commands of voice input, file preview and diagnostics. The dispatcher's rows:
//
// | command           | keys           | answer                                   | runs |
// |-------------------|----------------|------------------------------------------|------|
// | asr_start         | —              | the speech server's port (number)        | task |
// | asr_stop          | —              | null                                     | now  |
// | diag_open_dir     | —              | null                                     | now  |
// | diag_report       | —              | the sent text                            | task |
// | diag_snapshot     | —              | the snapshot object                      | task |
// | preview_open      | path (text)    | null                                     | task |
// | preview_read_text | path (text)    | {path, text, truncated, bytes}           | heavy|
#include <expected>
#include <string>

#include "platform/opener.h"
#include "protocol/message.h"

namespace velmo {

struct App;

std::expected<Json, std::string> asr_start_command(App& app);
std::expected<Json, std::string> asr_stop_command(App& app);
std::expected<Json, std::string> diag_open_dir_command(const platform::OpenerOptions& opener = {});
std::expected<Json, std::string> diag_report_command();
std::expected<Json, std::string> diag_snapshot_command();
std::expected<Json, std::string> preview_open_command(const std::string& path);
std::expected<OrderedJson, std::string> preview_read_text_command(const std::string& path);

}  // namespace velmo
