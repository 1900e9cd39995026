#include "mcp/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "mcp/reply_ids.h"

namespace velmo {

namespace {

constexpr size_t kReadChunk = 8u << 10;
// The room a channel's line reader keeps between lines; a longer line's is given back.
constexpr size_t kKeptLineRoom = 64u << 10;
// How much of a line that cannot be read is looked at for the id and method it begins with.
constexpr size_t kReplyHeadBytes = 1u << 20;

// One request's reply: filled at most once.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<Json, std::string>> value;

  void fill(std::expected<Json, std::string> v) {
    {
      std::lock_guard lk(mu);
      if (value) return;
      value = std::move(v);
    }
    cv.notify_all();
  }
};

// The outcome of one write that its sender waits for.
struct WriteDone {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<void, std::string>> value;

  void fill(std::expected<void, std::string> v) {
    {
      std::lock_guard lk(mu);
      value = std::move(v);
    }
    cv.notify_all();
  }
};

struct Outgoing {
  std::string bytes;  // the line, line feed included
  uint64_t id = 0;    // a request's id (its slot is in `slot`)
  std::shared_ptr<Slot> slot;
  std::shared_ptr<WriteDone> done;
  bool reader_reply = false;
};

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The log budget of a server's standard error.
class StderrBudget {
 public:
  // Whether a line costing `cost` bytes may be logged at `now`; when not, it is counted.
  bool take(size_t cost, std::chrono::steady_clock::time_point now) {
    if (!started_) {
      started_ = true;
      last_ = now;
    }
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    available_ = std::min(static_cast<double>(kMcpStderrLogBurst),
                          available_ + seconds * static_cast<double>(kMcpStderrLogBytesPerSecond));
    if (available_ < static_cast<double>(cost)) {
      ++skipped_;
      return false;
    }
    available_ -= static_cast<double>(cost);
    return true;
  }
  // The lines counted since the last call.
  uint64_t take_skipped() { return std::exchange(skipped_, 0); }

 private:
  double available_ = static_cast<double>(kMcpStderrLogBurst);
  std::chrono::steady_clock::time_point last_;
  bool started_ = false;
  uint64_t skipped_ = 0;
};

std::string shown_line(std::string_view line) {
  return std::string(cut_chars(decode_utf8_lossy(line), kMcpShownLineChars));
}

}  // namespace

struct McpChannel::State {
  std::string name;
  McpLog log;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  int wake_r = -1;  // readable once the channel is being torn down
  int wake_w = -1;
  std::atomic<bool> stopping{false};

  std::atomic<uint64_t> next_id{1};

  std::mutex pending_mu;
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> pending;
  bool reader_ended = false;

  mutable std::mutex queue_mu;
  mutable std::condition_variable queue_cv;
  std::deque<Outgoing> queue;
  bool writing = false;
  std::optional<std::string> write_failure;  // once set, every later write fails with it
  size_t queued_reply_bytes = 0;
  bool reply_overflow_logged = false;

  mutable std::mutex tail_mu;
  std::deque<std::string> tail;

  std::thread writer, out_reader, err_reader;

  void say(std::string line) {
    if (log) log(line);
  }

