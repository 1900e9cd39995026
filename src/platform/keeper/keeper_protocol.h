#pragma once
// What the keeper program and spawn_in_job say to each other. Shared by the keeper program (a small
// static program of its own) and the platform library, so only plain integers here.
//
// One keeper program runs per process as the jobs' origin: started once with descriptors 0 to 2 on
// /dev/null, its control socket on 3 and an empty environment. Asked over that socket, it forks a
// keeper for a job ahead of time; the keeper forks the job's first process, the stub, which joins the
// job's cgroup, says it is ready and waits for its command. Starting a job then costs one message and
// the command's exec: the stub receives the command's streams, folder, argv and environment and execs.
#include <stdint.h>

namespace velmo::keeper {

// The origin's control socket; a keeper's socket.
inline constexpr int kSocketFd = 3;
// A job's start socket, between the owner and the stub.
inline constexpr int kStartFd = 4;

// Every socket is a seqpacket pair, so each message arrives whole.
//
// To the origin: MakeMsg, followed by the job cgroup's "cgroup.procs" and "cgroup.kill" paths, each
// ended by a zero byte and empty for none, with two sockets attached: the keeper's end of its socket,
// and the stub's end of the start socket.
struct MakeMsg {
  int32_t kind;  // kMake
};
inline constexpr int32_t kMake = 1;
inline constexpr int kMaxMakeBytes = 9000;

// On the start socket, from the stub: kReady once it is in its cgroup, or kFailed; after its command
// came, kFailed when it could not start it. The stub's end closes at the exec, so its end without a
// word means the command runs. On the keeper's socket, from the keeper: the command's exit; while it
// ends the job, that processes of it are still going (only when there is room on the socket); and
// its leaving once every process of the job is reaped.
struct StatusMsg {
  int32_t kind;  // kReady, kFailed, kExited, kEnding, kLeaving
  int32_t a;     // ready: the stub's pid (the command's to be); failed: the stage; exited: the wait
                 // status; ending: how many were reaped since the last word
  int32_t b;     // ready: the keeper's pid; failed: errno; exited: 1 when the keeper leaves with it
};
inline constexpr int32_t kReady = 2;
inline constexpr int32_t kFailed = 3;
inline constexpr int32_t kExited = 4;
inline constexpr int32_t kLeaving = 5;
inline constexpr int32_t kEnding = 7;

// To the stub, on the start socket: GoMsg and the first bytes of the command's text, then the rest
// of the text in further messages of at most kGoChunk bytes. Attached to the first message: the
// streams marked in `streams` (in the order 0, 1, 2; the terminal alone in terminal mode). The text:
// the working folder, the program's path, the argv (program name first), the environment, each ended
// by a zero byte.
struct GoMsg {
  int32_t kind;      // kGo
  int32_t terminal;  // 1: one descriptor, the terminal, for all three streams
  int32_t streams;   // bit i: a descriptor for stream i is attached; else it stays on /dev/null
  uint32_t argc;
  uint32_t envc;
  uint32_t length;   // bytes of text in all
};
inline constexpr int32_t kGo = 6;
inline constexpr uint32_t kGoChunk = 60000;

// From the owner, on the keeper's socket: any byte means "kill the job"; the end of the owner's side
// means the same, and then the keeper goes too. The end of the owner's side of the start socket
// before the command came makes the stub go, and with it its keeper.

// Stages of a failed start.
inline constexpr int32_t kStageWorkdir = 0;
inline constexpr int32_t kStageProgram = 1;
inline constexpr int32_t kStageSetup = 2;
inline constexpr int32_t kStageCgroup = 3;

}  // namespace velmo::keeper
