#pragma once
// What a job's keeper and spawn_in_job say to each other. Shared by the keeper program (built
// without a C library) and the platform library, so only plain integers here.
#include <stdint.h>

namespace velmo::keeper {

// The keeper's command line: its name, then these, then the command's own argv (program name first).
//   argv[1]  "t" for a command on a terminal (fd 0 is the terminal), "-" otherwise
//   argv[2]  the working folder, "" for the keeper's own
//   argv[3]  the job cgroup's "cgroup.procs", "" for none
//   argv[4]  the job cgroup's "cgroup.kill", "" for none
//   argv[5]  the program's path
//   argv[6]… the command's argv
// Its environment is the command's. Descriptors: 0 to 2 the command's streams, 3 the socket.
inline constexpr int kFirstCommandArg = 6;
inline constexpr int kSocketFd = 3;

// Messages on the socket (a seqpacket pair, so each arrives whole). From the keeper: the start, a
// failed start, the command's exit, and its leaving once every process of the job is reaped. From the owner: any byte means "kill the job"; the end of the
// owner's side means the same, and then the keeper goes too.
struct StatusMsg {
  int32_t kind;  // kStarted, kFailed, kExited, kLeaving
  int32_t a;     // started: the command's pid; failed: the stage; exited: the wait status
  int32_t b;     // failed: errno
};
inline constexpr int32_t kStarted = 1;
inline constexpr int32_t kFailed = 2;
inline constexpr int32_t kExited = 3;
inline constexpr int32_t kLeaving = 4;

// Stages of a failed start.
inline constexpr int32_t kStageWorkdir = 0;
inline constexpr int32_t kStageProgram = 1;
inline constexpr int32_t kStageSetup = 2;
inline constexpr int32_t kStageCgroup = 3;

// The keeper's exit code once every process of the job has been reaped; anything else means the
// job's cgroup may still hold a task.
inline constexpr int kClean = 0;
inline constexpr int kUnclean = 1;

}  // namespace velmo::keeper
