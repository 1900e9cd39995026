#include "app/commands/history_commands.h"

#include "agent/resume.h"
#include "app/commands/agent_commands.h"
#include "history/commands.h"

namespace velmo {

namespace {

std::expected<Json, std::string> null_or_error(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

}  // namespace

std::expected<Json, std::string> agent_resume_command(App& app, const std::string& key) {
  auto r = resume_agent_session(agent_host(app), key);
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(std::move(*r));
}

std::expected<OrderedJson, std::string> history_list_command(const std::string& bucket) {
  OrderedJson out = OrderedJson::array();
  for (const HistoryItem& item : list_history(bucket)) out.push_back(history_item_json(item));
  return out;
}

std::expected<Json, std::string> history_log_dir_command() { return Json(history_log_dir_text()); }

std::expected<Json, std::string> history_move_command(const std::string& key, const std::string& to) {
  return null_or_error(move_history(key, to));
}

std::expected<Json, std::string> history_purge_command(const std::string& key) {
  return null_or_error(purge_history(key));
}

std::expected<Json, std::string> history_read_command(const std::string& key) {
  auto lines = read_history(key);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return Json(std::move(*lines));
}

std::expected<Json, std::string> history_rename_command(const std::string& key, const std::string& title) {
  return null_or_error(rename_history(key, title));
}

std::expected<Json, std::string> session_image_command(const std::string& key, const std::string& file) {
  auto url = session_image_data_url(key, file);
  if (!url) return Json(nullptr);
  return Json(std::move(*url));
}

}  // namespace velmo
