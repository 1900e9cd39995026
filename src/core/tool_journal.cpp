/*
 * Records tool calls in memory and as JSON lines on disk, so that a later load can tell which
 * calls had begun and which had finished. The id, the tool and the input digest together form the
 * key that loading, lookup and marking share. Marking changes the memory first and then appends a
 * line, so the running turn knows the state even when the append fails. Loading replays the lines
 * in file order, which lets the last state written for a key win.
 */
#include "core/tool_journal.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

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
  // The `<=` lets a text that ends in a line feed yield one last empty line, and an empty text
  // yield a single one: "a\r\nb\n" gives "a", "b" and "".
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

// A text member of a journal line; empty when it is missing or not a text.
std::string text_member(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string tool_journal_file_name(std::string_view session_key) {
  if (session_key.empty()) return "session.jsonl";
  std::string name;
  size_t i = 0;
  while (i < session_key.size()) {
    char32_t c = next_code_point(session_key, i);
    // The cast to char loses nothing, because the characters kept are all ASCII: "a.b/c" becomes
    // "a_b_c.jsonl".
    name += kept_in_file_name(c) ? static_cast<char>(c) : '_';
  }
  return name + ".jsonl";
}

fs::path tool_journal_path(std::string_view session_key) {
  return app_data_dir() / "tool-ledger" / tool_journal_file_name(session_key);
}

std::string tool_input_digest(const nlohmann::json& input) {
  // With the replace handler, invalid UTF-8 in the input becomes U+FFFD; the default handler would
  // throw here.
  const std::string text = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  // 16 digest bytes make 32 hexadecimal digits, plus the terminating null that sodium_bin2hex
  // writes and the returned string leaves out.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, sizeof digest * 2);
}

JournalCall journal_call(std::string_view tool, const nlohmann::json& input) {
  return JournalCall{std::string(tool), tool_input_digest(input)};
}

std::expected<void, std::string> append_tool_journal(const fs::path& path, std::string_view id, const JournalCall& call,
                                                     std::string_view state, std::string_view note) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(std::string("no folder in the journal path"));
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));

  nlohmann::json line = nlohmann::json::object();
  line["id"] = std::string(id);
  line["input"] = call.input;
  line["note"] = std::string(note);
  line["state"] = std::string(state);
  line["t"] = static_cast<uint64_t>(std::max<int64_t>(unix_seconds(), 0));  // a clock before 1970 writes 0
  line["tool"] = call.tool;
  // JSON escapes line feeds inside strings, so a note of several lines still takes one line of the
  // file.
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
  // With 620 non-empty lines, replay starts at index 120 and the older ones are ignored.
  size_t first = lines.size() > kToolJournalLoadLines ? lines.size() - kToolJournalLoadLines : 0;

  for (size_t k = first; k < lines.size(); ++k) {
    // Parsing without exceptions turns a broken line, such as one cut off in mid-write, into a
    // discarded value that the next check skips.
    nlohmann::json v = nlohmann::json::parse(lines[k], nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto id_it = v.find("id");
    if (id_it == v.end() || !id_it->is_string()) continue;
    const std::string& id = id_it->get_ref<const std::string&>();
    if (id.empty()) continue;
    auto st = v.find("state");
    if (st == v.end() || !st->is_string()) continue;
    const std::string& state = st->get_ref<const std::string&>();
    JournalKey key{id, text_member(v, "tool"), text_member(v, "input")};
    if (state == "done") {
      // The erase comes before the move, since `key` must not be used once it has been moved from.
      // It also keeps a call out of both collections at once. A state other than "done" or
      // "started" changes nothing.
      j.started.erase(key);
      j.done[std::move(key)] = text_member(v, "note");
    } else if (state == "started") {
      j.done.erase(key);
      j.started.insert(std::move(key));
    }
  }
  return j;
}

JournalKey journal_entry_key(std::string_view id, const JournalCall& call) {
  return JournalKey{std::string(id), call.tool, call.input};
}

JournalVerdict journal_verdict(const ToolJournal& journal, std::string_view id, const JournalCall& call) {
  const JournalKey key = journal_entry_key(id, call);
  if (auto it = journal.done.find(key); it != journal.done.end()) return {JournalState::Done, it->second};
  if (journal.started.contains(key)) return {JournalState::Started, {}};
  return {};
}

std::string tool_journal_note(std::string_view result_text) {
  return std::string(cut_chars(result_text, kToolJournalNoteChars));
}

void mark_step_started(ToolJournal& journal, std::string_view id, const JournalCall& call) {
  JournalKey key = journal_entry_key(id, call);
  // Dropping an earlier done entry makes a call that starts again count as unfinished until it is
  // marked done once more.
  journal.done.erase(key);
  journal.started.insert(std::move(key));
  (void)append_tool_journal(journal.path, id, call, "started", "");
}

void mark_step_done(ToolJournal& journal, std::string_view id, const JournalCall& call, std::string_view result_text) {
  JournalKey key = journal_entry_key(id, call);
  journal.started.erase(key);
  // The result is cut once, so the memory and the file hold the same note.
  std::string note = tool_journal_note(result_text);
  journal.done.insert_or_assign(std::move(key), note);
  (void)append_tool_journal(journal.path, id, call, "done", note);
}

}  // namespace velmo
