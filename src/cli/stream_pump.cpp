/*
 * Turns the byte streams of a CLI child into lines, log entries and bus events on detached,
 * counted reader threads. read_lines polls the descriptor and passes bytes through a LineSplitter
 * to the pump's callback; the standard-output pump also uses the tick between reads to watch for a
 * leader that has already exited. When its output ends, that pump tries to take the session's
 * entry, and the result decides which "session-exit" is sent. The standard-error pump only logs
 * and forwards.
 */
#include "cli/stream_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cli/child.h"
#include "cli/queued_writer.h"
#include "core/json.h"
#include "core/text.h"
#include "history/stream_line.h"

namespace velmo {

namespace {

// Upper bound of one poll, and so roughly how late a tick can notice that the leader has exited.
constexpr int kQuietTickMs = 100;

// `mu` guards `running`; `cv` is signalled at each decrement, so wait_cli_readers_idle wakes to
// look at the count again.
struct ReaderCount {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

ReaderCount& reader_count() {
  static auto* c = new ReaderCount();  // outlives detached readers at process exit
  return *c;
}

// A log opened once for appending; each line goes out in one write. Failures are ignored.
class AppendLog {
 public:
  explicit AppendLog(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
  ~AppendLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  AppendLog(const AppendLog&) = delete;
  AppendLog& operator=(const AppendLog&) = delete;
  // The line feed is joined to the text first, so that one append normally carries both. The loop
  // finishes a short write and retries after a signal; any other error drops the rest of the line.
  void line(std::string_view text) {
    if (fd_ < 0) return;
    std::string whole;
    whole.reserve(text.size() + 1);
    whole.append(text).push_back('\n');
    std::string_view rest = whole;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::expected<Json, std::string> parse_json_value(std::string_view text) {
  JsonReadOptions options;
  options.max_depth = kCliLineMaxDepth;
  auto value = parse_json_strict(text, options);
  if (!value) return std::unexpected(value.error().message);
  return std::move(*value);
}

// Feeding "ab\r\ncd" delivers "ab" and keeps "cd" in `pending_`; a later "\n" delivers "cd". UTF-8
// is checked on the completed line rather than on each chunk, so a character split between two
// reads stays whole.
void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& on_line) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(bytes);
      return;
    }
    pending_.append(bytes.substr(0, lf));
    bytes.remove_prefix(lf + 1);
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    std::string line = is_valid_utf8(pending_) ? std::move(pending_) : decode_utf8_lossy(pending_);
    pending_.clear();
    on_line(std::move(line));
  }
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string line = is_valid_utf8(pending_) ? std::move(pending_) : decode_utf8_lossy(pending_);
  pending_.clear();
  return line;
}

void read_lines(int fd, const std::function<bool(std::string)>& on_line, const std::function<void()>& tick) {
  LineSplitter splitter;
  bool stopped = false;
  // One chunk can complete several lines and feed cannot be halted midway, so after a refusal the
  // remaining lines of that chunk are dropped here.
  const auto deliver = [&](std::string line) {
    if (stopped || trim_ws(line).empty()) return;
    if (!on_line(std::move(line))) stopped = true;
  };
  char buf[kPumpReadBytes];
  while (!stopped) {
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, kQuietTickMs);
    // An interrupted poll is no end of the stream: it falls through to the tick, and the loop
    // polls again.
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
      } else {
        splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), deliver);
      }
    }
    if (tick) tick();
  }
  if (!stopped) {
    if (auto last = splitter.finish()) deliver(std::move(*last));
  }
}

// Formatted by hand to fix the member order. Each string is dumped as JSON, which quotes and
// escapes it, while `raw` is embedded as a value. A negative time is sent as 0.
std::string session_event_payload(std::string_view key, uint64_t seq, std::string_view kind, std::string_view sub,
                                  int64_t t_ms, const Json& raw) {
  return fmt::format(R"({{"key":{},"seq":{},"kind":{},"sub":{},"t_ms":{},"raw":{}}})", dump_compact(Json(key)), seq,
                     dump_compact(Json(kind)), dump_compact(Json(sub)), t_ms < 0 ? 0 : t_ms, dump_compact(raw));
}

std::filesystem::path stderr_log_path(const std::filesystem::path& session_log) {
  std::filesystem::path p = session_log;
  p.replace_extension("stderr.log");
  return p;
}

