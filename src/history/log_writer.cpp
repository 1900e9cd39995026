#include "history/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <utility>
#include <vector>

#include "core/crash_points.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "history/log_store.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// The open writers by log path: one writer per log at a time.
struct OpenWriters {
  std::mutex mu;
  std::condition_variable closed;
  std::map<fs::path, SessionLogWriter*> by_path;
};

OpenWriters& open_writers() {
  static auto* writers = new OpenWriters();  // never destroyed: writers may close during static teardown
  return *writers;
}

// The length of the side file's records: its whole lines before the first NUL byte.
std::size_t kept_length(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  const std::size_t nl = bytes.rfind('\n');
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// Fills `out` from offset `at`; a file that ends first leaves it shorter.
std::expected<void, std::string> pread_all_at(int fd, std::string& out, std::size_t at) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return {};
}

std::expected<std::string, std::string> pread_all(int fd, std::size_t bytes) {
  std::string out(bytes, '\0');
  if (auto read = pread_all_at(fd, out, 0); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::optional<std::string> pwrite_all(int fd, std::string_view bytes, std::size_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error_text(errno);
    if (n == 0) return os_error_text(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// The log's last whole lines, the last first, without their line feeds (a torn line after them does
// not count); none when the log cannot be read.
std::vector<std::string> last_log_lines(const fs::path& log_path, std::size_t count) {
  std::vector<std::string> lines;
  const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lines;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A tail of the file, grown until it holds the lines asked for: a long line costs its length.
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    std::string tail;
    for (std::size_t want = 64 * 1024;; want *= 2) {
      const std::size_t n = std::min(want, size);
      tail.assign(n, '\0');
      auto read = pread_all_at(fd, tail, size - n);
      if (!read) break;
      const std::size_t breaks = static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n'));
      if (breaks <= count && n < size) continue;
      // From the last line feed back: each line ends at one and starts after the one before (or at
      // the file's start when all of it was read).
      std::size_t end = tail.rfind('\n');
      while (end != std::string::npos && lines.size() < count) {
        const std::size_t before = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
        if (before == std::string::npos && n < size) break;
        const std::size_t begin = before == std::string::npos ? 0 : before + 1;
        lines.push_back(tail.substr(begin, end - begin));
        end = before;
      }
      break;
    }
  }
  ::close(fd);
  return lines;
}

// The part of a side file's records `kept` that the log does not hold yet. A write-back cut short
// (a crash, a full disk) leaves the first of them in the log, the last one written at its end (or
// just before a torn line after it); each record is one line of its own (its number and times make
// it so), so the first kept line equal to that line ends what is in already.
std::string_view not_yet_in_log(std::string_view kept, const fs::path& log_path) {
  for (const std::string& last : last_log_lines(log_path, 2)) {
    std::size_t start = 0;
    while (start < kept.size()) {
      const std::size_t nl = kept.find('\n', start);
      if (nl == std::string_view::npos) break;
      if (kept.substr(start, nl - start) == last) return kept.substr(nl + 1);
      start = nl + 1;
    }
  }
  return kept;
}

}  // namespace

fs::path kept_records_path(const fs::path& log_path) {
  fs::path side = log_path;
  side += ".held";
  return side;
}

std::string read_kept_records(const fs::path& log_path) {
  const int fd = ::open(kept_records_path(log_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto read = read_rest(fd);
    if (read) text = std::move(*read);
  }
  ::close(fd);
  text.resize(kept_length(text));
  const std::string_view unwritten = not_yet_in_log(text, log_path);
  if (unwritten.size() < text.size()) text.erase(0, text.size() - unwritten.size());
  return text;
}

SessionLogWriter::SessionLogWriter(fs::path path, GapNote gap_note, std::size_t hold_limit, std::size_t reserve)
    : path_(std::move(path)),
      side_path_(kept_records_path(path_)),
      gap_note_(std::move(gap_note)),
      hold_limit_(hold_limit),
      reserve_(reserve) {
  {
    OpenWriters& w = open_writers();
    std::unique_lock lk(w.mu);
    w.closed.wait(lk, [&] { return !w.by_path.contains(path_); });
    w.by_path.emplace(path_, this);
    registered_ = true;
  }
  std::lock_guard hold(mu_);
  // Records an earlier writer kept go in first; the file is this writer's reserved room meanwhile.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (reserve_ > 0 ? O_CREAT : 0);
  side_fd_ = ::open(side_path_.c_str(), flags, 0644);
  if (side_fd_ < 0) return;
  struct stat st {};
  if (::fstat(side_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(side_fd_);
    side_fd_ = -1;
    return;
  }
  side_size_ = static_cast<std::size_t>(st.st_size);
  auto bytes = pread_all(side_fd_, side_size_);
  if (bytes) side_used_ = kept_length(*bytes);
  reserve_side();
}

SessionLogWriter::~SessionLogWriter() { (void)close(); }

void SessionLogWriter::reserve_side() {
  if (side_fd_ < 0 || reserve_ == 0 || side_size_ >= side_used_ + reserve_) return;
  // Zeros to the end of the room: the blocks are the file's now, so writing into them needs no space.
  if (::posix_fallocate(side_fd_, 0, static_cast<off_t>(side_used_ + reserve_)) == 0)
    side_size_ = side_used_ + reserve_;
}

std::optional<std::string> SessionLogWriter::write_side() {
  if (side_used_ == 0) return std::nullopt;
  auto text = pread_all(side_fd_, side_used_);
  if (!text) return text.error();
  // Written back at most once: what an earlier write-back already put in is skipped, so the side
  // file can stay as it is until every record is in, and a crash at any point leaves each one once.
  const std::string_view todo = not_yet_in_log(*text, path_);
  std::size_t start = 0;
  while (start < todo.size()) {
    const std::size_t nl = todo.find('\n', start);
    const std::string_view line = todo.substr(start, nl - start);
    if (!line.empty()) {
      if (auto w = append_session_log_line(path_, line); !w) return w.error();
      crash_point("kept-record-written-back");
    }
    start = nl + 1;
  }
  crash_point("kept-records-written-back");
  // All in: the side file is only room again.
  if (::ftruncate(side_fd_, 0) != 0) return os_error_text(errno);
  side_used_ = 0;
  side_size_ = 0;
  side_held_ = 0;
  reserve_side();
  return std::nullopt;
}

bool SessionLogWriter::hold_in_side(std::string_view line) {
  if (side_fd_ < 0 || side_used_ + line.size() + 1 > side_size_) return false;
  std::string bytes(line);
  bytes += '\n';
  // Into the reserved room, which needs no space; a write cut short leaves no line feed, so the
  // readers of the file take nothing of it, and the next record goes over it.
  if (pwrite_all(side_fd_, bytes, side_used_)) return false;
  side_used_ += bytes.size();
  ++side_held_;
  return true;
}

std::optional<std::string> SessionLogWriter::write_held() {
  if (auto failed = write_side()) return failed;
  while (!held_.empty()) {
    auto w = append_session_log_line(path_, held_.front());
    if (!w) return w.error();
    held_bytes_ -= held_.front().size();
    held_.pop_front();
  }
  // The records after the held ones were dropped: the log says so where they are missing.
  if (dropped_pending_ > 0) {
    if (gap_note_) {
      auto w = append_session_log_line(path_, gap_note_(dropped_pending_));
      if (!w) return w.error();
    }
    dropped_pending_ = 0;
  }
  return std::nullopt;
}

SessionLogWriter::Outcome SessionLogWriter::append(std::string_view line) {
  std::lock_guard hold(mu_);
  Outcome out;
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    // A line that could never be written is not worth keeping.
    out.written = false;
    out.error = "日志行里不能有换行";
    return out;
  }
  std::optional<std::string> failed = write_held();
  if (!failed) {
    auto w = append_session_log_line(path_, line);
    if (w) {
      in_spell_ = false;
      return out;
    }
    failed = std::move(w.error());
  }
  out.written = false;
  out.error = std::move(*failed);
  out.hold_began = !in_spell_;
  in_spell_ = true;
  // Once one record is dropped, none after it is held either until the held ones are in: a later
  // small record that still fits must not go in after the gap as if nothing were missing.
  if (dropped_pending_ > 0 || held_bytes_ + line.size() > hold_limit_) {
    out.drop_began = dropped_pending_ == 0;
    ++dropped_pending_;
    ++dropped_;
    return out;
  }
  // Into the side file at once, while its room lasts, so a crash loses none of it; the records that
  // do not fit wait in memory behind those.
  if (held_.empty() && hold_in_side(line)) return out;
  held_.emplace_back(line);
  held_bytes_ += line.size();
  return out;
}

bool SessionLogWriter::flush() {
  std::lock_guard hold(mu_);
  return !write_held();
}

SessionLogWriter::Kept SessionLogWriter::keep_locked() {
  Kept k;
  auto failed = write_held();
  if (!failed) return k;
  k.error = std::move(*failed);
  k.records = side_held_;
  if (held_.empty() && dropped_pending_ == 0) return k;  // only records already in the side file wait: they stay
  if (side_fd_ < 0) {
    // No room was reserved: the side file may still be made if the disk has room now.
    side_fd_ = ::open(side_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (side_fd_ >= 0) {
      struct stat st {};
      if (::fstat(side_fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        side_size_ = static_cast<std::size_t>(st.st_size);
        auto bytes = pread_all(side_fd_, side_size_);
        side_used_ = bytes ? kept_length(*bytes) : 0;
      } else {
        ::close(side_fd_);
        side_fd_ = -1;
      }
    }
  }
  auto note = [&](std::size_t missing) { return gap_note_ ? gap_note_(missing) + '\n' : std::string(); };
  auto kept = [&](std::size_t records, std::size_t missing) {
    held_.clear();
    held_bytes_ = 0;
    dropped_pending_ = 0;
    side_held_ += records;
    k.records = side_held_;
    k.missing = missing;
  };
  if (side_fd_ >= 0) {
    // Everything, if the disk takes it.
    std::string all;
    for (const std::string& line : held_) (all += line) += '\n';
    if (dropped_pending_ > 0) all += note(dropped_pending_);
    if (!pwrite_all(side_fd_, all, side_used_)) {
      side_used_ += all.size();
      side_size_ = std::max(side_size_, side_used_);
      kept(held_.size(), dropped_pending_);
      return k;
    }
    // Else what the reserved room holds, from the oldest, and a note for the rest.
    if (::ftruncate(side_fd_, static_cast<off_t>(side_size_)) == 0) {
      const std::size_t worst_note = note(held_.size() + dropped_pending_).size();
      const std::size_t room = side_size_ - side_used_;
      std::string fits;
      std::size_t records = 0;
      for (const std::string& line : held_) {
        if (fits.size() + line.size() + 1 + worst_note > room) break;
        (fits += line) += '\n';
        ++records;
      }
      const std::size_t missing = held_.size() - records + dropped_pending_;
      fits += note(missing);
      const std::size_t used = fits.size();
      if (used <= room) {
        // Zeros over what the failed attempt left in the room after them.
        const std::size_t dirty = std::min(all.size(), room);
        if (dirty > used) fits.append(dirty - used, '\0');
        if (!pwrite_all(side_fd_, fits, side_used_)) {
          side_used_ += used;
          kept(records, missing);
          return k;
        }
      }
    }
  }
  // Nowhere to keep them: the log's end says what is missing, if it can.
  const std::size_t missing = held_.size() + dropped_pending_;
  if (gap_note_) {
    auto w = append_session_log_line(path_, gap_note_(missing));
    if (w) {
      kept(0, missing);
      return k;
    }
    k.error = std::move(w.error());
  }
  k.missing = missing;
  k.unsaid = true;
  return k;
}

SessionLogWriter::Kept SessionLogWriter::keep() {
  std::lock_guard hold(mu_);
  if (closed_) return {};
  return keep_locked();
}

SessionLogWriter::Kept SessionLogWriter::close() {
  Kept k;
  {
    std::lock_guard hold(mu_);
    if (closed_) return k;
    closed_ = true;
    k = keep_locked();
    if (side_fd_ >= 0) {
      // The reserved room goes back; a side file without records goes altogether.
      if (side_used_ == 0) {
        (void)::unlink(side_path_.c_str());
      } else {
        (void)::ftruncate(side_fd_, static_cast<off_t>(side_used_));
      }
      ::close(side_fd_);
      side_fd_ = -1;
    }
  }
  if (registered_) {
    OpenWriters& w = open_writers();
    std::lock_guard lk(w.mu);
    w.by_path.erase(path_);
    registered_ = false;
    w.closed.notify_all();
  }
  return k;
}

std::size_t SessionLogWriter::held_records() const {
  std::lock_guard hold(mu_);
  return held_.size();
}

std::size_t SessionLogWriter::dropped_records() const {
  std::lock_guard hold(mu_);
  return dropped_;
}

void keep_open_session_logs() {
  OpenWriters& w = open_writers();
  std::lock_guard lk(w.mu);
  for (auto& [path, writer] : w.by_path) (void)writer->keep();
}

void write_kept_session_records() {
  for (std::string_view bucket : kSessionBuckets) {
    const fs::path dir = bucket_dir(std::string(bucket));
    std::vector<fs::path> logs;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("session-") && name.ends_with(".jsonl.held"))
        logs.push_back(dir / name.substr(0, name.size() - std::string_view(".held").size()));
    }
    for (const fs::path& log : logs) {
      {
        OpenWriters& w = open_writers();
        std::lock_guard lk(w.mu);
        if (w.by_path.contains(log)) continue;  // its session writes them itself
      }
      SessionLogWriter writer(log, {}, kHeldLogBytes, 0);
      (void)writer.flush();
    }
  }
}

}  // namespace velmo
