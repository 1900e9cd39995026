#pragma once
// The history commands of the window and session resume:
//
// | command          | keys (in extraction order, type) | answer                                  | runs |
// |------------------|----------------------------------|-----------------------------------------|------|
// | agent_resume     | "key" (text)                     | the Chinese answer (text)               | now  |
// | history_list     | "bucket" (text)                  | array of HistoryItem, newest first      | now  |
// | history_log_dir  | —                                | the logs folder (text)                  | now  |
// | history_move     | "key", "to" (text)               | null                                    | now  |
// | history_purge    | "key" (text)                     | null                                    | now  |
// | history_read     | "key" (text)                     | array of the log's records              | now  |
// | history_rename   | "key", "title" (text)            | null                                    | now  |
// | session_image    | "key", "file" (text)             | data URL text, or null                  | now  |
#include <expected>
#include <string>

#include "protocol/message.h"

namespace velmo {

struct App;

std::expected<Json, std::string> agent_resume_command(App& app, const std::string& key);
std::expected<OrderedJson, std::string> history_list_command(const std::string& bucket);
std::expected<Json, std::string> history_log_dir_command();
std::expected<Json, std::string> history_move_command(const std::string& key, const std::string& to);
std::expected<Json, std::string> history_purge_command(const std::string& key);
std::expected<Json, std::string> history_read_command(const std::string& key);
std::expected<Json, std::string> history_rename_command(const std::string& key, const std::string& title);
std::expected<Json, std::string> session_image_command(const std::string& key, const std::string& file);

}  // namespace velmo
