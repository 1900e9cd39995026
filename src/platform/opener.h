#pragma once
// Hands links, files and folders to the desktop's default program through `xdg-open`. The program is
// started with posix_spawnp and an argv array (never through a shell); the caller waits at most
// `start_wait` for it to fail, and a background thread reaps it, so the window's loop never blocks
// on the program itself.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace velmo::platform {

inline constexpr std::chrono::milliseconds kOpenStartWait{2000};

struct OpenerOptions {
  std::string program = "xdg-open";  // looked up on PATH
  std::chrono::milliseconds start_wait = kOpenStartWait;
};

// Starts `program target`. Success when the program is still running after `start_wait`, or ended
// with status 0 within it. Otherwise the error is the Linux status as text: "退出码 3", "信号 9", or
// "无法启动 xdg-open：{os error}" when it could not be started at all.
[[nodiscard]] std::expected<void, std::string> spawn_opener(const std::string& target, const OpenerOptions& options = {});

// Opens an existing folder: "目录不存在：{}" when the path (links followed) is not a folder;
// "系统没能打开这个目录（xdg-open 返回 {}）" when the opener fails.
[[nodiscard]] std::expected<void, std::string> open_dir_with_shell(const std::filesystem::path& path,
                                                                   const OpenerOptions& options = {});

// Opens an existing regular file with its associated program: "文件不存在：{}" when the path (links
// followed) is not a regular file; the opener's failure keeps the folder routine's sentence.
[[nodiscard]] std::expected<void, std::string> open_with_shell(const std::filesystem::path& path,
                                                               const OpenerOptions& options = {});

}  // namespace velmo::platform
