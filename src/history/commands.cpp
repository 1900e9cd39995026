/*
 * Lists, renames, moves, purges and reads stored session logs, one "session-{key}.jsonl" per
 * session inside a bucket folder. Listing takes a title from the saved titles when there is one
 * and otherwise walks the start of the log for it. Rename, move, purge and the two reads first
 * resolve the key with find_session_file and give an error text when nothing is found. Titles and
 * owners live in indexes shared between sessions, so changing them means holding their lock from
 * load to save. The reads take a share of a memory budget before they load anything.
 */
#include "history/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/tool_journal.h"
#include "history/log_store.h"
#include "history/log_writer.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTitleFirstRead = 4 * 1024;
constexpr size_t kTitleReadChunk = 16 * 1024;

std::string not_found(std::string_view key) { return fmt::format("找不到会话 {}", key); }

// The key of "session-{key}.jsonl"; nothing for any other name.
std::optional<std::string_view> key_of_log_name(std::string_view name) {
  constexpr std::string_view kPrefix = "session-";
  constexpr std::string_view kSuffix = ".jsonl";
  // Names that are not valid UTF-8 are skipped, so a key returned from here is valid text.
  if (!is_valid_utf8(name)) return std::nullopt;
  // The name must be longer than prefix and suffix together (8 + 6 = 14), which rules out an empty
  // key and keeps the subtraction below from wrapping. "session-ab.jsonl" has 16 characters and
  // gives the 2 after the prefix, "ab".
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  return name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

uint64_t mtime_ms(const struct stat& st) {
  // A time before 1970 becomes 0; cast to unsigned it would turn into a huge number and sort as
  // the newest. 5 s and 250000000 ns give 5250.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// A non-object, a missing member and a member that is not a string all come back as nothing, so
// callers can pass a value whose shape they have not checked.
std::optional<std::string> json_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One line of the walk. True when it gave the title.
bool examine_title_line(std::string_view line, std::string& title, std::optional<std::string>& fallback) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Only a "prompt" or "assistant" record gives anything. Their kind shows literally in the line
  // unless the line writes letters as \u escapes, so other lines are passed over unparsed.
  if (line.find("\"prompt\"") == std::string_view::npos && line.find("\"assistant\"") == std::string_view::npos &&
      line.find("\\u") == std::string_view::npos)
    return false;
  if (!is_valid_utf8(line)) return false;
  auto v = parse_json_strict(line);
  if (!v || !v->is_object()) return false;
  auto kind = json_text(*v, "kind");
  if (!kind) return false;
  // A record without "raw" is read as this null value, from which neither branch below takes
  // anything. It is static so that the reference stays valid.
  static const Json kNoRaw;
  auto raw_it = v->find("raw");
  const Json& raw = raw_it != v->end() ? *raw_it : kNoRaw;
  if (*kind == "prompt") {
    auto text = json_text(raw, "text");
    if (!text) return false;
    std::string_view t = trim_ws(*text);
    // A blank prompt or the continue prompt names nothing; the walk goes on to later lines.
    if (t.empty() || t == kContinuePrompt) return false;
    title = cut_title(t, kDerivedTitleChars);
    return true;
  }
  // Only the first assistant text is kept, and false is still returned afterwards: a prompt
  // further down takes precedence over it.
  if (*kind == "assistant" && !fallback && raw.is_object()) {
    auto msg = raw.find("message");
    if (msg == raw.end() || !msg->is_object()) return false;
    auto content = msg->find("content");
    if (content == msg->end() || !content->is_array()) return false;
    for (const Json& block : *content) {
      if (json_text(block, "type") != std::optional<std::string>("text")) continue;
      auto text = json_text(block, "text");
      if (!text || trim_ws(*text).empty()) continue;
      fallback = cut_title(trim_ws(*text), kDerivedTitleChars);
      break;
    }
  }
  return false;
}

// The title walk over the log `name` opens in `dir_fd`: line by line from the start, reading a
// small first piece (the title is nearly always in the first lines) and more only as the walk needs.
std::string title_of_log(int dir_fd, const char* name) {
  // Opened without blocking: only a regular file is read, a pipe in its place gives no title.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kEmptySessionTitle;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kEmptySessionTitle;
  }
  std::string buf;
  size_t begin = 0;    // start of the next line in buf
  // Bytes before this hold no unexamined line break, so a long line that spans several reads is
  // not searched from its start each time.
  size_t scanned = 0;  // end of the part of buf searched for a line break
  size_t chunk = kTitleFirstRead;
  std::string title;
  std::optional<std::string> fallback;
  size_t lines = 0;
  bool done = false;
  bool eof = false;
  while (!done) {
    const size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      if (eof) {
        // The last line may lack its line break; it is examined as it stands once the file has
        // ended.
        if (begin < buf.size()) done = examine_title_line(std::string_view(buf).substr(begin), title, fallback);
        break;
      }
      // Examined lines are dropped and only the unfinished one is carried over. With 4096 bytes
      // read and the last break at 4000, begin is 4001, so 95 bytes remain, scanned becomes 95 and
      // the next piece lands behind them.
      buf.erase(0, begin);
      begin = 0;
      scanned = buf.size();
      ssize_t got = 0;
      // Grows the buffer without zeroing the new part, then sets its length to the old bytes plus
      // what was read. A failed read adds nothing and is handled after the call through `got`.
      buf.resize_and_overwrite(buf.size() + chunk, [&](char* p, size_t n) {
        const size_t old = n - chunk;
        do {
          got = ::read(fd, p + old, chunk);
        } while (got < 0 && errno == EINTR);
        return old + static_cast<size_t>(std::max<ssize_t>(got, 0));
      });
      if (got < 0) {
        ::close(fd);
        // A read error gives the empty title even when a fallback was already found.
        return kEmptySessionTitle;
      }
      // Only a read of zero bytes ends the file; a short read just leads to another round.
      eof = got == 0;
      chunk = kTitleReadChunk;
      continue;
    }
    done = examine_title_line(std::string_view(buf).substr(begin, nl - begin), title, fallback);
    begin = nl + 1;
    scanned = begin;
    // Lines passed over unparsed count too, which bounds the walk on a log that has no usable
    // prompt.
    if (++lines >= kTitleWalkLines) break;
  }
  ::close(fd);
  if (done) return title;
  return fallback ? *fallback : std::string(kEmptySessionTitle);
}

