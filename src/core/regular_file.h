#pragma once
// Reading a file that a command reads on the thread that serves the window: opened without blocking
// and read only when it is a regular file. A named pipe, a device or a socket in its place is an
// error at once (a pipe without a writer would otherwise hold the reader forever).
#include <expected>
#include <filesystem>
#include <string>

namespace velmo {

// The whole file as bytes; the OS error text when it cannot be opened or read, or is not a regular
// file (a folder: "Is a directory", anything else: "Invalid argument").
[[nodiscard]] std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace velmo
