#include "app/commands/history_commands.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "agent/resume.h"
#include "app/app.h"
#include "app/commands/agent_commands.h"
#include "history/commands.h"

namespace velmo {

namespace {

std::expected<Json, std::string> null_or_error(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

// Runs a move or purge with the test of open sessions. The agents map stays locked until the log
// has moved or is deleted (the op calls `release` then), so no agent session takes the log up
// meanwhile. A CLI session always writes a log of its own new key in the active bucket; it is looked
// up first (the state's members are taken one at a time).
template <class Op>
std::expected<Json, std::string> with_open_sessions(App& app, Op&& op) {
  std::set<std::string> cli_keys;
  {
    auto sessions = app.state.sessions.lock();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    for (const auto& [k, s] : **sessions) cli_keys.insert(k);
  }
  auto locked = app.state.agents.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  std::optional<Guarded<AgentMap>::Lock> agents(std::move(*locked));
  const SessionInUse in_use = [&](std::string_view k) {
    return cli_keys.contains(std::string(k)) || (*agents)->contains(std::string(k));
  };
  const std::function<void()> release = [&] { agents.reset(); };
  return null_or_error(op(in_use, release));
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

std::expected<Json, std::string> history_move_command(App& app, const std::string& key, const std::string& to) {
  return with_open_sessions(app, [&](const SessionInUse& in_use, const std::function<void()>&) {
    return move_history(key, to, in_use);
  });
}

std::expected<Json, std::string> history_purge_command(App& app, const std::string& key) {
  // The session's folders may hold thousands of files: they go after the lock is let go.
  return with_open_sessions(app, [&](const SessionInUse& in_use, const std::function<void()>& release) {
    return purge_history(key, in_use, release);
  });
}

std::expected<JsonText, std::string> history_read_command(const std::string& key) {
  auto text = read_history_text(key);
  if (!text) return std::unexpected(std::move(text.error()));
  // The read's share stays taken until the dispatcher has handed the answer on.
  return JsonText{std::move(text->value), std::make_shared<ReadBudget::Share>(std::move(text->share))};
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