void remove_session_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;  // missing, or a file: left alone
  // remove_all takes a link as the link, inside the folder and at its top.
  fs::remove_all(dir, ec);
  // A failure is printed and not returned: purge_history gets here after the log is gone and still
  // reports success.
  if (ec) {
    std::fputs(fmt::format("[history] 附属目录没删干净（{}）：{}\n", dir.string(), os_error_text(ec)).c_str(), stderr);
    std::fflush(stderr);
  }
}

// "{key}-sub{digits}": folders older sub-agents kept their steps in.
bool is_sub_agent_folder(std::string_view name, std::string_view key) {
  // For key "ab", "ab-sub12" matches; "ab-sub" has no digits, "ab-sub1x" has a letter among them,
  // and "abc-sub1" belongs to another key.
  if (!name.starts_with(key)) return false;
  name.remove_prefix(key.size());
  if (!name.starts_with("-sub")) return false;
  name.remove_prefix(4);
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The session's tool journal and those of its sub-agents ("{key}-sub…"); nothing else of the folder.
void remove_tool_journals(std::string_view key) {
  const fs::path own = tool_journal_path(key);
  std::error_code ec;
  fs::remove(own, ec);
  const std::string name = own.filename().string();
  const std::string subs = name.substr(0, name.size() - std::string_view(".jsonl").size()) + "-sub";
  // Paths are collected first and removed after the walk, because it is unspecified whether a
  // directory iterator notices entries that vanish under it.
  std::vector<fs::path> found;
  for (fs::directory_iterator it(own.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with(subs) && n.ends_with(".jsonl") && !it->is_directory(ec)) found.push_back(it->path());
  }
  for (const auto& p : found) fs::remove(p, ec);
}

}  // namespace