  // Writes all of `bytes`; the OS error text when it cannot, "" when the channel is being torn down.
  std::optional<std::string> write_all(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(in_fd, bytes.data() + off, bytes.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os_error_text(errno);
      pollfd fds[2] = {{in_fd, POLLOUT, 0}, {wake_r, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return os_error_text(errno);
      if (fds[1].revents) return std::string();
      if (fds[0].revents & (POLLERR | POLLNVAL)) return os_error_text(EPIPE);
    }
    return std::nullopt;
  }

  void run_writer() {
    // A write to a pipe whose reader is gone fails with EPIPE here instead of ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
      Outgoing item;
      std::optional<std::string> failed;
      {
        std::unique_lock lk(queue_mu);
        queue_cv.wait(lk, [&] { return stopping.load() || !queue.empty(); });
        if (stopping.load()) break;
        item = std::move(queue.front());
        queue.pop_front();
        if (item.reader_reply) queued_reply_bytes -= item.bytes.size();
        failed = write_failure;
        writing = !failed;
      }
      if (!failed) {
        failed = write_all(item.bytes);
        if (failed && failed->empty()) break;  // torn down mid-line
      }
      {
        std::lock_guard lk(queue_mu);
        writing = false;
        if (failed && !write_failure) write_failure = *failed;
      }
      queue_cv.notify_all();
      if (failed) {
        if (item.slot) {
          {
            std::lock_guard lk(pending_mu);
            pending.erase(item.id);
          }
          item.slot->fill(std::unexpected(fmt::format("写不进去：{}", *failed)));
        }
        if (item.done) item.done->fill(std::unexpected(*failed));
      } else if (item.done) {
        item.done->fill({});
      }
    }
    std::lock_guard lk(queue_mu);
    writing = false;
    queue_cv.notify_all();
  }

  // Queues a line; false when the writer has already failed (its failure text in `why`).
  void enqueue(Outgoing item) {
    {
      std::lock_guard lk(queue_mu);
      if (item.reader_reply) {
        if (queued_reply_bytes + item.bytes.size() > kMcpQueuedReplyCap) {
          if (!reply_overflow_logged) {
            reply_overflow_logged = true;
            say(fmt::format("[mcp:{}] 它发来的请求太多，回复排不上队，多出来的丢掉了\n", name));
          }
          return;
        }
        queued_reply_bytes += item.bytes.size();
      }
      queue.push_back(std::move(item));
    }
    queue_cv.notify_all();
  }

  // Reads lines from `fd` until its end, a failure or the tear-down. `cap` bounds a kept line;
  // `on_line(line, overflowed)` gets each, its line feed and a carriage return before it removed.
  // `on_quiet`, when given, is called whenever nothing has come for kMcpStderrQuiet.
  // Answers the read failure text, or nothing at the end of the stream or on tear-down.
  template <class OnLine>
  std::optional<std::string> read_lines(int fd, size_t cap, OnLine&& on_line,
                                        const std::function<void()>& on_quiet = nullptr) {
    std::string line;
    bool overflow = false;
    char buf[kReadChunk];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error_text(errno);
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
        const int ready = ::poll(fds, 2, on_quiet ? static_cast<int>(kMcpStderrQuiet.count()) : -1);
        if (ready < 0 && errno != EINTR) return os_error_text(errno);
        if (fds[1].revents) return std::nullopt;
        if (ready == 0) on_quiet();
        continue;
      }
      std::string_view chunk(buf, static_cast<size_t>(n));
      while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl);
        if (!overflow) {
          if (line.size() + piece.size() <= cap) {
            line.append(piece);
          } else {
            line.append(piece.substr(0, cap - line.size()));
            overflow = true;
          }
        }
        if (nl == std::string_view::npos) break;
        if (!overflow && !line.empty() && line.back() == '\r') line.pop_back();
        on_line(line, overflow);
        // A long line's room goes with it: a server's tool list can be tens of megabytes.
        if (line.capacity() > kKeptLineRoom) std::string().swap(line);
        line.clear();
        overflow = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    if (!line.empty() || overflow) {
      if (!overflow && line.back() == '\r') line.pop_back();
      on_line(line, overflow);
    }
    return std::nullopt;
  }

  void end_channel() {
    std::unordered_map<uint64_t, std::shared_ptr<Slot>> waiting;
    {
      std::lock_guard lk(pending_mu);
      reader_ended = true;
      waiting.swap(pending);
    }
    for (auto& [id, slot] : waiting) slot->fill(std::unexpected(std::string(kMcpChannelClosed)));
  }

  void not_json(std::string_view why, std::string_view line) {
    say(fmt::format("[mcp:{}] stdout 上有非 JSON 内容（规范不允许）：{} | {}\n", name, why, shown_line(line)));
  }

  void answer_server_request(const Json& msg, const std::string& method) {
    Json reply;
    if (method == "ping") {
      reply = Json{{"id", msg["id"]}, {"jsonrpc", "2.0"}, {"result", Json::object()}};
    } else {
      reply = Json{{"error", {{"code", -32601},
                              {"message", fmt::format("客户端（{}）没实现 {}，请用别的方式完成", kMcpClientName, method)}}},
                   {"id", msg["id"]},
                   {"jsonrpc", "2.0"}};
    }
    Outgoing item;
    item.bytes = dump_compact(reply);
    item.bytes += '\n';
    item.reader_reply = true;
    enqueue(std::move(item));
  }

  // The waiting request of the id, taken out of the table; nothing when none waits under it.
  std::shared_ptr<Slot> take_pending(uint64_t id) {
    std::lock_guard lk(pending_mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto slot = std::move(it->second);
    pending.erase(it);
    return slot;
  }

  // The one request waiting, taken out of the table; nothing when none or several wait.
  std::shared_ptr<Slot> take_only_pending() {
    std::lock_guard lk(pending_mu);
    if (pending.size() != 1) return nullptr;
    auto slot = std::move(pending.begin()->second);
    pending.clear();
    return slot;
  }

  // A line that cannot be read. When it may be a reply (it begins like a JSON object, or it is not
  // text at all), the request it answers fails now instead of at its time-out: the one whose id
  // stands as the line's own "id", or, when no id can be read there, the one request waiting (the
  // calls to a server take turns, so there is at most one). A line that reads as the server's own
  // request or notification, and plain text, fail nothing.
  void fail_unreadable_reply(std::string_view line, bool text, std::string_view why) {
    if (text && !trim_ws(line).starts_with('{')) return;
    const LineHead head = read_line_head(line.substr(0, kReplyHeadBytes));
    if (head.method) return;
    std::shared_ptr<Slot> slot;
    if (!head.id) slot = take_only_pending();
    else if (head.request) slot = take_pending(*head.request);
    if (slot) slot->fill(std::unexpected(fmt::format("应答读不懂（{}）", why)));
  }

  // Takes the reply apart: its result moves into the waiting slot instead of being copied.
  void deliver(Json& msg) {
    const Json& id = msg["id"];
    std::optional<uint64_t> key;
    if (id.is_number_unsigned()) key = id.get<uint64_t>();
    else if (id.is_number_integer() && id.get<int64_t>() >= 0) key = static_cast<uint64_t>(id.get<int64_t>());
    std::shared_ptr<Slot> slot = key ? take_pending(*key) : nullptr;
    const auto err = msg.find("error");
    // An error with a null id is the server saying it could not read a request: the one waiting.
    if (!slot && id.is_null() && err != msg.end()) slot = take_only_pending();
    if (!slot) {
      say(fmt::format("[mcp:{}] 收到一个没人认领的应答 id={}\n", name, shown_line(dump_compact(id))));
      // An id in another form (a text, a fraction) that still names a waiting request fails it.
      const std::optional<uint64_t> named = key ? std::nullopt : loose_request_id(id);
      if (auto waiting = named ? take_pending(*named) : nullptr)
        waiting->fill(std::unexpected(fmt::format("应答读不懂（id 写成了 {}）", dump_compact(id))));
      return;
    }
    if (err != msg.end()) {
      slot->fill(std::unexpected(mcp_error_text(*err)));
      return;
    }
    auto result = msg.find("result");
    slot->fill(result != msg.end() ? std::move(*result) : Json());
  }

  void handle_stdout_line(std::string_view raw, bool overflow) {
    if (overflow) {
      const std::string why = fmt::format("line longer than {} MiB", kMcpStdoutLineCap >> 20);
      not_json(why, raw);
      fail_unreadable_reply(raw, false, why);
      return;
    }
    if (!is_valid_utf8(raw)) {
      not_json("stream did not contain valid UTF-8", raw);
      fail_unreadable_reply(raw, false, "stream did not contain valid UTF-8");
      return;
    }
    const std::string_view line = trim_ws(raw);
    if (line.empty()) return;
    auto parsed = parse_json_strict(line);
    if (!parsed) {
      not_json(parsed.error().message, line);
      fail_unreadable_reply(line, true, parsed.error().message);
      return;
    }
    Json& msg = *parsed;
    const bool has_id = msg.is_object() && msg.contains("id");
    std::optional<std::string> method;
    if (msg.is_object()) {
      if (auto it = msg.find("method"); it != msg.end() && it->is_string()) method = it->get<std::string>();
    }
    if (!has_id && !method) {
      say(fmt::format("[mcp:{}] 收到一条既没有 id 也没有 method 的消息\n", name));
    } else if (!has_id) {
      if (*method == "notifications/message") {
        auto params = msg.find("params");
        say(fmt::format("[mcp:{}] {}\n", name, params != msg.end() ? shown_line(dump_compact(*params)) : "null"));
      }
    } else if (method) {
      answer_server_request(msg, *method);
    } else {
      deliver(msg);
    }
  }

  void run_stdout_reader() {
    auto failure = read_lines(out_fd, kMcpStdoutLineCap,
                              [this](std::string_view line, bool overflow) { handle_stdout_line(line, overflow); });
    if (failure) say(fmt::format("[mcp:{}] 读 stdout 出错：{}\n", name, *failure));
    end_channel();
    close_fd(out_fd);
  }

  void say_skipped(StderrBudget& budget) {
    if (const uint64_t n = budget.take_skipped())
      say(fmt::format("[mcp:{}] （stderr 输出太快，有 {} 行没有打印）\n", name, n));
  }

  void run_stderr_reader() {
    StderrBudget budget;
    read_lines(
        err_fd, kMcpStderrLineCap,
        [this, &budget](std::string_view raw, bool) {
          std::string line = decode_utf8_lossy(raw);
          if (line.size() > kMcpStderrLineCap) line.resize(floor_char_boundary(line, kMcpStderrLineCap));
          if (budget.take(line.size() + kMcpStderrLineCost, std::chrono::steady_clock::now())) {
            say_skipped(budget);
            say(fmt::format("[mcp:{}] {}\n", name, line));
          }
          std::lock_guard lk(tail_mu);
          if (tail.size() >= kMcpStderrTailLines) tail.pop_front();
          tail.push_back(std::move(line));
        },
        [this, &budget] { say_skipped(budget); });
    say_skipped(budget);
    close_fd(err_fd);
  }
};

