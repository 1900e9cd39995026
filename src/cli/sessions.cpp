/*
 * Starts, feeds, reports on and stops the coding-CLI children listed in the host's session map. A
 * start reads the settings and finds the program, then under the map's lock picks a key, spawns
 * the child and lists it; two readers are then started for its output and error streams. Sends and
 * stops look the entry up under the lock but write to the child or end it outside. An entry is
 * extracted under the lock, so just one of a stop, a failed start and the output reader gets it.
 */
#include "cli/sessions.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "agent/sessions.h"
#include "cli/child.h"
#include "cli/queued_writer.h"
#include "cli/spawn.h"
#include "cli/state_file.h"
#include "core/cli_locate.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/diag_log.h"
#include "core/fs.h"
#include "core/json.h"
#include "history/log_store.h"
#include "mcp/config.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNativeWithoutCliText =
    "这条会话走的是「Velmo 原生」个人壳模式（VELMO_CLAUDE_NATIVE_ENV=1），但当前这份是发给学员的 Velmo Diza（exe "
    "旁边没有 claude），这个模式不在这份里开放。要么去掉 VELMO_CLAUDE_NATIVE_ENV，要么用「Velmo 原生」那份打开。";
constexpr const char* kBypassWarning =
    "[session] 警告：VELMO_CLAUDE_NATIVE_ENV=1，这条会话的 claude 以 bypassPermissions "
    "运行，它的每个工具调用都不再征求同意";

void console_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败（{}）：{}", dir.string(), os_error_text(ec)));
  return {};
}

// Whether a log already uses the key. symlink_status looks at the link itself, so a dangling link
// at the log's path also counts as taken.
bool key_logged(const std::string& key) {
  if (find_session_file(key)) return true;
  std::error_code ec;
  return fs::exists(fs::symlink_status(session_log_path(key), ec));
}

}  // namespace

// Without a background runner `end` runs in the caller, which then waits for as long as it takes.
void end_later(CliHost& host, std::function<void()> end) {
  if (host.background) {
    host.background(std::move(end));
  } else {
    end();
  }
}

// The kill order goes out before `end` is handed over, so the processes begin to die even if the
// background runner gets to it late. `end` must still call end_job() to reap them. A null child
// just skips the order.
void end_later(CliHost& host, const std::shared_ptr<CliChild>& child, std::function<void()> end) {
  if (child) child->order_end();
  end_later(host, std::move(end));
}

CliOptions installed_cli_options() {
  CliOptions o;
  o.cli_present = cli_exe_present();
  return o;
}

// Only the exact value "1" turns the managed environment off; unset, empty or "true" all leave it
// on.
bool use_managed_cli_env() {
  const char* v = std::getenv(kCliNativeEnvVar);
  return !(v && std::string_view(v) == "1");
}

std::string cli_spawn_error_text(const fs::path& cli, std::string_view error) {
  return fmt::format("启动 claude 失败：{}（CLI 路径：{}）", error, cli.string());
}

void set_cli_config_dir(platform::ChildCommand& command, const fs::path& folder) {
  command.env.emplace_back("CLAUDE_CONFIG_DIR", folder.string());
}

// Two layers can be missing: the outer result fails when the settings cannot be read, while an
// empty inner value means nothing has been set up yet. Each gets its own text.
std::expected<CliSettings, std::string> load_cli_settings() {
  auto loaded = load_settings_from_disk();
  if (!loaded) return std::unexpected(fmt::format("读取配置失败：{}", loaded.error()));
  if (!*loaded) return std::unexpected(std::string("尚未配置 API 信息，请先完成设置"));
  CliSettings s;
  s.base_url = (*loaded)->base_url;
  s.api_key = (*loaded)->api_key;
  s.model = (*loaded)->model;
  return s;
}

// One message is one line of input. The text goes through the JSON dump, so a line break inside it
// becomes \n in the string and the only real one is the end added here. `hi` gives
// {"message":{"content":[{"text":"hi","type":"text"}],"role":"user"},"type":"user"}.
std::string user_message_line(std::string_view text) {
  std::string line = fmt::format(R"({{"message":{{"content":[{{"text":{},"type":"text"}}],"role":"user"}},"type":"user"}})",
                                 dump_compact(Json(text)));
  line.push_back('\n');
  return line;
}

// The key is the time in milliseconds, counted up past keys that are listed or logged: at 1000,
// with 1000 listed and 1001 logged, it is 1002. A negative time counts from 0. The caller holds
// the map's lock until its entry is in, or two starts in the same millisecond could pick the same
// key.
std::string choose_cli_session_key(const CliSessionMap& sessions, int64_t now_ms) {
  uint64_t n = now_ms > 0 ? static_cast<uint64_t>(now_ms) : 0;
  while (true) {
    std::string key = std::to_string(n);
    if (!sessions.contains(key) && !key_logged(key)) return key;
    ++n;
  }
}