OrderedJson history_item_json(const HistoryItem& item) {
  OrderedJson j = OrderedJson::object();
  j["key"] = item.key;
  j["title"] = item.title;
  j["custom"] = item.custom;
  j["updated_ms"] = item.updated_ms;
  j["bytes"] = item.bytes;
  return j;
}

// Tabs and line breaks become spaces so the title stays on one line, and trimming comes before
// cutting so outer blanks do not use up the limit. The ellipsis is added on top of the limit:
// "fix\nbug now" cut to 7 gives "fix bug…".
std::string cut_title(std::string_view text, size_t limit) {
  std::string flat(text);
  std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  std::string_view t = trim_ws(flat);
  std::string out(cut_chars(t, limit));
  if (out.size() < t.size()) out += "…";
  return out;
}

// AT_FDCWD makes a relative path start from the working directory; an absolute one is used as it
// is.
std::string derive_session_title(const fs::path& log_path) { return title_of_log(AT_FDCWD, log_path.c_str()); }

// Works in two phases: one thread reads the folder and collects the names, then workers stat the
// logs and find their titles. A bucket folder that cannot be opened gives an empty list, not an
// error.
std::vector<HistoryItem> list_history(std::string_view bucket, unsigned workers) {
  const Titles titles = load_titles();
  const fs::path dir = bucket_dir(std::string(bucket));
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return {};
  struct Entry {
    std::string name;  // "session-{key}.jsonl"
    HistoryItem item;
  };
  std::vector<Entry> entries;
  {
    // closedir also closes the descriptor handed to fdopendir, so the listing gets a duplicate;
    // the workers still need dir_fd.
    const int list_fd = ::dup(dir_fd);
    DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (d == nullptr) {
      if (list_fd >= 0) ::close(list_fd);
      ::close(dir_fd);
      return {};
    }
    const SessionOwners owners = load_session_owners();
    const std::optional<std::string> user = current_user_name();
    while (const struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      auto key = key_of_log_name(name);
      if (!key) continue;
      // Sessions are hidden only when they have a recorded owner other than the current user.
      // Without a user name, or without an owner entry for the key, the session is listed.
      if (user && !owners.empty()) {
        auto o = owners.find(std::string(*key));
        if (o != owners.end() && !equal_ignoring_ascii_case(o->second, *user)) continue;
      }
      Entry& entry = entries.emplace_back();
      entry.name = name;
      entry.item.key = *key;
    }
    ::closedir(d);
  }

  // Each entry is worked out on its own; the logs are spread over the cores.
  std::vector<char> keep(entries.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to one worker, so entries need no lock. The vector
    // must not grow while workers run, as they hold references into it.
    for (size_t i = next++; i < entries.size(); i = next++) {
      HistoryItem& item = entries[i].item;
      const char* name = entries[i].name.c_str();
      struct stat st {};
      // A log that vanished since the folder was read keeps its flag at 0 and drops out of the
      // list.
      if (::fstatat(dir_fd, name, &st, 0) != 0) continue;
      if (static_cast<uint64_t>(st.st_size) < kListedLogMinBytes) continue;
      item.bytes = static_cast<uint64_t>(st.st_size);
      // A saved title spares opening the log at all.
      if (auto t = titles.titles.find(item.key); t != titles.titles.end()) {
        item.title = t->second;
        item.custom = true;
      } else {
        item.title = title_of_log(dir_fd, name);
      }
      item.updated_ms = mtime_ms(st);
      keep[i] = 1;
    }
  };
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  // One worker per 16 logs at most, and at least one: 40 logs on 8 cores give min(8, 2) = 2. The
  // calling thread is one of them, so the loop below starts a single extra thread.
  workers = static_cast<unsigned>(std::min<size_t>(workers, std::max<size_t>(1, entries.size() / 16)));
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones started (and this one) do the listing
    }
  }
  work();
  // The workers use dir_fd, `entries` and `keep` by reference, so they must have ended before the
  // descriptor is closed and the results are gathered.
  for (auto& t : pool) t.join();
  ::close(dir_fd);

  std::vector<HistoryItem> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (keep[i]) out.push_back(std::move(entries[i].item));
  // Newest first; logs with equal times stay in the order the folder listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const HistoryItem& a, const HistoryItem& b) { return a.updated_ms > b.updated_ms; });
  return out;
}

