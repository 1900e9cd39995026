#pragma once
// Child programs that run as a job. Each job has a keeper: a small program of its own (started from a
// copy held in memory, so a job's start costs no copy of this process) in a session of its own that
// starts the command, adopts every orphan the command leaves (it is the child subreaper) and, when
// told to or when this process lets go of the job or dies, kills every descendant and reaps it.
// Where a cgroup is writable the job also gets one of its own with a cap on its tasks.
//
// Also here: the environment every such child gets on top of ours (UTF-8 settings and the folders
// of the accompanying tool suite in front of PATH) and the error form of failed system calls.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::platform {

// How one standard stream of a job's command is connected.
enum class StreamMode {
  Null,     // the null device
  Pipe,     // a pipe whose other end the JobChild holds
  Inherit,  // this process's own stream
};

// The window size of a pseudo-terminal.
struct TerminalSize {
  unsigned short rows = 24;
  unsigned short cols = 80;
};

// Ordered (name, value) pairs; a later pair with the same name wins.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// A prepared command.
struct ChildCommand {
  std::string program;             // a path, or a name looked up on PATH
  std::vector<std::string> args;   // the arguments after the program, passed as they are
  std::filesystem::path workdir;   // empty: this process's folder
  EnvPairs env;                    // set on top of the inherited environment, in order
  StreamMode in = StreamMode::Null;
  StreamMode out = StreamMode::Pipe;
  StreamMode err = StreamMode::Pipe;
  // Set: the command runs on a new pseudo-terminal of this size; the stream modes are not used.
  std::optional<TerminalSize> terminal;
};

// "{}失败（Linux 错误码 {}）" with the operation text and errno, read when the text is built.
std::string last_os_error_with_context(std::string_view operation);

// The suite folder registered under `value_name` ("InstallDir", "PopplerDir", "LoDir") in the
// suite file (the stand-in for the suite's registry key), trimmed; nothing when the file, the value
// or its text is missing, unreadable or blank.
std::optional<std::filesystem::path> read_suite_dir(std::string_view value_name);
// The same from a given suite file: a JSON object whose members are texts (an array of texts counts
// as those texts joined by line feeds).
std::optional<std::filesystem::path> read_suite_dir_in(const std::filesystem::path& suite_file,
                                                       std::string_view value_name);
// $XDG_CONFIG_HOME/velmo/suite.json.
std::optional<std::filesystem::path> suite_file_path();

// PYTHONUTF8=1, PYTHONIOENCODING=utf-8, LANG and LC_ALL C.UTF-8, then PATH with the existing suite
// folders in front of ours when there is at least one. Nothing is cached; never fails.
EnvPairs apply_suite_env();
// apply_suite_env with its inputs given: the suite file and the environment lookup.
EnvPairs apply_suite_env_with(const std::optional<std::filesystem::path>& suite_file,
                              std::optional<std::string> (*getenv_fn)(const char*));
// Appends the pairs of apply_suite_env to the command's environment.
void build_child_env(ChildCommand& command);

// A started job: a keeper process of its own session that has started the command as its child and
// adopts everything the command leaves behind (setsid and double forks included). Owning the object
// means owning the job: discarding or closing it ends every process of the job, and so does the
// end of this process, however it ends, because the keeper watches its socket. Keepers are forked
// ahead of time by one helper process of ours (a child of this process, named velmo-keeper), so
// that a job starts with one message and the command's exec.
class JobChild {
 public:
  JobChild() = default;
  JobChild(JobChild&& other) noexcept { *this = std::move(other); }
  JobChild& operator=(JobChild&& other) noexcept;
  JobChild(const JobChild&) = delete;
  JobChild& operator=(const JobChild&) = delete;
  ~JobChild();

  // The command's process id (a child of the keeper, not of this process).
  pid_t pid() const { return pid_; }
  // The keeper's process id (a child of the helper process, not of this one).
  pid_t keeper_pid() const { return keeper_; }

