/*
 * Runs the single embedded terminal: a CLI child on a pseudo terminal, kept in the host's slot
 * with its queued input. pty_spawn clears the slot, prepares workspace and environment, starts the
 * child, stores the session and then starts a reader that sends the output as "pty-data" until
 * "pty-exit". Writing and resizing work on the session under the slot's lock. Ending takes the
 * session out under that lock but does the slow work after releasing it.
 */
#include "cli/terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "cli/child.h"
#include "cli/queued_writer.h"
#include "cli/spawn.h"
#include "cli/state_file.h"
#include "core/base64.h"
#include "core/cli_locate.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/json.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Held for the whole of pty_spawn, so two starts cannot both clear the slot and then each store a
// terminal. pty_kill does not take it, which lets pty_spawn call pty_kill while holding it.
std::mutex& pty_spawn_mutex() {
  static std::mutex mu;
  return mu;
}

// The string members of `section` of the suite file's "environment" object, in name order.
std::vector<std::pair<std::string, std::string>> suite_environment(const Json& doc, const char* section) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!doc.is_object()) return out;
  auto env = doc.find("environment");
  if (env == doc.end() || !env->is_object()) return out;
  auto part = env->find(section);
  if (part == env->end() || !part->is_object()) return out;
  for (const auto& [name, value] : part->items())
    if (value.is_string() && !name.empty()) out.emplace_back(name, value.get<std::string>());
  return out;
}

// Takes the terminal out of its slot (nothing with a broken lock).
std::optional<PtySession> take_pty_session(CliHost& host) {
  // The swap leaves the slot empty, so of several concurrent callers only one gets the session and
  // ends it. The lock is released on return, before any waiting for processes.
  std::optional<PtySession> taken;
  auto slot = host.pty.lock();
  if (slot) taken.swap(**slot);
  return taken;
}

// Ends a terminal taken out of its slot: its whole job, reaped, then its input.
void end_pty_session(const PtySession& session) {
  if (session.child) session.child->end_job();
  if (session.input) session.input->close();
}

void end_pty_later(CliHost& host, PtySession session) {
  // Copied first because the closure moves `session` away, while end_later needs the child as well
  // to give the kill order at once.
  const auto child = session.child;
  end_later(host, child, [session = std::move(session)] { end_pty_session(session); });
}

// Owns `fd` and blocks without a timeout, so it ends only when the terminal closes or fails, as
// after the job's end. It leaves the slot alone. Output goes out in base64 because a read can cut
// a UTF-8 character in two and terminal bytes need not be valid text.
void pty_reader(EventBus& bus, int fd) {
  char buf[kPtyReadBytes];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // EIO once no process holds the terminal any more
    bus.emit("pty-data", fmt::format(R"({{"data":"{}"}})", base64_encode(std::string_view(buf, static_cast<std::size_t>(n)))));
  }
  ::close(fd);
  bus.emit("pty-exit", "null");
}

}  // namespace

platform::EnvPairs terminal_env(const std::optional<fs::path>& suite_file, bool managed, const CliSettings& settings,
                                const fs::path& claude_home, const platform::EnvPairs& suite_env) {
  // The order of the steps matters: the suite file's system section, its user section, the managed
  // settings, the fixed switches, then `suite_env`. A name may appear more than once in the list;
  // `seen` remembers its latest value. An unreadable or unparsable suite file adds nothing.
  platform::EnvPairs env;
  std::map<std::string, std::string> seen;  // what this list sets so far
  const auto set = [&](const std::string& name, std::string value) {
    seen[name] = value;
    env.emplace_back(name, std::move(value));
  };
  // A value set earlier in this list wins over the process's own environment.
  const auto inherited = [&](const std::string& name) -> std::optional<std::string> {
    if (auto it = seen.find(name); it != seen.end()) return it->second;
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };

  if (suite_file) {
    if (auto bytes = read_file(*suite_file)) {
      if (auto doc = parse_json_strict(*bytes)) {
        for (auto& [name, value] : suite_environment(*doc, "system")) {
          if (name == "USERNAME") continue;
          set(name, std::move(value));
        }
        for (auto& [name, value] : suite_environment(*doc, "user")) {
          if (name == "PATH") {
            // The user's PATH extends the one before it instead of replacing it: "/usr/bin" from
            // the system section and "/opt/x" from the user section give "/usr/bin:/opt/x".
            // Without a system PATH, the process's own goes in front.
            if (auto before = inherited("PATH"); before && !before->empty()) value = *before + ":" + value;
          }
          set(name, std::move(value));
        }
      }
    }
  }
  if (managed) {
    set("CLAUDE_CONFIG_DIR", claude_home.string());
    set("ANTHROPIC_BASE_URL", settings.base_url);
    set("ANTHROPIC_AUTH_TOKEN", settings.api_key);
    set("ANTHROPIC_MODEL", settings.model);
  }
  set("DISABLE_AUTOUPDATER", "1");
  set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  for (const auto& [name, value] : suite_env) set(name, value);
  // Comes last so that a TERM from the suite or the process is kept; the default only fills a gap.
  if (!inherited("TERM")) set("TERM", "xterm-256color");
  return env;
}