std::expected<void, std::string> rename_history(std::string_view key, std::string_view title) {
  if (!find_session_file(key)) return std::unexpected(not_found(key));
  // Held from load to save, so that another change made under this lock in between is not
  // overwritten.
  std::lock_guard hold(titles_lock());
  auto titles = load_titles_checked();
  // Stops when the index cannot be loaded; saving from here would replace titles that were merely
  // unreadable.
  if (!titles) return std::unexpected(fmt::format("写入索引失败：{}", titles.error()));
  std::string_view t = trim_ws(title);
  // A blank title removes the saved one, and list_history then derives the title from the log
  // again.
  if (t.empty()) {
    titles->titles.erase(std::string(key));
  } else {
    titles->titles[std::string(key)] = cut_title(t, kCustomTitleChars);
  }
  return save_titles(*titles);
}

std::expected<void, std::string> move_history(std::string_view key, std::string_view to, const SessionInUse& in_use) {
  auto found = find_session_file(key);
  if (!found) return std::unexpected(not_found(key));
  // Already in the wanted bucket: success, without asking whether the session is in use.
  if (found->bucket == to) return {};
  const fs::path dir = bucket_dir(std::string(to));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败（{}）：{}", dir.string(), os_error_text(ec)));
  const fs::path dest = dir / session_log_file_name(key);
  const std::string taken = fmt::format("目标位置已经有同名会话：{}", dest.string());
  struct stat st {};
  // lstat looks at the name itself, so even a dangling link counts as taken.
  if (::lstat(dest.c_str(), &st) == 0) return std::unexpected(taken);
  auto failed = [&](int err) {
    return std::unexpected(fmt::format("移动失败（{} → {}）：{}。如果客户端正在用这个会话，先把它关掉。",
                                       found->path.string(), dest.string(), os_error_text(err)));
  };
  if (in_use && in_use(key)) return failed(EBUSY);
  // Never over an existing file, even one that appeared after the check.
  if (::renameat2(AT_FDCWD, found->path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, since the formatting that follows may change errno.
    const int err = errno;
    if (err == EEXIST) return std::unexpected(taken);
    return failed(err);
  }
  // Records kept beside the log go with it.
  (void)::renameat2(AT_FDCWD, kept_records_path(found->path).c_str(), AT_FDCWD, kept_records_path(dest).c_str(),
                    RENAME_NOREPLACE);
  return {};
}

// Accepts only sessions in the trash bucket. The log goes first: if that fails, nothing else has
// been touched. Once it is gone, `log_deleted` is told before the folder cleanup starts, and
// trouble with leftovers no longer changes the result.
std::expected<void, std::string> purge_history(std::string_view key, const SessionInUse& in_use,
                                               const std::function<void()>& log_deleted) {
  auto found = find_session_file(key);
  if (!found) return std::unexpected(not_found(key));
  if (found->bucket != "trash") {
    const char* label = found->bucket == "archived" ? "已归档" : "进行中";
    return std::unexpected(fmt::format("这个会话在「{}」里，不能直接彻底删除。先把它删进回收站。", label));
  }
  if (in_use && in_use(key)) return std::unexpected(fmt::format("删除失败：{}", os_error_text(EBUSY)));
  if (::unlink(found->path.c_str()) != 0) return std::unexpected(fmt::format("删除失败：{}", os_error_text(errno)));
  (void)::unlink(kept_records_path(found->path).c_str());
  if (log_deleted) log_deleted();

  const fs::path checkpoints = checkpoints_dir();
  remove_session_folder(checkpoints / std::string(key));
  {
    std::error_code ec;
    std::vector<fs::path> subs;
    for (fs::directory_iterator it(checkpoints, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (is_sub_agent_folder(it->path().filename().string(), key)) subs.push_back(it->path());
    for (const auto& p : subs) remove_session_folder(p);
  }
  remove_session_folder(session_images_dir(key));
  remove_tool_journals(key);

  {
    std::lock_guard hold(titles_lock());
    auto titles = load_titles_checked();
    // The index is written back only if it held an entry for this key. The titles lock is released
    // before the owners lock is taken, so the two are not held together here.
    if (titles && titles->titles.erase(std::string(key))) (void)save_titles(*titles);
  }
  {
    std::lock_guard hold(owners_lock());
    auto owners = load_session_owners_checked();
    if (owners && owners->erase(std::string(key))) (void)save_session_owners(*owners);
  }
  return {};
}

namespace {

// Besides its log, a read holds at most this many pieces in flight (the workers' and the one read).
constexpr uint64_t kPiecesInFlight = 8 + 1;
// Values parsed from a log take about this many times its text.
constexpr uint64_t kValuesPerLogByte = 8;
// What any read holds besides: its buffers, its answer's start.
constexpr uint64_t kReadBaseBytes = 64 * 1024;

// The log's size and that of the records kept beside it.
uint64_t log_bytes(const fs::path& log) {
  uint64_t bytes = 0;
  for (const fs::path& p : {log, kept_records_path(log)}) {
    struct stat st {};
    // A file that cannot be examined, such as absent kept records, counts as 0 bytes.
    if (::stat(p.c_str(), &st) == 0 && st.st_size > 0) bytes += static_cast<uint64_t>(st.st_size);
  }
  return bytes;
}

}  // namespace

// The estimate for a log read into parsed values: 1 MiB of log asks for 8 MiB plus the 64 KiB
// base.
uint64_t history_values_share(uint64_t log_bytes) { return log_bytes * kValuesPerLogByte + kReadBaseBytes; }

uint64_t history_text_share(uint64_t log_bytes) {
  // The answer (its room is taken at once), and each piece in flight twice: its text and its values' text.
  const uint64_t pieces = std::min<uint64_t>(log_bytes, kPiecesInFlight * kLogPieceBytes);
  // While the log is smaller than the pieces in flight, this is 3.5 times its size plus the base:
  // 100000 bytes give 100000 + 50000 + 200000 + 65536 = 415536. Beyond that the pieces term stays
  // constant and growth is 1.5 bytes per log byte.
  return log_bytes + log_bytes / 2 + 2 * pieces + kReadBaseBytes;
}

std::expected<HeldRead<std::vector<Json>>, std::string> read_history(std::string_view key, ReadBudget& budget) {
  auto found = find_session_file(key);
  if (!found) return std::unexpected(not_found(key));
  // Taken before reading, so the memory is accounted for before it is used. The share moves into
  // the result beside the values; if the read fails, it is destroyed on return.
  auto share = budget.take(history_values_share(log_bytes(found->path)));
  auto values = read_session_lines(found->path, key);
  if (!values) return std::unexpected(std::move(values.error()));
  return HeldRead<std::vector<Json>>{std::move(*values), std::move(share)};
}

std::expected<HeldRead<std::string>, std::string> read_history_text(std::string_view key, ReadBudget& budget) {
  auto found = find_session_file(key);
  if (!found) return std::unexpected(not_found(key));
  // Same order as in read_history, but with the text estimate, as the answer is one string and not
  // a parsed value per line.
  auto share = budget.take(history_text_share(log_bytes(found->path)));
  auto text = read_session_json_text(found->path, key);
  if (!text) return std::unexpected(std::move(text.error()));
  return HeldRead<std::string>{std::move(*text), std::move(share)};
}

std::optional<std::string> session_image_data_url(std::string_view key, std::string_view file) {
  auto img = read_session_image(key, file);
  if (!img) return std::nullopt;
  return fmt::format("data:{};base64,{}", img->media_type, img->base64);
}

// A path's native bytes need not be valid UTF-8, so the result is text to show and may differ from
// the real path.
std::string history_log_dir_text() { return decode_utf8_lossy(logs_dir().native()); }

}  // namespace velmo
