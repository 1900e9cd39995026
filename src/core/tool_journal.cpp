#include "core/tool_journal.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

bool kept_in_file_name(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Lines split at "\n", one "\r" before it removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string tool_journal_file_name(std::string_view session_key) {
  if (session_key.empty()) return "session.jsonl";
  std::string name;
  size_t i = 0;
  while (i < session_key.size()) {
    char32_t c = next_code_point(session_key, i);
    name += kept_in_file_name(c) ? static_cast<char>(c) : '_';
  }
  return name + ".jsonl";
}

fs::path tool_journal_path(std::string_view session_key) {
  return app_data_dir() / "tool-ledger" / tool_journal_file_name(session_key);
}

std::expected<void, std::string> append_tool_journal(const fs::path& path, std::string_view id, std::string_view tool,
                                                     std::string_view state, std::string_view note) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(std::string("no folder in the journal path"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));

  nlohmann::json line = nlohmann::json::object();
  line["id"] = std::string(id);
  line["note"] = std::string(note);
  line["state"] = std::string(state);
  line["t"] = static_cast<uint64_t>(std::max<int64_t>(unix_seconds(), 0));  // a clock before 1970 writes 0
  line["tool"] = std::string(tool);
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  return append_line(path, text);
}

ToolJournal load_tool_journal(const fs::path& path) {
  ToolJournal j;
  j.path = path;
  auto bytes = read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return j;

  std::vector<std::string_view> lines;
  for (std::string_view l : split_lines(*bytes)) {
    if (!trim_ws(l).empty()) lines.push_back(l);
  }
  size_t first = lines.size() > kToolJournalLoadLines ? lines.size() - kToolJournalLoadLines : 0;

  for (size_t k = first; k < lines.size(); ++k) {
    nlohmann::json v = nlohmann::json::parse(lines[k], nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto id_it = v.find("id");
    if (id_it == v.end() || !id_it->is_string()) continue;
    const std::string& id = id_it->get_ref<const std::string&>();
    if (id.empty()) continue;
    auto st = v.find("state");
    if (st == v.end() || !st->is_string()) continue;
    const std::string& state = st->get_ref<const std::string&>();
    if (state == "done") {
      auto note = v.find("note");
      j.done[id] = (note != v.end() && note->is_string()) ? note->get<std::string>() : std::string();
      j.started.erase(id);
    } else if (state == "started") {
      j.started.insert(id);
      j.done.erase(id);
    }
  }
  return j;
}

JournalVerdict journal_verdict(const ToolJournal& journal, std::string_view id) {
  if (auto it = journal.done.find(id); it != journal.done.end()) return {JournalState::Done, it->second};
  if (journal.started.contains(id)) return {JournalState::Started, {}};
  return {};
}

std::string tool_journal_note(std::string_view result_text) {
  return std::string(cut_chars(result_text, kToolJournalNoteChars));
}

void mark_step_started(ToolJournal& journal, std::string_view id, std::string_view tool) {
  journal.started.emplace(id);
  if (auto it = journal.done.find(id); it != journal.done.end()) journal.done.erase(it);
  (void)append_tool_journal(journal.path, id, tool, "started", "");
}

void mark_step_done(ToolJournal& journal, std::string_view id, std::string_view tool, std::string_view result_text) {
  if (auto it = journal.started.find(id); it != journal.started.end()) journal.started.erase(it);
  std::string note = tool_journal_note(result_text);
  journal.done.insert_or_assign(std::string(id), note);
  (void)append_tool_journal(journal.path, id, tool, "done", note);
}

}  // namespace velmo
