#include "agent/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "agent/compaction.h"
#include "agent/messages.h"
#include "agent/sessions.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "history/log_store.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunning = "这个会话正在运行，不用续接";
constexpr const char* kNothingToContinue = "这个会话里还没有可接上的对话内容";

std::string not_found(const std::string& key) { return fmt::format("找不到会话 {} 的记录", key); }

const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

bool has_role(const Json& m, std::string_view role) {
  const Json* r = member(m, "role");
  return r && r->is_string() && r->get_ref<const std::string&>() == role;
}

std::string_view block_type(const Json& block) {
  const Json* t = member(block, "type");
  return t && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : std::string_view();
}

// A user message the conversation may open with: text, or a picture first.
bool opens_conversation(const Json& m) {
  if (!has_role(m, "user")) return false;
  const Json* content = member(m, "content");
  if (!content) return false;
  if (content->is_string()) return true;
  if (!content->is_array() || content->empty()) return false;
  const std::string_view t = block_type(content->front());
  return t == "text" || t == "image";
}

bool is_tool_results_message(const Json& m) {
  if (!has_role(m, "user")) return false;
  const Json* content = member(m, "content");
  return content && content->is_array() && !content->empty() && block_type(content->front()) == "tool_result";
}

bool has_tool_use(const Json& m) {
  const Json* content = member(m, "content");
  if (!content || !content->is_array()) return false;
  return std::any_of(content->begin(), content->end(), [](const Json& b) { return block_type(b) == "tool_use"; });
}

std::optional<Json> prompt_message(const Json& record, const std::string& key) {
  const Json* raw = member(record, "raw");
  if (!raw || !raw->is_object()) return std::nullopt;
  std::string image_key = key;
  if (const Json* k = member(record, "key"); k && k->is_string()) image_key = k->get<std::string>();
  Json content = Json::array();
  if (const Json* images = member(*raw, "images"); images && images->is_array()) {
    for (const Json& img : *images) {
      const Json* file = member(img, "file");
      if (!file || !file->is_string()) continue;
      auto pic = read_session_image(image_key, file->get_ref<const std::string&>());
      if (!pic) continue;
      content.push_back(
          {{"type", "image"},
           {"source", {{"type", "base64"}, {"media_type", pic->media_type}, {"data", std::move(pic->base64)}}}});
    }
  }
  if (const Json* text = member(*raw, "text"); text && text->is_string())
    content.push_back({{"type", "text"}, {"text", *text}});
  if (content.empty()) return std::nullopt;
  return Json{{"role", "user"}, {"content", std::move(content)}};
}

std::optional<Json> stored_message(const Json& record) {
  const Json* raw = member(record, "raw");
  const Json* message = raw ? member(*raw, "message") : nullptr;
  if (!message) return std::nullopt;
  const Json* role = member(*message, "role");
  const Json* content = member(*message, "content");
  if (!role || !role->is_string() || role->get_ref<const std::string&>().empty()) return std::nullopt;
  if (!content || content->is_null()) return std::nullopt;
  return Json{{"role", *role}, {"content", *content}};
}

struct CompactMark {
  size_t position = 0;  // messages rebuilt before the record
  uint64_t kept = 0;
  std::string summary;
};

std::optional<CompactMark> compact_mark(const Json& record, size_t position) {
  const Json* raw = member(record, "raw");
  if (!raw) return std::nullopt;
  const Json* summary = member(*raw, "summary");
  const Json* kept = member(*raw, "kept_messages");
  if (!summary || !summary->is_string() || summary->get_ref<const std::string&>().empty()) return std::nullopt;
  if (!kept || !kept->is_number_integer() || kept->get<int64_t>() <= 0) return std::nullopt;
  return CompactMark{position, kept->get<uint64_t>(), summary->get<std::string>()};
}

