/*
 * Builds the environment that children get on top of ours, and runs a job's command to its end.
 * The first part reads folders from the suite file, keeps those that exist and puts them in front
 * of PATH. run_in_job starts the command through spawn_in_job, then one thread polls the output
 * pipes and the exit descriptor together and passes the bytes to one sink per stream. Closing a
 * pipe's descriptor marks that stream as finished, and the loop relies on this mark to tell when
 * an exited command's output is complete.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/dirs.h"

namespace velmo::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> real_getenv(const char* name) { return env_var(name); }

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links
}

}  // namespace

std::string last_os_error_with_context(std::string_view operation) {
  return fmt::format("{}失败（Linux 错误码 {}）", operation, static_cast<unsigned>(errno));
}

// ---- Suite environment ----

std::optional<fs::path> suite_file_path() {
  auto cfg = xdg_config_home();
  if (!cfg) return std::nullopt;
  return *cfg / "velmo" / "suite.json";
}

std::optional<fs::path> read_suite_dir_in(const fs::path& suite_file, std::string_view value_name) {
  std::ifstream in(suite_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  // Without exceptions a broken text gives a discarded value, which is not an object, so a damaged
  // file ends up like a missing one.
  const auto doc = nlohmann::json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(std::string(value_name));
  if (it == doc.end()) return std::nullopt;
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_array()) {
    for (const auto& part : *it) {
      if (!part.is_string()) return std::nullopt;
      // The separator depends on the text so far, not on the position: ["", "/a", "/b"] gives
      // "/a\n/b" without a leading line feed.
      if (!text.empty()) text += '\n';
      text += part.get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // The trailing NULs had to go first, as trim_blank does not count them as blank and would stop
  // at them.
  const std::string_view trimmed = trim_blank(text);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

std::optional<fs::path> read_suite_dir(std::string_view value_name) {
  const auto file = suite_file_path();
  if (!file) return std::nullopt;
  return read_suite_dir_in(*file, value_name);
}

EnvPairs apply_suite_env_with(const std::optional<fs::path>& suite_file,
                              std::optional<std::string> (*getenv_fn)(const char*)) {
  EnvPairs pairs = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};

  std::vector<fs::path> candidates;
  const auto registered = [&](std::string_view name, const char* sub) {
    if (!suite_file) return;
    if (auto dir = read_suite_dir_in(*suite_file, name)) {
      // The subfolder comes before its parent, so its programs are found first.
      candidates.push_back(*dir / sub);
      candidates.push_back(*dir);
    }
  };
  registered("InstallDir", "python");
  registered("PopplerDir", "bin");
  registered("LoDir", "program");
  for (const char* var : {"LOCALAPPDATA", "PROGRAMFILES", "ProgramFiles(x86)"}) {
    if (auto v = getenv_fn(var)) candidates.push_back(fs::path(*v) / "Pandoc");
  }

  std::vector<fs::path> kept;
  for (const auto& c : candidates) {
    if (!is_folder(c)) continue;
    // A, A, B becomes A, B, but A, B, A stays as it is; the first hit on PATH is the same either
    // way.
    if (!kept.empty() && kept.back() == c) continue;  // adjacent duplicates only
    kept.push_back(c);
  }
  // With no folder to add there is no PATH pair at all, and the child keeps the PATH it inherits.
  if (kept.empty()) return pairs;

  std::string path;
  for (const auto& k : kept) {
    if (!path.empty()) path += ':';
    path += k.native();
  }
  // A blank PATH is left out. Otherwise /s/python, /s and a PATH of /usr/bin give
  // "/s/python:/s:/usr/bin".
  if (auto own = getenv_fn("PATH"); own && !trim_blank(*own).empty()) {
    path += ':';
    path += *own;
  }
  pairs.emplace_back("PATH", std::move(path));
  return pairs;
}

EnvPairs apply_suite_env() { return apply_suite_env_with(suite_file_path(), &real_getenv); }

void build_child_env(ChildCommand& command) {
  // A later pair wins, so these override pairs of the same name that the command already holds.
  for (auto& pair : apply_suite_env()) command.env.push_back(std::move(pair));
}

// ---- Run and wait ----

namespace {

// Keeps a stream's first bytes up to a cap; the rest is drained and dropped.
class KeepSink final : public OutputSink {
 public:
  KeepSink(std::string& into, size_t cap) : into_(into), cap_(cap) {}
  void append(std::string_view bytes) override {
    // With a cap of 10 and 8 bytes kept, a piece of 5 adds 2 and loses 3. The comparison keeps the
    // unsigned subtraction from wrapping when the string is already past the cap.
    const size_t room = into_.size() < cap_ ? cap_ - into_.size() : 0;
    into_.append(bytes.substr(0, std::min(room, bytes.size())));
  }

 private:
  std::string& into_;
  size_t cap_;
};

}  // namespace

std::expected<JobRun, std::string> run_in_job(const ChildCommand& command, std::chrono::milliseconds timeout,
                                              const std::atomic<bool>* stop, std::chrono::milliseconds tick,
                                              size_t max_kept, RunSinks sinks) {
  using Clock = std::chrono::steady_clock;
  if (stop && stop->load()) return JobRun{JobRun::End::Stopped, 0, {}, {}};
  ChildCommand piped = command;
  piped.in = StreamMode::Null;
  piped.out = StreamMode::Pipe;
  piped.err = StreamMode::Pipe;
  // A terminal would make spawn_in_job ignore the modes set above, leaving no pipes to read.
  piped.terminal.reset();
  auto spawned = spawn_in_job(piped);
  if (!spawned) return std::unexpected(spawned.error());
  // The local object owns the job, so the error returns below end it through the destructor.
  JobChild child = std::move(*spawned);
  // drain reads until EAGAIN; on a blocking descriptor its last read would hang and hold up the
  // deadline and the stop flag.
  for (int fd : {child.stdout_fd(), child.stderr_fd()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string out, err;
  KeepSink keep_out(out, max_kept), keep_err(err, max_kept);
  OutputSink& out_sink = sinks.out ? *sinks.out : keep_out;
  OutputSink& err_sink = sinks.err ? *sinks.err : keep_err;

  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto next_tick = start + tick;
  std::optional<int> exit_code;
  std::minstd_rand rng(static_cast<unsigned>(start.time_since_epoch().count()) ^ static_cast<unsigned>(child.pid()));
  std::string buf(65536, '\0');

  // Reads what is there; an error when the read failed for good.
  const auto drain = [&](int fd, bool is_out) -> std::expected<void, std::string> {
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        (is_out ? out_sink : err_sink).append(std::string_view(buf.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) {
        // Closing turns the descriptor into -1, which takes it out of the next poll and records
        // that this stream was read to its end.
        is_out ? child.close_stdout() : child.close_stderr();
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return std::unexpected(errno_text(errno));
    }
  };

  while (true) {
    const auto now = Clock::now();
    const auto wake = std::min(next_tick, deadline);
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    if (child.stdout_fd() >= 0) fds[count++] = {child.stdout_fd(), POLLIN, 0};
    if (child.stderr_fd() >= 0) fds[count++] = {child.stderr_fd(), POLLIN, 0};
    if (!exit_code && child.exit_fd() >= 0) fds[count++] = {child.exit_fd(), POLLIN, 0};
    // Rounded up: 0.4 ms left becomes 1. Rounding down to 0 would make poll return at once, again
    // and again, until the time is reached.
    const auto wait_ms = wake > now ? std::chrono::ceil<std::chrono::milliseconds>(wake - now).count() : 0;
    const bool pipes_done = child.stdout_fd() < 0 && child.stderr_fd() < 0;
    const bool ready_now = pipes_done && exit_code.has_value();
    const int pr = ::poll(count ? fds.data() : nullptr, count, ready_now ? 0 : static_cast<int>(wait_ms));
    if (pr < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    if (pr > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        // The exit descriptor carries the keeper's reports, not output; peek_exit below deals with
        // it.
        if (fds[i].revents == 0 || fds[i].fd == child.exit_fd()) continue;
        const bool is_out = fds[i].fd == child.stdout_fd();
        if (auto r = drain(fds[i].fd, is_out); !r) return std::unexpected(r.error());
      }
    }
    if (!exit_code) exit_code = child.peek_exit();

    // 0: exit, 1: deadline, 2: tick; examined in a fresh random order on every wake-up.
    std::array<int, 3> order = {0, 1, 2};
    // When the exit and the deadline are both due on one wake-up, either may win, so a command
    // that ends right at its deadline can be reported as timed out.
    std::shuffle(order.begin(), order.end(), rng);
    const auto after = Clock::now();
    for (int which : order) {
      // An exit alone is not enough: a background process that still holds a pipe keeps the run
      // going until it lets go, the deadline passes or the stop flag is seen.
      if (which == 0 && exit_code && child.stdout_fd() < 0 && child.stderr_fd() < 0) {
        child.close_job();  // ends whatever the command left running in its job
        JobRun run;
        run.end = JobRun::End::Exited;
        run.exit_code = *exit_code;
        run.out = std::move(out);
        run.err = std::move(err);
        return run;
      }
      if (which == 1 && after >= deadline) {
        child.terminate_job();
        child.close_job();
        // The text kept here is dropped, but bytes already handed to a caller's sink stay there.
        return JobRun{JobRun::End::TimedOut, 0, {}, {}};
      }
      // Missed ticks are skipped, not made up: with a tick of 100 ms, next_tick at 100 and a
      // wake-up at 350, it moves to 400. The tick must be above zero for that loop to end.
      if (which == 2 && after >= next_tick) {
        if (stop && stop->load()) {
          child.terminate_job();
          child.close_job();
          return JobRun{JobRun::End::Stopped, 0, {}, {}};
        }
        while (next_tick <= after) next_tick += tick;
      }
    }
  }
}

}  // namespace velmo::platform
