#pragma once
// The parts of a job that the job files share: the job's cgroup (job_cgroup.cpp), the keepers and
// the origin that forks them (job_keeper.cpp), and the start of a command on a keeper with its
// streams (job_streams.cpp). Internal to the platform library.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/child_process.h"

struct iovec;

namespace velmo::platform::jobs {

// "{system text} (os error {n})".
std::string errno_text(int err);
void close_fd(int& fd);

// ---- The cgroup of a job ----

// A job's own cgroup folder (empty where no cgroup can be written), with the cap last written into
// it (none in a new folder).
struct JobCgroup {
  std::string dir;
  std::optional<unsigned> limit;
};

// Whether jobs get a cgroup here, and whether it has the kill file (cgroup v2).
bool cgroups_available();
bool cgroups_have_kill();

// A cgroup folder for the next job: an emptied one of an ended job, or a new one.
std::expected<JobCgroup, std::string> take_job_cgroup();
// Writes the cap of the moment into the folder unless it holds that already.
std::expected<void, std::string> cap_job_cgroup(JobCgroup& cgroup);
// Gives the folder of an ended job back. `empty`: every task of it is known to be reaped, so it can
// serve the next job; otherwise it is removed (later, while it is still busy).
void return_job_cgroup(JobCgroup cgroup, bool empty);
// How many processes the cgroup lists (dead ones drop out at once, before they are reaped).
size_t job_cgroup_processes(const std::string& dir);
// SIGKILLs every task of the cgroup: its kill file where there is one, else each process on its list.
void kill_job_cgroup(const std::string& dir);
// Kills the cgroup's tasks until its list is empty, with its cap at zero first so that none of them
// forks meanwhile (the folder is not fit for another job afterwards); false when tasks stayed beyond
// `patience` without any of them going.
bool sweep_job_cgroup(const std::string& dir, std::chrono::milliseconds patience);
// After a fork(): the folders are the parent's; this process starts with none.
void forget_job_cgroups();

// ---- Keepers ----

// A keeper whose stub waits in the job's cgroup: our ends of the keeper's socket and of the stub's
// start socket, and the pids of both.
struct ReadyKeeper {
  int fd = -1;
  int start = -1;
  JobCgroup cgroup;
  pid_t stub = -1;
  pid_t keeper = -1;
};

// The keeper asked for ahead of time, or a new one when there is none; with the cap of the moment
// in its cgroup.
std::expected<ReadyKeeper, std::string> take_keeper();
// Asks for the next job's keeper.
void ask_for_spares();
// Lets go of a keeper that got no command: its stub and it go. `empty`: its cgroup holds no task.
void discard_keeper(ReadyKeeper& keeper, bool empty);

// Sends one message with up to four descriptors attached; the bytes sent, or -1 with errno.
ssize_t send_with_fds(int sock, std::span<const iovec> parts, std::span<const int> fds);

// ---- Starting a command on a keeper ----

// A started command: what its JobChild holds.
struct Started {
  pid_t keeper = -1;
  pid_t pid = -1;
  int fds[5] = {-1, -1, -1, -1, -1};  // in, out, err, terminal, keeper socket
  JobCgroup cgroup;
};

// A failure to start; `retry` when the keeper's stub was gone before its command came, so that
// another keeper may do.
struct StartFailure {
  std::string error;
  bool retry = false;
};

std::expected<Started, StartFailure> start_on(ReadyKeeper ready, const ChildCommand& command);

// The exit code of a wait status: the command's own code, or 128 plus the signal that ended it.
int wait_status_code(int status);

}  // namespace velmo::platform::jobs
