#include "checkpoint/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/base64.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "history/log_store.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

bool read_text(const Json& obj, const char* key, bool required, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_unsigned(const Json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

std::optional<FileState> read_file_state(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  FileState f;
  std::string raw;
  if (!read_text(v, "rel", true, f.rel) || !read_text(v, "state", true, f.state) ||
      !read_text(v, "after", false, f.after) || !read_text(v, "raw", false, raw)) {
    return std::nullopt;
  }
  if (!raw.empty()) {
    auto bytes = base64_decode(raw);
    if (!bytes || bytes->empty()) return std::nullopt;
    f.raw = std::move(*bytes);
  }
  return f;
}

}  // namespace

FileState file_state_for(std::string_view name, std::string state, std::string after) {
  FileState f;
  f.state = std::move(state);
  f.after = std::move(after);
  if (is_valid_utf8(name)) {
    f.rel = std::string(name);
  } else {
    f.rel = decode_utf8_lossy(name);
    f.raw = std::string(name);
  }
  return f;
}

fs::path checkpoint_session_dir(const fs::path& root, std::string_view key) { return root / std::string(key); }

fs::path checkpoint_files_dir(const fs::path& root, std::string_view key, uint64_t n) {
  return checkpoint_session_dir(root, key) / "files" / std::to_string(n);
}

std::optional<Checkpoint> parse_checkpoint_line(std::string_view line) {
  std::string_view text = trim_ws(line);
  if (text.empty()) return std::nullopt;
  JsonReadOptions opts;
  opts.reject_duplicate_keys = true;
  auto v = parse_json_strict(text, opts);
  if (!v || !v->is_object()) return std::nullopt;

  Checkpoint c;
  if (!read_unsigned(*v, "n", c.n) || !read_unsigned(*v, "t_ms", c.t_ms)) return std::nullopt;
  if (!read_text(*v, "tool", true, c.tool) || !read_text(*v, "label", true, c.label)) return std::nullopt;
  auto files = v->find("files");
  if (files == v->end() || !files->is_array()) return std::nullopt;
  for (const Json& f : *files) {
    auto fsr = read_file_state(f);
    if (!fsr) return std::nullopt;
    c.files.push_back(std::move(*fsr));
  }
  if (!read_text(*v, "kind", false, c.kind) || !read_text(*v, "note", false, c.note)) return std::nullopt;
  return c;
}

namespace {

// Every readable record of an index's text, in line order; a damaged line costs only itself.
std::vector<Checkpoint> parse_checkpoint_index(std::string_view text) {
  std::vector<Checkpoint> out;
  // Lines are split before decoding.
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(start, end - start);
    if (!is_valid_utf8(line)) {
      // skipped alone
    } else if (auto c = parse_checkpoint_line(line)) {
      out.push_back(std::move(*c));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::vector<Checkpoint> read_checkpoint_index(const fs::path& root, std::string_view key) {
  auto bytes = read_file(checkpoint_session_dir(root, key) / kCheckpointIndexFile);
  if (!bytes) return {};
  return parse_checkpoint_index(*bytes);
}

OrderedJson checkpoint_to_json(const Checkpoint& c) {
  OrderedJson files = OrderedJson::array();
  for (const FileState& f : c.files) {
    OrderedJson e = OrderedJson::object();
    e["rel"] = f.rel;
    e["state"] = f.state;
    e["after"] = f.after;
    if (!f.raw.empty()) e["raw"] = base64_encode(f.raw);
    files.push_back(std::move(e));
  }
  OrderedJson j = OrderedJson::object();
  j["n"] = c.n;
  j["t_ms"] = c.t_ms;
  j["tool"] = c.tool;
  j["label"] = c.label;
  j["files"] = std::move(files);
  j["kind"] = c.kind;
  j["note"] = c.note;
  return j;
}

std::string serialize_checkpoint(const Checkpoint& c) { return dump_compact(checkpoint_to_json(c)); }

bool is_valid_checkpoint_key(std::string_view key) {
  if (is_valid_session_key(key)) return true;
  const size_t sub = key.rfind("-sub");
  if (sub == std::string_view::npos || !is_valid_session_key(key.substr(0, sub))) return false;
  const std::string_view digits = key.substr(sub + 4);
  return !digits.empty() && digits.size() <= 20 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// The numbering's memory of one index, so that a step does not read the whole index again: the
// file as this process last read or appended to it (identity, size, times) with the count of its
// readable records and the largest step number among them. It stands only while the file still
// shows exactly that identity, size and those times.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileId file_id(const struct stat& st) {
  FileId id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct IndexMemo {
  FileId id;
  uint64_t records = 0;
  uint64_t above_all = 1;  // one more than the largest readable step number (below the top value)
  bool ends_with_newline = true;

  void add(const Checkpoint& c) {
    ++records;
    if (c.n < UINT64_MAX) above_all = std::max(above_all, c.n + 1);
  }
  uint64_t next() const { return std::max(records + 1, above_all); }
};

std::mutex& memo_mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, IndexMemo, std::less<>>& memos() {
  static auto* m = new std::map<std::string, IndexMemo, std::less<>>();
  return *m;
}
std::string memo_name(const fs::path& root, std::string_view key) {
  std::string name = root.native();
  name += '\0';
  name += key;
  return name;
}

// Step numbers handed out and not yet recorded, per checkpoint root and key.
std::mutex& reserved_mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::set<uint64_t>, std::less<>>& reserved_numbers() {
  static auto* m = new std::map<std::string, std::set<uint64_t>, std::less<>>();
  return *m;
}

// Whether a step's backup folder holds anything: a copy left there must never be mixed with the
// copies of another step under the same number.
bool folder_holds_something(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

// Writes `line` at the end of the open index with one write, after a "\n" when the file's last
// byte is not one (a line cut short stays a line of its own). `was` gets the file's state before.
// Answers the bytes written.
std::expected<size_t, std::string> append_on_own_line(int fd, std::string_view line, struct stat& was) {
  if (::fstat(fd, &was) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(was.st_mode)) return std::unexpected(os_error_text(EINVAL));
  std::string text;
  char last = '\n';
  if (was.st_size > 0 && ::pread(fd, &last, 1, was.st_size - 1) != 1) return std::unexpected(os_error_text(errno));
  if (last != '\n') text += '\n';
  text += line;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(os_error_text(w < 0 ? errno : EIO));
    done += static_cast<size_t>(w);
  }
  return done;
}

// Whether `line` (without its "\n") reads back as a record, and that record.
std::optional<Checkpoint> readable_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  return parse_checkpoint_line(line);
}

}  // namespace

namespace {

// Records held per checkpoint root and key, oldest first.
std::mutex& held_mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::vector<Checkpoint>, std::less<>>& held_records() {
  static auto* m = new std::map<std::string, std::vector<Checkpoint>, std::less<>>();
  return *m;
}

std::expected<void, std::string> append_one_locked(const fs::path& root, std::string_view key, const Checkpoint& record);

}  // namespace

fs::path checkpoint_step_mark(const fs::path& root, std::string_view key, uint64_t n) {
  return checkpoint_session_dir(root, key) / "files" / (std::to_string(n) + ".step");
}

fs::path checkpoint_reserved_mark(const fs::path& root, std::string_view key) {
  return checkpoint_session_dir(root, key) / "files" / "reserved.mark";
}

void reserve_mark_room(const fs::path& root, std::string_view key) {
  const fs::path room = checkpoint_reserved_mark(root, key);
  struct stat st {};
  if (::lstat(room.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kReservedMarkBytes))
    return;
  const int fd = ::open(room.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const std::string zeros(kReservedMarkBytes, '\0');
  const bool whole = ::pwrite(fd, zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size()) && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (!whole) fs::remove(room, ec);  // a room cut short would refuse the mark it is kept for
}

bool write_reserved_mark(const fs::path& root, std::string_view key, std::string_view mark) {
  if (mark.size() >= kReservedMarkBytes) return false;
  const fs::path room = checkpoint_reserved_mark(root, key);
  const int fd = ::open(room.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  std::string bytes(mark);
  bytes.resize(kReservedMarkBytes, '\0');
  const bool put = ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(kReservedMarkBytes) &&
                   ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                   ::fdatasync(fd) == 0;
  ::close(fd);
  return put;
}

std::optional<std::string> read_reserved_mark(const fs::path& root, std::string_view key) {
  auto bytes = read_file(checkpoint_reserved_mark(root, key));
  if (!bytes) return std::nullopt;
  bytes->resize(std::min(bytes->find('\0'), bytes->size()));
  if (bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

void remove_step_mark(const fs::path& root, std::string_view key, uint64_t n) {
  std::error_code ec;
  fs::remove(checkpoint_step_mark(root, key, n), ec);
  auto held = read_reserved_mark(root, key);
  if (!held) return;
  auto mark = parse_json_strict(*held);
  if (!mark || !mark->is_object() || !(*mark)["n"].is_number_unsigned() || (*mark)["n"].get<uint64_t>() != n) return;
  (void)write_reserved_mark(root, key, "");
}

std::string hold_checkpoint(const fs::path& root, std::string_view key, Checkpoint record, std::string failure) {
  {
    std::lock_guard r(reserved_mu());
    reserved_numbers()[memo_name(root, key)].insert(record.n);
  }
  std::lock_guard h(held_mu());
  held_records()[memo_name(root, key)].push_back(std::move(record));
  return failure;
}

size_t held_checkpoint_count(const fs::path& root, std::string_view key) {
  std::lock_guard h(held_mu());
  auto it = held_records().find(memo_name(root, key));
  return it == held_records().end() ? 0 : it->second.size();
}

uint64_t held_checkpoint_newest(const fs::path& root, std::string_view key) {
  std::lock_guard h(held_mu());
  auto it = held_records().find(memo_name(root, key));
  uint64_t newest = 0;
  if (it != held_records().end())
    for (const Checkpoint& c : it->second) newest = std::max(newest, c.n);
  return newest;
}

bool is_checkpoint_held(const fs::path& root, std::string_view key, uint64_t n) {
  std::lock_guard h(held_mu());
  auto it = held_records().find(memo_name(root, key));
  return it != held_records().end() &&
         std::any_of(it->second.begin(), it->second.end(), [n](const Checkpoint& c) { return c.n == n; });
}

std::expected<void, std::string> flush_held_checkpoints_locked(const fs::path& root, std::string_view key) {
  const std::string name = memo_name(root, key);
  for (;;) {
    Checkpoint next;
    {
      std::lock_guard h(held_mu());
      auto it = held_records().find(name);
      if (it == held_records().end()) return {};
      if (it->second.empty()) {
        held_records().erase(it);
        return {};
      }
      next = it->second.front();
    }
    if (auto put = append_one_locked(root, key, next); !put) return put;
    {
      std::lock_guard h(held_mu());
      auto& queue = held_records()[name];
      queue.erase(queue.begin());
      if (queue.empty()) held_records().erase(name);
    }
    release_checkpoint_number(root, key, next.n);
  }
}

std::expected<void, std::string> flush_held_checkpoints(const fs::path& root, std::string_view key) {
  std::lock_guard hold(checkpoint_key_lock(key));
  return flush_held_checkpoints_locked(root, key);
}

std::expected<void, std::string> append_checkpoint_index(const fs::path& root, std::string_view key,
                                                         const Checkpoint& record) {
  std::lock_guard hold(checkpoint_key_lock(key));
  if (auto held = flush_held_checkpoints_locked(root, key); !held) return held;
  return append_one_locked(root, key, record);
}

namespace {

std::expected<void, std::string> append_one_locked(const fs::path& root, std::string_view key, const Checkpoint& record) {
  const fs::path dir = checkpoint_session_dir(root, key);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("创建目录失败（{}）：{}", dir.string(), os_error_text(ec)));
  std::string line = serialize_checkpoint(record);
  line += '\n';

  const fs::path index = dir / kCheckpointIndexFile;
  const int fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    forget_checkpoint_index_memo(root, key);
    return std::unexpected(os_error_text(errno));
  }
  struct stat was {};
  struct stat now {};
  const std::expected<size_t, std::string> put = append_on_own_line(fd, line, was);
  const bool now_known = put && ::fstat(fd, &now) == 0 && now.st_size == was.st_size + static_cast<off_t>(*put);
  ::close(fd);
  if (!put) {
    forget_checkpoint_index_memo(root, key);
    return std::unexpected(put.error());
  }
  remove_step_mark(root, key, record.n);

  // The memory of the index follows the append when it knew the file just before it and nobody
  // else wrote in between; otherwise it goes, and the next number reads the index. Writers of an
  // index only ever add lines or replace the file, so the size or the identity tells a later change.
  std::lock_guard m(memo_mu());
  const std::string name = memo_name(root, key);
  auto it = memos().find(name);
  IndexMemo memo;
  bool known = now_known;
  if (known && was.st_size != 0) {
    known = it != memos().end() && it->second.id == file_id(was) && it->second.ends_with_newline;
    if (known) memo = it->second;
  }
  if (!known) {
    if (it != memos().end()) memos().erase(it);
    return {};
  }
  if (auto c = readable_line(std::string_view(line).substr(0, line.size() - 1))) memo.add(*c);
  memo.id = file_id(now);
  memo.ends_with_newline = true;
  memos()[name] = memo;
  return {};
}

}  // namespace

std::expected<bool, std::string> insert_checkpoint_index(const fs::path& root, std::string_view key,
                                                         const Checkpoint& record) {
  std::lock_guard hold(checkpoint_key_lock(key));
  if (auto held = flush_held_checkpoints_locked(root, key); !held) return std::unexpected(held.error());
  const fs::path index = checkpoint_session_dir(root, key) / kCheckpointIndexFile;
  std::string text = read_file(index).value_or(std::string());
  // The offset of the first line that reads as a later step's record.
  std::optional<size_t> later;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string::npos ? text.size() : nl;
    if (auto c = readable_line(std::string_view(text).substr(start, end - start))) {
      if (c->n == record.n) return false;
      if (c->n > record.n && !later) later = start;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!later) {
    if (auto put = append_one_locked(root, key, record); !put) return std::unexpected(put.error());
    return true;
  }
  text.insert(*later, serialize_checkpoint(record) + "\n");
  auto written = write_atomic(index, text);
  forget_checkpoint_index_memo(root, key);
  if (!written) return std::unexpected(written.error());
  remove_step_mark(root, key, record.n);
  return true;
}

void forget_checkpoint_index_memo(const fs::path& root, std::string_view key) {
  std::lock_guard m(memo_mu());
  memos().erase(memo_name(root, key));
}

namespace {

// One lock per key of a family; the locks live as long as the process.
struct KeyLocks {
  std::mutex map_mu;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;

  std::mutex& of(std::string_view key) {
    std::lock_guard hold(map_mu);
    auto it = locks.find(key);
    if (it == locks.end()) it = locks.emplace(std::string(key), std::make_unique<std::mutex>()).first;
    return *it->second;
  }
};

}  // namespace

std::mutex& checkpoint_key_lock(std::string_view key) {
  static auto* locks = new KeyLocks();
  return locks->of(key);
}

std::mutex& checkpoint_recovery_lock(std::string_view key) {
  static auto* locks = new KeyLocks();
  return locks->of(key);
}


uint64_t reserve_checkpoint_number(const fs::path& root, std::string_view key) {
  std::lock_guard hold(checkpoint_key_lock(key));
  uint64_t n = next_checkpoint_number(root, key);
  std::lock_guard r(reserved_mu());
  auto& taken = reserved_numbers()[memo_name(root, key)];
  auto used = [&](uint64_t m) {
    std::error_code ec;
    return taken.contains(m) || folder_holds_something(checkpoint_files_dir(root, key, m)) ||
           fs::exists(checkpoint_step_mark(root, key, m), ec);
  };
  while (used(n) && n < UINT64_MAX) ++n;
  taken.insert(n);
  return n;
}

void release_checkpoint_number(const fs::path& root, std::string_view key, uint64_t n) {
  std::lock_guard r(reserved_mu());
  auto it = reserved_numbers().find(memo_name(root, key));
  if (it == reserved_numbers().end()) return;
  it->second.erase(n);
  if (it->second.empty()) reserved_numbers().erase(it);
}

bool is_eval_checkpoint_key(std::string_view key) { return key == kEvalCheckpointKey; }

uint64_t next_checkpoint_number(const fs::path& root, std::string_view key) {
  // A file changed after it was read shows a later change time than the one read with it, unless
  // the change fell in the same tick of the file system's clock: an index whose times are not older
  // than the moment it was read is read again the next time.
  timespec asked{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &asked);
  const std::string name = memo_name(root, key);
  const fs::path index = checkpoint_session_dir(root, key) / kCheckpointIndexFile;
  struct stat st {};
  const bool plain = ::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  {
    std::lock_guard m(memo_mu());
    auto it = memos().find(name);
    if (it != memos().end()) {
      if (plain && it->second.id == file_id(st)) return it->second.next();
      memos().erase(it);
    }
  }
  IndexMemo memo;
  auto text = read_file(index);
  if (!text) return memo.next();
  for (const Checkpoint& c : parse_checkpoint_index(*text)) memo.add(c);
  // The memory is kept only when the stat surely describes what was read: a replacement between the
  // two shows a new identity next time, and a change after it a later time.
  if (plain && before(st.st_ctim, asked) && before(st.st_mtim, asked)) {
    memo.id = file_id(st);
    memo.ends_with_newline = text->empty() || text->back() == '\n';
    std::lock_guard m(memo_mu());
    memos()[name] = memo;
  }
  return memo.next();
}

OrderedJson checkpoint_list_json(const fs::path& root, std::string_view key) {
  OrderedJson out = OrderedJson::array();
  if (!is_valid_session_key(key)) return out;
  // Records held for a full disk go in as soon as there is room: the list is one chance.
  (void)flush_held_checkpoints(root, key);
  for (const Checkpoint& c : read_checkpoint_index(root, key)) out.push_back(checkpoint_to_json(c));
  return out;
}

}  // namespace velmo
