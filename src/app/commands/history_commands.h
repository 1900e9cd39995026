#pragma once
// The history commands of the window and session resume:
//
// | command          | keys (in extraction order, type) | answer                                  | runs |
// |------------------|----------------------------------|-----------------------------------------|------|
// | agent_resume     | "key" (text)                     | the Chinese answer (text)               | task |
// | history_list     | "bucket" (text)                  | array of HistoryItem, newest first      | task |
// | history_log_dir  | —                                | the logs folder (text)                  | now  |
// | history_move     | "key", "to" (text)               | null                                    | now  |
// | history_purge    | "key" (text)                     | null                                    | task |
// | history_read     | "key" (text)                     | array of the log's records              | heavy|
// | history_rename   | "key", "title" (text)            | null                                    | now  |
// | session_image    | "key", "file" (text)             | data URL text, or null                  | now  |
#include <expected>
#include <string>

#include "app/dispatch.h"
#include "protocol/message.h"

namespace velmo {

struct App;

std::expected<Json, std::string> agent_resume_command(App& app, const std::string& key);
std::expected<OrderedJson, std::string> history_list_command(const std::string& bucket);
std::expected<Json, std::string> history_log_dir_command();
// A session that is open (an agent session or a CLI session) is neither moved nor purged.
std::expected<Json, std::string> history_move_command(App& app, const std::string& key, const std::string& to);
std::expected<Json, std::string> history_purge_command(App& app, const std::string& key);
std::expected<JsonText, std::string> history_read_command(const std::string& key);
std::expected<Json, std::string> history_rename_command(const std::string& key, const std::string& title);
std::expected<Json, std::string> session_image_command(const std::string& key, const std::string& file);

}  // namespace velmo