std::expected<std::string, std::string> session_start(CliHost& host, const CliOptions& options) {
  auto settings = load_cli_settings();
  if (!settings) return std::unexpected(settings.error());
  const auto cli = locate_bundled_cli(options.cli_dir);
  if (!cli) return std::unexpected(std::string(kCliMissingText));
  // Read once, so that the state file, the child's environment and the warning all follow the same
  // mode.
  const bool managed = use_managed_cli_env();

  std::string key;
  fs::path log_path;
  MonoInstant started{};
  std::optional<SpawnedCli> spawned;
  {
    // Held from the choice of the key to the insertion, spawn included. Every return inside this
    // block leaves the map without the new entry.
    auto sessions = host.sessions.lock();
    if (!sessions) return std::unexpected(std::string(kCliLockBroken));
    const fs::path workspace = workspace_dir();
    if (auto r = make_dirs(workspace); !r) return std::unexpected(r.error());
    // The state file goes into the folder that CLAUDE_CONFIG_DIR names below, which is set only in
    // the managed mode; it must be there before the child starts.
    if (managed) {
      if (auto r = seed_cli_state_file(claude_home_dir(), workspace); !r) return std::unexpected(r.error());
    }
    const fs::path logs = logs_dir();
    if (auto r = make_dirs(logs); !r) return std::unexpected(r.error());
    key = choose_cli_session_key(**sessions, options.clock ? options.clock() : unix_ms());
    log_path = logs / session_log_file_name(key);
    register_session_owner(key);

    platform::ChildCommand command;
    command.program = cli->string();
    command.workdir = workspace;
    command.args = {"--print", "--verbose", "--output-format", "stream-json", "--input-format", "stream-json"};
    if (managed) {
      set_cli_config_dir(command, claude_home_dir());
      command.env.emplace_back("ANTHROPIC_BASE_URL", settings->base_url);
      command.env.emplace_back("ANTHROPIC_AUTH_TOKEN", settings->api_key);
      command.env.emplace_back("ANTHROPIC_MODEL", settings->model);
    } else {
      if (!options.cli_present) return std::unexpected(std::string(kNativeWithoutCliText));
      command.args.emplace_back("--permission-mode");
      command.args.emplace_back("bypassPermissions");
    }
    command.env.emplace_back("DISABLE_AUTOUPDATER", "1");
    command.env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    platform::build_child_env(command);
    // With no server configured the flags are left out altogether. Otherwise the strict flag
    // limits the child to the servers of this file.
    if (!load_mcp_config().servers.empty()) {
      command.args.emplace_back("--mcp-config");
      command.args.push_back(mcp_config_path().string());
      command.args.emplace_back("--strict-mcp-config");
    }

    auto started_child = spawn_cli_piped(command);
    if (!started_child) return std::unexpected(cli_spawn_error_text(*cli, started_child.error()));
    spawned = std::move(*started_child);
    // Until the QueuedWriter takes the input descriptor, all three belong to this function, so a
    // missing stream means closing the others by hand. The child is captured by value because the
    // end may run after this call has returned.
    const auto fail_stream = [&](const char* text) {
      for (int fd : {spawned->input_fd, spawned->output_fd, spawned->error_fd})
        if (fd >= 0) ::close(fd);
      end_later(host, spawned->child, [child = spawned->child] { child->end_job(); });
      return std::unexpected(std::string(text));
    };
    if (spawned->input_fd < 0) return fail_stream("无法获取 claude 的输入流");
    if (spawned->output_fd < 0) return fail_stream("无法获取 claude 的输出流");
    if (spawned->error_fd < 0) return fail_stream("无法获取 claude 的错误流");

    CliSession session;
    session.key = key;
    session.log_path = log_path;
    // The same instant goes to the session and to the output reader, so "uptime_ms" and the log's
    // "t_ms" share their origin.
    started = MonoClock::now();
    session.started = started;
    session.child = spawned->child;
    session.input = std::make_shared<QueuedWriter>(spawned->input_fd);
    (**sessions)[key] = session;
  }

  std::optional<std::string> warning;
  if (!managed) {
    warning = kBypassWarning;
    console_line(fmt::format("{}\n", kBypassWarning));
    append_diag_log("[session]", kBypassWarning);
  }

  StdoutPump out;
  out.bus = &host.bus;
  out.log_path = log_path;
  out.key = key;
  out.started = started;
  out.fd = spawned->output_fd;
  out.child = spawned->child;
  out.grace = options.grace;
  // The reader keeps a plain pointer to the map, so the host must outlive it. Extracting by key
  // answers nothing when a stop has already taken the session.
  Guarded<CliSessionMap>* map = &host.sessions;
  out.take_entry = [map, key]() -> std::optional<CliSession> {
    auto sessions = map->lock();
    if (!sessions) return std::nullopt;
    auto node = (*sessions)->extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  };
  StderrPump err;
  err.bus = &host.bus;
  err.log_path = stderr_log_path(log_path);
  err.key = key;
  err.fd = spawned->error_fd;
  err.first_line = warning;

  // Copied before the pumps are moved into their threads' functions: when a thread cannot be
  // started, its descriptor is closed here.
  const int out_fd = spawned->output_fd;
  const int err_fd = spawned->error_fd;
  if (!start_cli_reader([out = std::move(out)]() mutable { pump_session_stdout(std::move(out)); })) {
    // No reader: the session cannot work. End it and say why.
    std::optional<CliSession> entry;
    {
      auto sessions = host.sessions.lock();
      if (sessions) {
        auto node = (*sessions)->extract(key);
        if (!node.empty()) entry = std::move(node.mapped());
      }
    }
    ::close(out_fd);
    ::close(err_fd);
    // A stop may have extracted the entry in the meantime; then `entry` is empty and the input is
    // left for that stop to close. end_job() may run twice on the child, as repeats do nothing.
    end_later(host, spawned->child, [child = spawned->child, input = entry ? entry->input : nullptr] {
      child->end_job();
      if (input) input->close();
    });
    return std::unexpected(cli_spawn_error_text(*cli, os_error_text(EAGAIN)));
  }
  if (!start_cli_reader([err = std::move(err)]() mutable { pump_session_stderr(std::move(err)); })) {
    ::close(err_fd);  // the job's end still reaches the child; its error stream goes unread
  }
  console_line(fmt::format("[session] 已启动 {}，日志 {}\n", key, log_path.string()));
  return key;
}

