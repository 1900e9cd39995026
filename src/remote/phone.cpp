/*
 * Runs the commands a phone may send and wraps each result in a reply. A frame's command name is
 * looked up in a fixed table, whose handlers read their arguments leniently and call the agent or
 * history functions. Each handler returns either JSON data or an error text, and both become a
 * reply carrying the frame's id. Long histories are cut to a size fit for the phone before they
 * are returned.
 */
#include "remote/phone.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "agent/approvals.h"
#include "agent/resume.h"
#include "agent/sessions.h"
#include "core/json.h"
#include "history/commands.h"
#include "history/log_store.h"
#include "remote/status.h"

namespace velmo {

namespace {

using Outcome = std::expected<Json, std::string>;

// Static, so references to it outlive the call; handle_phone_command binds to it when a frame or
// its args are missing.
const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

// A missing member and one of the wrong type both read as empty, so the handlers need no type
// errors of their own.
std::string text_member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: an approval answer without "allow", or with "allow": "true" as text, is
// passed on as a refusal.
bool bool_member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return false;
  auto it = obj.find(name);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Success without a value becomes null data, so the reply still has its "data" member.
Outcome void_outcome(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

// A key that is not a session key never reaches a path: it is a session nobody has.
std::expected<void, std::string> check_history_key(const std::string& key) {
  if (is_valid_session_key(key)) return {};
  return std::unexpected(fmt::format("找不到会话 {}", key));
}

Outcome agent_send(const PhoneHost& h, const Json& args) {
  const std::string key = text_member(args, "key");
  (void)resume_agent_session(*h.agents, key);  // brings a stopped session back; a live one says so
  // The resume result was ignored above, so the phone sees only what sending reports; if the
  // session could not be brought back, that shows up here.
  return void_outcome(send_agent_message(*h.agents, key, text_member(args, "text"), {}));
}

Outcome agent_resume(const PhoneHost& h, const Json& args) {
  auto r = resume_agent_session(*h.agents, text_member(args, "key"));
  if (!r) return std::unexpected(std::move(r.error()));
  Json out = Json::object();
  out["msg"] = std::move(*r);
  return out;
}

Outcome agent_status(const PhoneHost& h, const Json& args) {
  auto r = agent_session_status(*h.agents, text_member(args, "key"));
  if (!r) return std::unexpected(std::move(r.error()));
  // A status call that succeeds but has nothing to report gives null data, which the phone can
  // tell apart from an error.
  if (!*r) return Json(nullptr);
  return Json(**r);
}

Outcome agent_approve(const PhoneHost& h, const Json& args) {
  ApprovalMaps maps{h.agents->pending_approvals, h.agents->approval_inputs, h.agents->remembered_approvals};
  answer_approval(maps, text_member(args, "key"), text_member(args, "id"), bool_member(args, "allow"),
                  bool_member(args, "remember"), text_member(args, "tool"));
  return Json(nullptr);
}

Outcome agent_interrupt(const PhoneHost& h, const Json& args) {
  return void_outcome(interrupt_agent_session(*h.agents, text_member(args, "key")));
}

Outcome approvals_pending(const PhoneHost& h, const Json&) {
  Json out = Json::array();
  // The map stays locked while its requests are copied out. If the lock fails, the answer is an
  // empty list, not an error.
  if (auto lock = h.agents->approval_inputs.lock())
    for (const auto& [id, request] : **lock) out.push_back(Json(request.to_json()));
  return out;
}

Outcome history_list(const PhoneHost&, const Json& args) {
  Json out = Json::array();
  for (const HistoryItem& item : list_history(text_member(args, "bucket"))) out.push_back(Json(history_item_json(item)));
  return out;
}

Outcome history_read(const PhoneHost&, const Json& args) {
  const std::string key = text_member(args, "key");
  if (auto bad = check_history_key(key); !bad) return std::unexpected(std::move(bad.error()));
  auto events = read_history(key);
  if (!events) return std::unexpected(std::move(events.error()));
  return Json(phone_history_cut(std::move(events->value)));  // built while the read's share is held
}

Outcome history_move(const PhoneHost& h, const Json& args) {
  const std::string to = text_member(args, "to");
  if (to != "active" && to != "archived" && to != "trash") return std::unexpected(fmt::format("不认识的分类：{}", to));
  const std::string key = text_member(args, "key");
  if (auto bad = check_history_key(key); !bad) return std::unexpected(std::move(bad.error()));
  // Without agents there is no running session to protect, so the move goes ahead unchecked. That
  // is why the table does not mark this command as needing agents.
  if (h.agents == nullptr) return void_outcome(move_history(key, to));
  // The log of a running agent session stays where its session writes it.
  auto agents = h.agents->agents.lock();
  if (!agents) return std::unexpected(std::move(agents.error()));
  // The lock taken above is held until the move returns, so the set of running sessions cannot
  // change between the check and the move.
  return void_outcome(
      move_history(key, to, [&](std::string_view k) { return (*agents)->contains(std::string(k)); }));
}

Outcome history_rename(const PhoneHost&, const Json& args) {
  const std::string key = text_member(args, "key");
  if (auto bad = check_history_key(key); !bad) return std::unexpected(std::move(bad.error()));
  return void_outcome(rename_history(key, text_member(args, "title")));
}

Outcome remote_status(const PhoneHost& h, const Json&) {
  return remote_status_json(relay_status(h.relay, h.files));
}

struct PhoneCommand {
  std::string_view name;
  Outcome (*run)(const PhoneHost&, const Json&);
  // Must be true for a handler that uses h.agents without a null test, since handle_phone_command
  // checks the pointer only when this is set.
  bool needs_agents;
};

// This table is the whole list of what a phone can call; a name not in it gets an error reply.
// Names must match exactly.
constexpr std::array kPhoneCommands{
    PhoneCommand{"agent_send", agent_send, true},
    PhoneCommand{"agent_resume", agent_resume, true},
    PhoneCommand{"agent_status", agent_status, true},
    PhoneCommand{"agent_approve", agent_approve, true},
    PhoneCommand{"agent_interrupt", agent_interrupt, true},
    PhoneCommand{"approvals_pending", approvals_pending, true},
    PhoneCommand{"history_list", history_list, false},
    PhoneCommand{"history_read", history_read, false},
    PhoneCommand{"history_move", history_move, false},
    PhoneCommand{"history_rename", history_rename, false},
    PhoneCommand{"remote_status", remote_status, false},
};

// "data" is present only when "ok" is true and "err" only when it is false.
Json reply(const std::string& id, Outcome outcome) {
  Json r = Json::object();
  r["kind"] = "reply";
  r["id"] = id;
  r["ok"] = outcome.has_value();
  if (outcome) {
    r["data"] = std::move(*outcome);
  } else {
    r["err"] = std::move(outcome.error());
  }
  return r;
}

}  // namespace

std::vector<Json> phone_history_cut(std::vector<Json> events) {
  const size_t total = events.size();
  size_t start = total > kPhoneHistoryMaxEvents ? total - kPhoneHistoryMaxEvents : 0;
  // Drops the oldest quarter until the text fits: 400 events that are too large become 300, then
  // 225. The minimum count wins over the byte limit, so the result can still be larger than that
  // limit. kPhoneHistoryMinEvents must be at least 3, because with 3 events left a quarter rounds
  // to 0 and the loop would not end.
  while (total - start > kPhoneHistoryMinEvents) {
    Json kept = Json::array();
    // Copies, because a further round may measure the same events again; they are moved out only
    // once start is final.
    for (size_t i = start; i < total; ++i) kept.push_back(events[i]);
    if (dump_compact(kept).size() < kPhoneHistoryMaxBytes) break;
    start += (total - start) / 4;
  }
  std::vector<Json> out;
  out.reserve(total - start + 1);
  // The notice comes on top of the kept events, so a cut history is one entry longer than the
  // count it names.
  if (start > 0) {
    Json notice = Json::object();
    notice["kind"] = "notice";
    notice["sub"] = "";
    notice["raw"] = Json::object();
    notice["raw"]["text"] =
        fmt::format("手机上只显示最近 {} 条（这个会话共 {} 条）。要看全部请在电脑上打开。", total - start, total);
    out.push_back(std::move(notice));
  }
  for (size_t i = start; i < total; ++i) out.push_back(std::move(events[i]));
  return out;
}

std::vector<Json> handle_phone_command(const PhoneHost& host, const Json& frame) {
  const Json& obj = frame.is_object() ? frame : empty_object();
  // A frame without a usable id is still answered, with an empty id in the reply.
  const std::string id = text_member(obj, "id");
  const std::string cmd = text_member(obj, "cmd");
  auto args_it = obj.find("args");
  const Json& args = args_it != obj.end() ? *args_it : empty_object();

  for (const PhoneCommand& c : kPhoneCommands) {
    if (c.name != cmd) continue;
    if (c.needs_agents && host.agents == nullptr) return {reply(id, std::unexpected(std::string(kStateLockBroken)))};
    // An exception becomes a failed reply to this one command. Left uncaught, it would travel up
    // to relay_pull_loop and end the pulling for good.
    try {
      return {reply(id, c.run(host, args))};
    } catch (const std::exception& e) {
      return {reply(id, std::unexpected(std::string(e.what())))};
    }
  }
  return {reply(id, std::unexpected(fmt::format("这条命令没有开放给手机：{}", cmd)))};
}

}  // namespace velmo