void pump_session_stdout(StdoutPump pump) {
  {
    AppendLog log(pump.log_path);
    uint64_t seq = 0;
    std::optional<MonoInstant> leader_gone;
    read_lines(
        pump.fd,
        [&](std::string line) {
          // A line that does not parse is still numbered, logged and sent, wrapped as
          // {"_unparsed": line}, so `seq` has no gaps.
          auto parsed = parse_json_value(line);
          Json value = parsed ? std::move(*parsed) : Json{{"_unparsed", line}};
          log.line(line);
          const auto cls = classify_stream_line(value);
          pump.bus->emit("session-event",
                         session_event_payload(pump.key, seq, cls.kind, cls.sub, ms_since(pump.started), value));
          ++seq;
          return true;
        },
        [&] {
          // The leader ended while something it left holds the output open: that gets the grace.
          if (!pump.child) return;
          // The grace counts from the tick that first sees an exit code. With 2000 ms, the first
          // tick at or after that span ends the job; the processes holding the output then go, and
          // read_lines can reach the stream's end.
          if (!leader_gone) {
            if (pump.child->exit_code()) leader_gone = MonoClock::now();
          } else if (MonoClock::now() - *leader_gone >= pump.grace) {
            pump.child->end_job();
          }
        });
    close_fd(pump.fd);

    // Taking the entry settles who ends the session. Nothing returned means it was no longer
    // listed, so the exit is reported as stopped, with no code, and the child is left to whoever
    // took it.
    std::optional<CliSession> entry = pump.take_entry ? pump.take_entry() : std::nullopt;
    std::string payload;
    if (!entry) {
      payload = fmt::format(R"({{"key":{},"code":null,"reason":"已停止"}})", dump_compact(Json(pump.key)));
    } else {
      std::optional<int> code;
      if (entry->child) {
        // The leader gets the grace to exit by itself before the job is ended, so that its own
        // code is the one reported. If it did not make it in time, the code is asked for once more
        // after the job's end.
        code = entry->child->wait_exit(pump.grace);
        entry->child->end_job();
        if (!code) code = entry->child->exit_code();
      }
      // Input and entry are released before "session-exit" goes out, so a listener reacting to the
      // event finds this pump no longer holding the entry.
      if (entry->input) entry->input->close();
      entry.reset();
      if (!code) {
        payload = fmt::format(R"({{"key":{},"code":null,"reason":"退出代码读取失败"}})", dump_compact(Json(pump.key)));
      } else {
        const std::string reason = *code == 0 ? std::string("正常结束") : fmt::format("异常退出（代码 {}）", *code);
        payload = fmt::format(R"({{"key":{},"code":{},"reason":{}}})", dump_compact(Json(pump.key)), *code,
                              dump_compact(Json(reason)));
      }
    }
    pump.bus->emit("session-exit", payload);
  }
}

void pump_session_stderr(StderrPump pump) {
  AppendLog log(pump.log_path);
  const auto emit = [&](const std::string& line) {
    pump.bus->emit("session-stderr",
                   fmt::format(R"({{"key":{},"line":{}}})", dump_compact(Json(pump.key)), dump_compact(Json(line))));
  };
  if (pump.first_line) emit(*pump.first_line);
  read_lines(
      pump.fd,
      [&](std::string line) {
        log.line(line);
        emit(line);
        return true;
      },
      {});
  close_fd(pump.fd);
}

std::size_t running_cli_readers() {
  auto& c = reader_count();
  std::lock_guard lk(c.mu);
  return c.running;
}

bool wait_cli_readers_idle(std::chrono::milliseconds limit) {
  auto& c = reader_count();
  std::unique_lock lk(c.mu);
  return c.cv.wait_for(lk, limit, [&] { return c.running == 0; });
}

bool start_cli_reader(std::function<void()> body) {
  auto& c = reader_count();
  {
    // Counted before the thread exists: otherwise a waiter could see zero while a reader is about
    // to run. If the thread cannot start, the handler below takes the count back.
    std::lock_guard lk(c.mu);
    ++c.running;
  }
  try {
    std::thread([body = std::move(body)] {
      body();
      auto& count = reader_count();
      std::lock_guard lk(count.mu);
      --count.running;
      count.cv.notify_all();
    }).detach();
    return true;
  } catch (const std::exception&) {
    std::lock_guard lk(c.mu);
    --c.running;
    c.cv.notify_all();
    return false;
  }
}

}  // namespace velmo
