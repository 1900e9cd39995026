#pragma once
// Child programs that run as a job: each one is started as the leader of a process group of its
// own, so that everything it starts belongs to the same group and one signal ends them all. The
// group is joined before the program runs a single instruction; a parent-death signal ends the
// leader if this process dies first. Ending the job (a stop, a time-out, or the owner letting go of
// it) sends SIGKILL to the whole group.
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

// Ordered (name, value) pairs; a later pair with the same name wins.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// A prepared command.
struct ChildCommand {
  std::string program;             // a path, or a name looked up on PATH
  std::vector<std::string> args;   // the arguments after the program, passed as they are
  std::filesystem::path workdir;   // empty: this process's folder
  EnvPairs env;                    // set on top of the inherited environment, in order
  bool null_output = false;        // spawn_in_job: standard output and error on /dev/null, no pipes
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

// A started child with its process group. Owning it means owning the group: when the object is
// discarded before the child was waited for, the whole group is killed and the leader reaped.
class JobChild {
 public:
  JobChild() = default;
  JobChild(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  JobChild(JobChild&& other) noexcept { *this = std::move(other); }
  JobChild& operator=(JobChild&& other) noexcept;
  JobChild(const JobChild&) = delete;
  JobChild& operator=(const JobChild&) = delete;
  ~JobChild();

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  void close_stdout();
  void close_stderr();

  // The leader's exit code once it has ended (without reaping it, so the group id stays taken):
  // its own code, or 128 plus the signal that ended it. Nothing while it runs.
  std::optional<int> peek_exit();
  // SIGKILL to every process of the group; a failure is dropped.
  void terminate_job();
  // Ends what is left of the group, reaps the leader and lets go of the child.
  void close_job();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Starts the command as the leader of a new process group with standard input on /dev/null and
// standard output and error on two pipes (non-blocking read ends), or on /dev/null as well when the
// command asks for `null_output`. Errors: "{} (os error {})" with
// the system's text, prefixed by the program or the folder that could not be used.
// The parent-death signal is tied to the starting thread: start a child from a thread that lives at
// least as long as the child should.
[[nodiscard]] std::expected<JobChild, std::string> spawn_in_job(const ChildCommand& command);

// The wait of a run: whichever comes first of the leader's exit with both pipes read to their end,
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
  std::string out;    // raw bytes; empty unless Exited
  std::string err;
};

// Spawns the command and waits for its end. After an exit the rest of the group is killed; after a
// time-out or a stop the whole group is, and the output gathered so far is dropped. Errors are those
// of spawn_in_job and of the wait.
[[nodiscard]] std::expected<JobRun, std::string> run_in_job(const ChildCommand& command, std::chrono::milliseconds timeout,
                                                            const std::atomic<bool>* stop, std::chrono::milliseconds tick = kStopTick,
                                                            size_t max_kept = kMaxKeptOutput);

}  // namespace velmo::platform