  // Our ends of the piped streams, -1 where the stream is not piped or was closed or taken. The
  // input end is for writing, the others for reading; all are blocking and close-on-exec.
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  // The pseudo-terminal's master side in terminal mode (reads the output, writes the input).
  int terminal_fd() const { return pty_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();
  void close_terminal();
  // Hands the descriptor over to the caller, who closes it; -1 when there is none.
  int take_stdin();
  int take_stdout();
  int take_stderr();
  int take_terminal();

  // Sets the pseudo-terminal's window size; false when there is no terminal or the call failed.
  bool resize_terminal(TerminalSize size);

  // Becomes readable when the command's end is known (or the keeper is gone); for poll().
  int exit_fd() const { return keeper_fd_; }
  // The command's exit code once it has ended: its own code, or 128 plus the signal that ended it.
  // Nothing while it runs. A keeper found gone before its job was over (killed from outside) counts
  // as a kill; what it left is swept out of the job's cgroup before this returns.
  std::optional<int> peek_exit();
  // Waits up to `limit` for the command's end.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  // Tells the keeper to SIGKILL every process of the job; the job stays owned. A failure is dropped.
  void terminate_job();
  // Ends every process of the job and lets go of it. Returns once every process of the job is gone,
  // however many there are, or once none has gone for ten seconds (a process that does not die): the
  // keeper then carries on alone.
  void close_job();

 private:
  friend std::expected<JobChild, std::string> spawn_in_job(const ChildCommand& command);
  void read_status();

  pid_t keeper_ = -1;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pty_fd_ = -1;
  int keeper_fd_ = -1;        // our end of the keeper's socket: its reports in, our orders out
  bool keeper_gone_ = false;     // the keeper has closed its end
  bool keeper_leaving_ = false;  // the keeper has reaped every process of the job and is going
  std::optional<int> exit_;
  std::string cgroup_;        // the job's own cgroup folder, given back when the job has ended
  std::optional<unsigned> cgroup_limit_;  // the cap written into it
};

// Starts the command as a job. Standard streams follow the command's modes; in terminal mode all
// three are a new pseudo-terminal that is the command's controlling terminal, in a session of its
// own. Without a terminal the command has no controlling terminal at all: a program that opens
// /dev/tty fails at once. Where a cgroup can be written, the job is capped at `job_task_limit()`
// tasks (threads count). Errors: "{} (os error {})" with the system's text, prefixed by the program
// or the folder that could not be used; "设置进程数上限失败（Linux 错误码 {}）" when the job's cgroup
// refuses the cap; kTerminalFailureText + the system's text when the pseudo-terminal cannot be made.
// Any thread may start a job.
[[nodiscard]] std::expected<JobChild, std::string> spawn_in_job(const ChildCommand& command);
inline constexpr std::string_view kTerminalFailureText = "创建终端失败：";

// The most tasks (processes and threads) a job may hold at once where a cgroup caps it.
inline constexpr unsigned kDefaultJobTaskLimit = 4096;
unsigned job_task_limit();
void set_job_task_limit(unsigned limit);
// Whether jobs get a cgroup with the task cap in this process (worked out on first use).
bool job_cap_available();

// The wait of a run: whichever comes first of the command's exit with both pipes read to their end,
// the deadline, and a tick on which a raised stop flag ends the run. The first examined on every
// wake-up is chosen at random.
inline constexpr std::chrono::milliseconds kStopTick{100};
// Output kept per stream; beyond it the pipe is still drained but the bytes are dropped, so a
// runaway writer cannot exhaust memory.
inline constexpr size_t kMaxKeptOutput = 32u << 20;

struct JobRun {
  enum class End { Exited, TimedOut, Stopped };
  End end = End::Exited;
  int exit_code = 0;  // Exited only
  std::string out;    // raw bytes, up to the kept amount; empty unless Exited or when sinks took the output
  std::string err;
};

// Takes a run's output of one stream as it arrives, instead of the run keeping it.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void append(std::string_view bytes) = 0;
};

struct RunSinks {
  OutputSink* out = nullptr;
  OutputSink* err = nullptr;
};

// Spawns the command (its streams: input null, output and error piped) and waits for its end. After
// an exit the rest of the job is killed; after a time-out or a stop the whole job is, and the output
// gathered so far is dropped. A stop flag raised before the call ends it as stopped without
// starting anything. Errors are those of spawn_in_job and of the wait.
[[nodiscard]] std::expected<JobRun, std::string> run_in_job(const ChildCommand& command, std::chrono::milliseconds timeout,
                                                            const std::atomic<bool>* stop, std::chrono::milliseconds tick = kStopTick,
                                                            size_t max_kept = kMaxKeptOutput, RunSinks sinks = {});

}  // namespace velmo::platform