std::expected<void, std::string> pty_spawn(CliHost& host, const CliOptions& options) {
  std::lock_guard spawn_lock(pty_spawn_mutex());
  // Settings and CLI are checked before pty_kill, so a start that fails on either leaves the
  // running terminal in place. Failures after that point leave the slot without the old one.
  auto settings = load_cli_settings();
  if (!settings) return std::unexpected(settings.error());
  const auto cli = locate_bundled_cli(options.cli_dir);
  if (!cli) return std::unexpected(std::string(kCliMissingText));
  pty_kill(host);

  const fs::path workspace = workspace_dir();
  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败（{}）：{}", workspace.string(), os_error_text(ec)));
  const bool managed = use_managed_cli_env();
  if (managed) {
    if (auto r = seed_cli_state_file(claude_home_dir(), workspace); !r) return std::unexpected(r.error());
  }

  platform::ChildCommand command;
  command.program = cli->string();
  command.workdir = workspace;
  command.env = terminal_env(platform::suite_file_path(), managed, *settings, claude_home_dir(), platform::apply_suite_env());

  auto spawned = spawn_cli_in_terminal(command, kPtyCols, kPtyRows);
  if (!spawned) {
    if (spawned.error().starts_with(platform::kTerminalFailureText)) return std::unexpected(spawned.error());
    return std::unexpected(cli_spawn_error_text(*cli, spawned.error()));
  }
  // The child is already running when a duplicate fails, so its job must be ended as well as the
  // descriptor that did succeed closed. No session exists yet to do either.
  if (spawned->input_fd < 0 || spawned->output_fd < 0) {
    const int err = errno;
    const bool no_input = spawned->input_fd < 0;
    for (int fd : {spawned->input_fd, spawned->output_fd})
      if (fd >= 0) ::close(fd);
    end_later(host, spawned->child, [child = spawned->child] { child->end_job(); });
    if (no_input) return std::unexpected(fmt::format("获取终端输入流失败：{}", os_error_text(err)));
    return std::unexpected(fmt::format("获取终端输出流失败：{}", os_error_text(err)));
  }

  PtySession session;
  session.child = spawned->child;
  session.input = std::make_shared<QueuedWriter>(spawned->input_fd, kPtyInputQueueMax);
  std::optional<PtySession> previous;
  {
    auto slot = host.pty.lock();
    // No reader has started, so the output descriptor is still ours to close; the input belongs to
    // the session's writer and is closed with the session.
    if (!slot) {
      ::close(spawned->output_fd);
      end_pty_later(host, std::move(session));
      return std::unexpected(std::string(kCliLockBroken));
    }
    previous.swap(**slot);
    **slot = std::move(session);
  }
  // Cannot happen while starts are serialised; ended all the same.
  if (previous) end_pty_later(host, std::move(*previous));
  // The detached reader gets the bus and the descriptor by value, not the host, so the bus has to
  // outlive the reader.
  EventBus* bus = &host.bus;
  const int out_fd = spawned->output_fd;
  if (!start_cli_reader([bus, out_fd] { pty_reader(*bus, out_fd); })) {
    // The session is already in the slot, so it is taken out again through pty_kill. The reader
    // never ran, which leaves closing its descriptor to this thread.
    pty_kill(host);
    ::close(out_fd);
    return std::unexpected(fmt::format("获取终端输出流失败：{}", os_error_text(EAGAIN)));
  }
  return {};
}

// Input without a terminal is dropped silently, and the result of queueing is ignored. The slot
// stays locked during the send, so the session cannot be taken out midway.
void pty_write(CliHost& host, const std::string& data) {
  if (data.empty()) return;
  auto slot = host.pty.lock();
  if (!slot || !**slot) return;
  if ((**slot)->input) (void)(**slot)->input->send(data);
}

// Without a terminal there is nothing to resize and the call succeeds; only a broken lock or a
// failed resize is an error.
std::expected<void, std::string> pty_resize(CliHost& host, uint16_t cols, uint16_t rows) {
  auto slot = host.pty.lock();
  if (!slot) return std::unexpected(std::string(kCliLockBroken));
  if (!**slot || !(**slot)->child) return {};
  if (auto r = (**slot)->child->resize_terminal(cols, rows); !r)
    return std::unexpected(fmt::format("调整终端尺寸失败：{}", r.error()));
  return {};
}

// Ends the terminal on the calling thread and returns once that is done, whereas pty_kill hands
// the same work to end_later.
void kill_pty_session(CliHost& host) {
  if (auto taken = take_pty_session(host)) end_pty_session(*taken);
}

void pty_kill(CliHost& host) {
  if (auto taken = take_pty_session(host)) end_pty_later(host, std::move(*taken));
}

}  // namespace velmo