std::expected<void, std::string> session_send(CliHost& host, const std::string& key, const std::string& text) {
  std::shared_ptr<QueuedWriter> input;
  {
    auto sessions = host.sessions.lock();
    if (!sessions) return std::unexpected(std::string(kCliLockBroken));
    auto it = (*sessions)->find(key);
    if (it == (*sessions)->end()) return std::unexpected(std::string("会话未启动，请先点「开始」"));
    // The shared pointer keeps the queue alive after the lock is dropped, even if the session is
    // stopped meanwhile; a send after its close() then answers the broken-pipe error.
    input = it->second.input;
  }
  if (!input) return std::unexpected(fmt::format("发送失败（会话可能已结束）：{}", os_error_text(EPIPE)));
  if (auto r = input->send(user_message_line(text)); !r)
    return std::unexpected(fmt::format("发送失败（会话可能已结束）：{}", r.error()));
  return {};
}

void stop_cli_session(CliSession session, std::string_view reason) {
  console_line(fmt::format("[session] 停止 {}（{}）\n", session.key, reason));
  // The job ends before the input closes, so the child is killed rather than left to react to the
  // end of its input.
  if (session.child) session.child->end_job();
  if (session.input) session.input->close();
}

// Returns without waiting when the host has a background runner. An unknown key, or one already
// taken by another stop, is silently ignored.
void session_stop(CliHost& host, const std::string& key) {
  std::optional<CliSession> entry;
  {
    auto sessions = host.sessions.lock();
    if (!sessions) return;
    auto node = (*sessions)->extract(key);
    if (!node.empty()) entry = std::move(node.mapped());
  }
  if (!entry) return;
  // Copied first, because `*entry` is moved into the function in the same call that needs the
  // child.
  const auto child = entry->child;
  end_later(host, child, [session = std::move(*entry)]() mutable { stop_cli_session(std::move(session), "用户主动停止"); });
}

// Three answers: an error when the lock is broken, an empty value when the key is not listed,
// otherwise the status. Being listed is all that is checked; the child itself is not asked.
std::expected<std::optional<OrderedJson>, std::string> session_status(CliHost& host, const std::string& key) {
  auto sessions = host.sessions.lock();
  if (!sessions) return std::unexpected(std::string(kCliLockBroken));
  auto it = (*sessions)->find(key);
  if (it == (*sessions)->end()) return std::optional<OrderedJson>();
  OrderedJson status = OrderedJson::object();
  status["key"] = it->second.key;
  status["log_path"] = it->second.log_path.string();
  const int64_t up = ms_since(it->second.started);
  // Clamped before the cast: -5 as an unsigned number would show as an enormous uptime.
  status["uptime_ms"] = static_cast<uint64_t>(up < 0 ? 0 : up);
  return std::optional<OrderedJson>(std::move(status));
}

// Takes the whole map at once, so the lock is free during the waits and the readers find no entry
// left to take. The sessions are stopped one after another in the caller, not in the background,
// so their jobs have been ended when this returns.
void stop_all_cli_sessions(CliHost& host) {
  CliSessionMap taken;
  {
    auto sessions = host.sessions.lock();
    if (!sessions) return;
    taken.swap(**sessions);
  }
  for (auto& [key, session] : taken) stop_cli_session(std::move(session), "窗口关闭");
}

}  // namespace velmo