// Tool calls that the next message does not answer are taken out; an assistant message left empty goes.
void drop_unanswered_tool_calls(std::vector<Message>& messages) {
  for (size_t i = 0; i < messages.size();) {
    Json& m = messages[i];
    if (!has_role(m, "assistant") || !has_tool_use(m)) {
      ++i;
      continue;
    }
    std::set<std::string> answered;
    if (i + 1 < messages.size() && has_role(messages[i + 1], "user")) {
      const Json* content = member(messages[i + 1], "content");
      if (content && content->is_array())
        for (const Json& b : *content)
          if (block_type(b) == "tool_result")
            if (const Json* id = member(b, "tool_use_id"); id && id->is_string()) answered.insert(id->get<std::string>());
    }
    Json& content = m["content"];
    Json kept = Json::array();
    for (Json& b : content) {
      if (block_type(b) == "tool_use") {
        const Json* id = member(b, "id");
        if (!id || !id->is_string() || !answered.contains(id->get<std::string>())) continue;
      }
      kept.push_back(std::move(b));
    }
    if (kept.empty()) {
      messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    content = std::move(kept);
    ++i;
  }
}

// A record the engine wrote, by its number, time and kind: a log a cut write-back left with records
// twice holds the same bytes again. Records without a time (other writers) are not compared.
std::optional<std::tuple<uint64_t, uint64_t, std::string>> record_identity(const Json& record) {
  const Json* seq = member(record, "seq");
  const Json* ts = member(record, "ts");
  const Json* kind = member(record, "kind");
  if (!seq || !seq->is_number_unsigned() || !ts || !ts->is_number_unsigned() || ts->get<uint64_t>() == 0 || !kind ||
      !kind->is_string())
    return std::nullopt;
  return std::tuple{seq->get<uint64_t>(), ts->get<uint64_t>(), kind->get<std::string>()};
}

// A request carries each tool call id once: a call whose id came before is taken out, and so is an
// answer to an id answered before; a message left with nothing goes.
void drop_repeated_tool_ids(std::vector<Message>& messages) {
  std::set<std::string> calls;
  std::set<std::string> answers;
  for (Json& m : messages) {
    const bool assistant = has_role(m, "assistant");
    if (!assistant && !has_role(m, "user")) continue;
    Json* content = m.is_object() && m.contains("content") ? &m["content"] : nullptr;
    if (!content || !content->is_array()) continue;
    const std::string_view type = assistant ? "tool_use" : "tool_result";
    const char* id_member = assistant ? "id" : "tool_use_id";
    std::set<std::string>& seen = assistant ? calls : answers;
    content->erase(std::remove_if(content->begin(), content->end(),
                                  [&](const Json& b) {
                                    if (block_type(b) != type) return false;
                                    const Json* id = member(b, id_member);
                                    return id && id->is_string() && !seen.insert(id->get<std::string>()).second;
                                  }),
                   content->end());
  }
  std::erase_if(messages, [](const Json& m) {
    const Json* content = member(m, "content");
    return content && content->is_array() && content->empty();
  });
}

// Whether the file's last byte is something other than a line break.
bool ends_mid_line(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  ::close(fd);
  return last != '\n';
}

}  // namespace

