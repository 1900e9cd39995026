/*
 * Starts an MCP server as a job, takes it through the greeting and the tool listing, and ends it
 * again. spawn_mcp_server puts the job on a process-wide list as soon as it exists and then into
 * an McpServer record, whose destructor ends the process tree on each later failure.
 * kill_mcp_server gives one server time to finish, while kill_all_mcp_jobs strikes at once; both
 * can reach the same job from different threads. Where two locks are held together, the list's
 * mutex is taken first and the job's second.
 */
#include "mcp/server.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/text.h"
#include "platform/child_process.h"

namespace velmo {

// The server's job, shared between its record and the process-wide list of live jobs that the
// application's shutdown ends without waiting for any session.
class McpJob {
 public:
  // exit_fd_ is declared before child_, so it is read from `child` before that object is moved
  // from; swapping the two members would break this.
  explicit McpJob(platform::JobChild child) : exit_fd_(child.exit_fd()), child_(std::move(child)) {}
  void terminate() {
    std::lock_guard lk(mu_);
    child_.terminate_job();
  }
  // The shutdown's kill: a job whose lock is busy is being ended by its owner right now.
  void terminate_unless_busy() {
    // close() may hold mu_ for seconds while the processes go. Waiting for it here would stall the
    // shutdown with the list's mutex held.
    std::unique_lock lk(mu_, std::try_to_lock);
    if (lk.owns_lock()) child_.terminate_job();
  }
  void close() {
    std::lock_guard lk(mu_);
    child_.close_job();
  }
  // Whether the server's command ended within `limit`; holds no lock while it waits.
  bool wait_exit(std::chrono::milliseconds limit) {
    if (exit_fd_ < 0) return false;
    pollfd p{exit_fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Worked out anew on each pass so that signals cannot stretch the wait: with a limit of 2000
      // ms and an EINTR after 500, the next poll gets about 1500. A limit of zero returns false
      // without polling.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

 private:
  int exit_fd_ = -1;  // owned by child_
  std::mutex mu_;
  platform::JobChild child_;
};

namespace {

struct LiveJobs {
  std::mutex mu;
  std::set<std::shared_ptr<McpJob>> jobs;
};
LiveJobs& live_jobs() {
  // Never deleted, so a record released during static destruction can still lock the mutex and
  // erase its job.
  static auto* live = new LiveJobs();  // lives for the process
  return *live;
}

void forget_job(const std::shared_ptr<McpJob>& job) {
  std::lock_guard lk(live_jobs().mu);
  live_jobs().jobs.erase(job);
}

// Ends the job and takes it off the live list.
void end_job(std::shared_ptr<McpJob>& job) {
  if (!job) return;
  // Closed before it is forgotten: the job stays counted until its processes are gone, and the
  // list's mutex is not held during the slow part.
  job->close();
  forget_job(job);
  job.reset();
}

// The regular-file test is needed because a folder can pass access(X_OK) too.
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string resolve_mcp_command(const std::string& command, const std::string& path_value) {
  if (command.find('/') != std::string::npos) return command;
  size_t start = 0;
  // An empty piece means the current folder: "/a::/b" with command "srv" tries /a/srv, ./srv and
  // /b/srv. The `<=` lets a trailing ":" or an empty path_value still yield its one empty piece.
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    const std::string_view dir = std::string_view(path_value).substr(start, end - start);
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, command);
    if (executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return command;
}

McpServer::McpServer() = default;
McpServer::McpServer(McpServer&&) noexcept = default;

McpServer& McpServer::operator=(McpServer&& o) noexcept {
  if (this != &o) {
    end_job(job_);
    channel_.reset();
    job_ = std::move(o.job_);
    name_ = std::move(o.name_);
    tools_ = std::move(o.tools_);
    channel_ = std::move(o.channel_);
  }
  return *this;
}

McpServer::~McpServer() {
  // The job goes first, so the server's pipe ends are closed by the time the channel's threads are
  // joined. Default member destruction would run the other way round, channel_ before job_. The
  // move assignment keeps the same order.
  end_job(job_);
  channel_.reset();
}

std::expected<McpServer, std::string> spawn_mcp_server(const std::string& name, const ServerConfig& config,
                                                       const McpOptions& options, const std::atomic<bool>* stop) {
  const auto say = [&](std::string line) {
    if (options.log) options.log(line);
  };

  platform::ChildCommand cmd;
  cmd.args = config.args;
  if (config.cwd && !trim_ws(*config.cwd).empty()) cmd.workdir = *config.cwd;
  cmd.env = platform::apply_suite_env();
  for (const auto& [k, v] : config.env) cmd.env.emplace_back(k, v);
  cmd.in = platform::StreamMode::Pipe;
  cmd.out = platform::StreamMode::Pipe;
  cmd.err = platform::StreamMode::Pipe;
  // A bare name is looked up on the PATH the server gets (the last PATH pair wins).
  std::string path_value;
  if (const char* own = std::getenv("PATH")) path_value = own;
  // The sources rank upwards: our own PATH, then the suite's pair, then the config's, which was
  // appended last.
  for (const auto& [k, v] : cmd.env)
    if (k == "PATH") path_value = v;
  cmd.program = resolve_mcp_command(config.command, path_value);

  auto child = platform::spawn_in_job(cmd);
  if (!child)
    return std::unexpected(
        fmt::format("起不来（命令 `{}`）：{}。检查一下这个命令装了没、路径对不对", config.command, child.error()));
  const int in_fd = child->take_stdin();
  const int out_fd = child->take_stdout();
  const int err_fd = child->take_stderr();
  auto job = std::make_shared<McpJob>(std::move(*child));
  {
    // Listed before the handshake, which can take many seconds, so that a shutdown in the meantime
    // reaches this job too.
    std::lock_guard lk(live_jobs().mu);
    live_jobs().jobs.insert(job);
  }
  const char* missing = in_fd < 0 ? "拿不到它的输入流" : out_fd < 0 ? "拿不到它的输出流" : err_fd < 0 ? "拿不到它的错误流" : nullptr;
  if (missing) {
    for (int fd : {in_fd, out_fd, err_fd})
      if (fd >= 0) ::close(fd);
    end_job(job);
    return std::unexpected(std::string(missing));
  }

  // From here on the record owns the job, and returning an error ends the server through its
  // destructor.
  McpServer server;
  server.job_ = std::move(job);
  server.name_ = name;
  server.channel_ = std::make_unique<McpChannel>(name, in_fd, out_fd, err_fd, options.log);

  Json init = {{"capabilities", Json::object()},
               {"clientInfo", {{"name", std::string(kMcpClientName)}, {"version", app_version()}}},
               {"protocolVersion", std::string(kMcpProtocolVersion)}};
  auto result = server.channel_->request("initialize", std::move(init), options.limits.initialize, stop);
  if (!result) return std::unexpected(std::move(result.error()));  // the record goes, and its job with it

  (void)server.channel_->write_message(
      Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}},
      options.limits.write_wait);

  const Json& r = *result;
  const auto no_tools = [&] { say(fmt::format("[mcp:{}] 它没说自己支持 tools，就不问它要工具了\n", name)); };
  if (!r.is_object()) {
    no_tools();
    return server;
  }
  if (auto v = r.find("protocolVersion"); v != r.end() && v->is_string() && *v != kMcpProtocolVersion)
    say(fmt::format("[mcp:{}] 它说协议版本是 {}，我们是 {}，按它的来\n", name, v->get<std::string>(), kMcpProtocolVersion));
  const auto caps = r.find("capabilities");
  // Only the presence of the key counts: {"tools": {}} goes on to the listing, while {} leaves a
  // usable server with no tools.
  if (caps == r.end() || !caps->is_object() || caps->empty() || !caps->contains("tools")) {
    no_tools();
    return server;
  }

  auto listed = server.channel_->request("tools/list", Json::object(), options.limits.list_tools, stop);
  if (!listed)
    return std::unexpected(server.failure_text(fmt::format("要工具列表失败：{}", listed.error())));
  if (listed->is_object()) {
    if (auto t = listed->find("tools"); t != listed->end() && t->is_array())
      server.tools_ = std::move(t->get_ref<Json::array_t&>());  // a long list is held once, not twice
  }
  return server;
}

// Takes the record by value, so the caller gives it up. With the default limits up to 2000 ms go
// to a pending write and 2000 ms to the exit before the kill.
void kill_mcp_server(McpServer server, const McpOptions& options) {
  if (!server.job_) return;
  if (server.channel_) server.channel_->wait_writes_done(options.limits.write_wait);
  server.job_->wait_exit(options.limits.grace);
  server.job_->terminate();  // whether or not it exited: ends everything it started
  // Dropping the record closes the job and joins the channel's threads.
}

void kill_all_mcp_jobs() {
  // Holding the mutex keeps the set unchanged during the walk. Nothing is erased here: each job
  // leaves the list when its owner calls end_job.
  std::lock_guard lk(live_jobs().mu);
  for (const auto& job : live_jobs().jobs) job->terminate_unless_busy();
}

size_t live_mcp_jobs() {
  std::lock_guard lk(live_jobs().mu);
  return live_jobs().jobs.size();
}

}  // namespace velmo
