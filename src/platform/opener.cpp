/*
 * Launches an external opener program for a path or link and turns its early fate into success or
 * an error text. The folder and file entry points check what the path is, make it absolute and
 * pass it to spawn_opener, which starts the child and hands its pid to a detached thread that
 * waits for it. That thread and the caller share just a promise, so the caller can stop waiting
 * while the child is still collected when it ends.
 */
#include "platform/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace velmo::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string status_text(int status) {
  // The argument is a raw wait status, not an exit code: on Linux a child that calls exit(3)
  // arrives as 768, and the macro takes the 3 out of it.
  if (WIFEXITED(status)) return fmt::format("退出码 {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("信号 {}", WTERMSIG(status));
  return fmt::format("状态 {}", status);
}

// Ties the two spawn objects to a scope, so the early error return in spawn_opener releases them
// too. It must stay a plain local: a copy would destroy the same objects twice.
struct SpawnAttrs {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Paths are handed over absolute, so a name beginning with "-" can never read as an option.
std::string absolute_text(const fs::path& path) {
  // With an error code the call reports failure here, and the path then goes on as it was given.
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return (ec ? path : abs).string();
}

}  // namespace

std::expected<void, std::string> spawn_opener(const std::string& target, const OpenerOptions& options) {
  SpawnAttrs sa;
  // The child starts with default signal handling and nothing blocked, whatever the window toolkit
  // did to this process; it reads nothing, so its input is /dev/null.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, unlike a caught one, so these two are reset by
  // name.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  // The mask and the default set are applied only when their flags are given here.
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv{const_cast<char*>(options.program.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  // The spawn call returns the error number itself, so the text is built from rc and not from
  // errno.
  const int rc = ::posix_spawnp(&pid, options.program.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(fmt::format("无法启动 {}：{}", options.program, errno_text(rc)));

  // Shared ownership lets the thread set the value after the caller has timed out and left; the
  // future of a plain promise does not block when destroyed.
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> status = done->get_future();
  std::thread([pid, done] {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    // Someone else reaped it (ECHILD): its status is unknown, which counts as a start.
    done->set_value(r == pid ? st : 0);
  }).detach();

  if (status.wait_for(options.start_wait) != std::future_status::ready) return {};
  const int st = status.get();
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  return std::unexpected(status_text(st));
}

std::expected<void, std::string> open_dir_with_shell(const fs::path& path, const OpenerOptions& options) {
  std::error_code ec;
  // A lookup error, such as a parent folder that may not be searched, also gives false and so the
  // same text.
  if (!fs::is_directory(path, ec)) return std::unexpected(fmt::format("目录不存在：{}", path.string()));
  if (auto r = spawn_opener(absolute_text(path), options); !r)
    return std::unexpected(fmt::format("系统没能打开这个目录（xdg-open 返回 {}）", r.error()));
  return {};
}

std::expected<void, std::string> open_with_shell(const fs::path& path, const OpenerOptions& options) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected(fmt::format("文件不存在：{}", path.string()));
  if (auto r = spawn_opener(absolute_text(path), options); !r)
    return std::unexpected(fmt::format("系统没能打开这个目录（xdg-open 返回 {}）", r.error()));
  return {};
}

}  // namespace velmo::platform