McpLog console_mcp_log() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

McpChannel::McpChannel(std::string name, int in_fd, int out_fd, int err_fd, McpLog log)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.name = std::move(name);
  s.log = std::move(log);
  s.in_fd = in_fd;
  s.out_fd = out_fd;
  s.err_fd = err_fd;
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    s.wake_r = wake[0];
    s.wake_w = wake[1];
  }
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) set_nonblocking(fd);
  // Standard error first, so that nothing the server says at start is lost to a full pipe.
  if (s.err_fd >= 0) s.err_reader = std::thread([st = state_] { st->run_stderr_reader(); });
  if (s.out_fd >= 0) {
    s.out_reader = std::thread([st = state_] { st->run_stdout_reader(); });
  } else {
    s.end_channel();
  }
  s.writer = std::thread([st = state_] { st->run_writer(); });
}

McpChannel::~McpChannel() {
  State& s = *state_;
  s.stopping.store(true);
  if (s.wake_w >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(s.wake_w, &b, 1);
  }
  {
    std::lock_guard lk(s.queue_mu);
  }
  s.queue_cv.notify_all();
  for (std::thread* t : {&s.writer, &s.out_reader, &s.err_reader})
    if (t->joinable()) t->join();
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lk(s.pending_mu);
    waiting.swap(s.pending);
  }
  for (auto& [id, slot] : waiting) slot->fill(std::unexpected(std::string("连接断了")));
  for (int* fd : {&s.in_fd, &s.out_fd, &s.err_fd, &s.wake_r, &s.wake_w}) close_fd(*fd);
}