std::vector<Message> rebuild_conversation(const std::vector<Json>& records, const std::string& key) {
  std::vector<Message> messages;
  std::optional<CompactMark> last_compact;
  std::set<std::tuple<uint64_t, uint64_t, std::string>> seen;
  for (const Json& record : records) {
    if (auto identity = record_identity(record); identity && !seen.insert(std::move(*identity)).second) continue;
    const Json* kind = member(record, "kind");
    if (!kind || !kind->is_string()) continue;
    const std::string& k = kind->get_ref<const std::string&>();
    std::optional<Json> m;
    if (k == "prompt") {
      m = prompt_message(record, key);
    } else if (k == "user" || k == "assistant") {
      m = stored_message(record);
      // A thinking block a stop cut off was shown, never sent; an answer that said nothing never
      // joined the live conversation, nor the count of a compaction.
      if (m && k == "assistant") {
        if (Json& content = (*m)["content"]; content.is_array())
          content.erase(std::remove_if(content.begin(), content.end(), is_unsigned_thinking), content.end());
        if (!assistant_says_something(*m)) m.reset();
      }
    } else if (k == "compact") {
      if (auto mark = compact_mark(record, messages.size())) last_compact = std::move(mark);
    }
    if (m) messages.push_back(std::move(*m));
  }

  // The compaction applies where it happened: of the messages before it only the kept tail stays
  // (never starting at tool results whose call would be cut away), the summary at its head, and
  // everything said after it follows.
  if (last_compact && last_compact->kept < last_compact->position) {
    size_t cut = last_compact->position - last_compact->kept;
    while (cut > 0 && is_tool_results_message(messages[cut])) --cut;
    std::vector<Message> kept(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(cut)),
                              std::make_move_iterator(messages.begin() +
                                                      static_cast<std::ptrdiff_t>(last_compact->position)));
    build_compacted_messages(kept, last_compact->summary);
    for (size_t i = last_compact->position; i < messages.size(); ++i) kept.push_back(std::move(messages[i]));
    messages = std::move(kept);
  }

  size_t front = 0;
  while (front < messages.size() && !opens_conversation(messages[front])) ++front;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(front));
  while (!messages.empty() && has_role(messages.back(), "assistant") && has_tool_use(messages.back()))
    messages.pop_back();
  drop_repeated_tool_ids(messages);
  drop_unanswered_tool_calls(messages);
  // Taking out calls can leave an answer with nothing to say.
  std::erase_if(messages, [](const Json& m) { return has_role(m, "assistant") && !assistant_says_something(m); });
  return messages;
}

uint64_t resumed_seq_start(const std::vector<Json>& records) {
  uint64_t start = records.size();
  for (const Json& r : records)
    if (const Json* seq = member(r, "seq"); seq && seq->is_number_unsigned())
      start = std::max(start, seq->get<uint64_t>());
  return start;
}

std::expected<std::string, std::string> resume_agent_session(AgentHost& host, const std::string& key,
                                                             const std::function<void()>& after_read) {
  // The key only ever becomes part of a file name.
  if (!is_valid_session_key(key)) return std::unexpected(not_found(key));
  auto settings = load_settings_from_disk();
  if (!settings) return std::unexpected(fmt::format("读取配置失败：{}", settings.error()));
  if (!*settings) return std::unexpected(std::string("尚未配置 API 信息，请先完成设置"));
  {
    auto agents = host.agents.lock();
    if (!agents) return std::unexpected(agents.error());
    if ((*agents)->contains(key)) return std::unexpected(std::string(kRunning));
  }
  auto found = find_session_file(key);
  if (!found) return std::unexpected(not_found(key));
  auto records = read_session_lines(found->path, key);
  if (!records) return std::unexpected(records.error());
  std::vector<Message> history = rebuild_conversation(*records, key);
  if (history.empty()) return std::unexpected(std::string(kNothingToContinue));
  const size_t count = history.size();
  if (after_read) after_read();

  const MonoInstant started = MonoClock::now();
  InputPair channel = make_input_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  fs::path log_path;
  {
    auto agents = host.agents.lock();
    if (!agents) return std::unexpected(agents.error());
    // A start under this key while the log was read keeps its session; there is one writer per log.
    if ((*agents)->contains(key)) return std::unexpected(std::string(kRunning));
    // Moves and purges hold this map while they change the log, so where it lies now it stays until
    // the session is entered: it was moved meanwhile (the same file elsewhere), or deleted.
    auto now = find_session_file(key);
    if (!now) return std::unexpected(not_found(key));
    log_path = std::move(now->path);
    // A log cut off mid-line gets its line break first, so the next record starts a line of its own.
    if (ends_mid_line(log_path)) (void)append_session_log_line(log_path, "");
    enter_agent_handle(host, **agents, key, log_path, started, channel.sender, stop);
  }

  SessionStart start{key,
                     make_provider_client(**settings, workspace_dir()),
                     log_path,
                     started,
                     std::move(channel.receiver),
                     stop,
                     std::move(history),
                     resumed_seq_start(*records)};
  auto shared_start = std::make_shared<SessionStart>(std::move(start));
  host.threads.start([&host, shared_start] { session_lifecycle(host, std::move(*shared_start)); });
  return fmt::format("已接上 {} 条历史消息，可以接着聊了", count);
}

}  // namespace velmo
