#pragma once
// What the runners need of processes: waiting until the installed executable is no longer in use,
// and starting a version detached from the runner.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmo {

inline constexpr std::chrono::seconds kExeReleaseTimeout{60};

// Every running program holds a shared lock on its own executable for its whole life.
void hold_own_executable_lock();

// Waits until an exclusive lock on `exe` can be taken and no process of this user runs it.
// "主进程未在 60 秒内退出" when that does not happen within `timeout`.
std::expected<void, std::string> wait_for_exe_release(const std::filesystem::path& exe,
                                                      std::chrono::milliseconds timeout = kExeReleaseTimeout);

// Starts `exe` with `args` in a session of its own, standard input from /dev/null and no descriptor
// of ours; a thread of ours reaps it. The OS error text on failure.
std::expected<void, std::string> start_detached(const std::filesystem::path& exe,
                                                const std::vector<std::string>& args = {});
// The same, answering the process id; the caller reaps it (waitpid).
std::expected<pid_t, std::string> spawn_detached(const std::filesystem::path& exe,
                                                 const std::vector<std::string>& args = {});
// Whether a process id names a live process (one that exists and is no zombie).
bool process_alive(pid_t pid);

}  // namespace velmo