const std::string& McpChannel::name() const { return state_->name; }

uint64_t McpChannel::next_id() const { return state_->next_id.load(); }

std::expected<Json, std::string> McpChannel::request(std::string_view method, Json params,
                                                     std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
  State& s = *state_;
  const uint64_t id = s.next_id.fetch_add(1);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lk(s.pending_mu);
    if (s.reader_ended) return std::unexpected(std::string(kMcpChannelClosed));
    s.pending.emplace(id, slot);
  }
  Outgoing item;
  item.bytes =
      dump_compact(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}});
  item.bytes += '\n';
  item.id = id;
  item.slot = slot;
  s.enqueue(std::move(item));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(slot->mu);
  while (!slot->value) {
    const auto now = std::chrono::steady_clock::now();
    const bool stopped = stop && stop->load();
    if (stopped || now >= deadline) {
      lk.unlock();
      {
        std::lock_guard plk(s.pending_mu);
        s.pending.erase(id);
      }
      if (stopped) return std::unexpected(std::string(kMcpStopped));
      return std::unexpected(
          fmt::format("等了 {} 秒没反应", std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    slot->cv.wait_until(lk, std::min(deadline, now + kMcpStopTick));
  }
  return std::move(*slot->value);
}

std::expected<void, std::string> McpChannel::write_message(const Json& message, std::chrono::milliseconds wait) {
  auto done = std::make_shared<WriteDone>();
  Outgoing item;
  item.bytes = dump_compact(message);
  item.bytes += '\n';
  item.done = done;
  state_->enqueue(std::move(item));
  std::unique_lock lk(done->mu);
  if (!done->cv.wait_for(lk, wait, [&] { return done->value.has_value(); }))
    return std::unexpected(std::string("写入超时"));
  return *done->value;
}

std::vector<std::string> McpChannel::stderr_tail() const {
  std::lock_guard lk(state_->tail_mu);
  return {state_->tail.begin(), state_->tail.end()};
}

std::string McpChannel::failure_text(std::string_view message) const {
  std::string head = fmt::format("MCP 服务「{}」：{}", state_->name, message);
  const auto lines = stderr_tail();
  if (lines.empty()) return head;
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return fmt::format("{}\n它自己最后说了：\n{}", head, joined);
}

bool McpChannel::closed() const {
  std::lock_guard lk(state_->pending_mu);
  return state_->reader_ended;
}

void McpChannel::wait_writes_done(std::chrono::milliseconds wait) const {
  std::unique_lock lk(state_->queue_mu);
  state_->queue_cv.wait_for(lk, wait, [&] {
    return (!state_->writing && state_->queue.empty()) || state_->write_failure.has_value();
  });
}

std::string mcp_error_text(const Json& error) {
  int64_t code = 0;
  std::string message = "（没说原因）";
  if (error.is_object() && !error.empty()) {
    if (auto c = error.find("code"); c != error.end()) {
      if (c->is_number_integer() && !c->is_number_unsigned()) {
        code = c->get<int64_t>();
      } else if (c->is_number_unsigned() && c->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        code = static_cast<int64_t>(c->get<uint64_t>());
      }
    }
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
  }
  switch (code) {
    case -32700: return fmt::format("它收到的不是合法 JSON（{}）", message);
    case -32602: return fmt::format("参数不对（{}）", message);
    case -32601: return fmt::format("它不认识这个方法（{}）", message);
    default: return fmt::format("它报了个错：{}（代码 {}）", message, code);
  }
}

}  // namespace velmo
