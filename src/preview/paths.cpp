/*
 * Turns path text into a real location, accepts it only under a preview root, and then reads the
 * file or hands it to another program. resolve_preview_path is the common gate: open_preview_file
 * builds on it and yields a PreviewFile that owns the descriptor, preview_read_text reads one
 * window through that object, and preview_open goes from the gate straight to the platform opener.
 * Failures travel as std::unexpected holding finished message text, which the callers here pass on
 * unchanged.
 */
#include "preview/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "core/data_root.h"
#include "core/fs.h"
#include "core/path_guard.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

std::string unreadable(std::string_view why) { return fmt::format("读不出来（{}）。", why); }
std::string unopenable(std::string_view why) { return fmt::format("打不开这个文件（{}）。", why); }

std::string outside_roots_text(const std::vector<fs::path>& roots) {
  if (roots.empty()) return "现在没有能预览的目录（工作目录还没建出来）。";
  std::string text = "这个文件不在能预览的范围里。\n只能预览这些目录底下的东西：";
  for (const auto& root : roots) text += fmt::format("\n  · {}", root.string());
  return text;
}

bool under_any(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& root : roots)
    if (path_within(path, root)) return true;
  return false;
}

}  // namespace

// Computed afresh on each call, so a folder created later counts from the next request. A folder
// that canonical cannot resolve is left out, and the list may be empty.
std::vector<fs::path> preview_roots() {
  std::vector<fs::path> roots;
  for (const auto& dir : {workspace_dir(), output_dir()}) {
    std::error_code ec;
    auto real = fs::canonical(dir, ec);
    if (!ec) roots.push_back(std::move(real));
  }
  return roots;
}

std::expected<fs::path, std::string> resolve_preview_path(std::string_view text) {
  const auto roots = preview_roots();
  const std::string_view trimmed = trim_ws(text);
  if (trimmed.empty()) return std::unexpected(std::string("没有给文件路径。"));
  // The system's path calls stop at a NUL: the path would name another file.
  if (trimmed.find('\0') != std::string_view::npos) return std::unexpected(unopenable(os_error_text(EINVAL)));
  const fs::path given(trimmed);
  const fs::path joined = trimmed.front() == '/' ? given : workspace_dir() / given;
  std::error_code ec;
  // canonical needs the target to exist, so a missing file fails here with the system's error text
  // and never reaches the root check. Resolving ".." and links first means the check judges where
  // the path really ends.
  fs::path real = fs::canonical(joined, ec);
  if (ec) return std::unexpected(unopenable(os_error_text(ec)));
  if (under_any(real, roots)) return real;
  return std::unexpected(outside_roots_text(roots));
}

PreviewFile::~PreviewFile() {
  if (fd_ >= 0) ::close(fd_);
}

// pread takes its own offset and leaves the descriptor's position alone, so readers sharing one
// PreviewFile do not disturb each other.
std::expected<std::string, std::string> PreviewFile::read_at(uint64_t offset, size_t count) const {
  std::string out;
  int error = 0;
  // The buffer is filled straight from the descriptor, without clearing it first.
  out.resize_and_overwrite(count, [&](char* buf, size_t n) {
    size_t got = 0;
    // pread may deliver less than asked, so the loop goes on until the count is met or a read
    // returns 0. With 6 bytes left and a count of 10, it gets 6, then 0, and the result is 6 bytes
    // long.
    while (got < n) {
      const ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  // The callback can only report a length, so the error leaves through the captured variable;
  // bytes read before it are discarded.
  if (error != 0) return std::unexpected(unreadable(os_error_text(error)));
  return out;
}

std::expected<std::shared_ptr<PreviewFile>, std::string> open_preview_file(std::string_view text) {
  auto real = resolve_preview_path(text);
  if (!real) return std::unexpected(real.error());
  // Look before opening: opening a FIFO or a device can hang or act on the device.
  struct stat st{};
  if (::stat(real->c_str(), &st) != 0) return std::unexpected(unreadable(os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(kFolderNotFileText));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularText));

  // Should a FIFO take the path's place after the stat, O_NONBLOCK keeps this open from waiting
  // for a writer. O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(unreadable(os_error_text(errno)));
  // Closes the descriptor on each early return below, until the PreviewFile takes it over.
  struct Owner {
    int fd;
    ~Owner() {
      if (fd >= 0) ::close(fd);
    }
  } owner{fd};
  if (::fstat(fd, &st) != 0) return std::unexpected(unreadable(os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(kFolderNotFileText));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularText));
  // What was opened must still lie under a root: a link put in place after the check is refused.
  std::error_code ec;
  const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  const auto roots = preview_roots();
  if (ec || !under_any(opened, roots)) return std::unexpected(outside_roots_text(roots));
  auto file = std::make_shared<PreviewFile>(fd, opened, static_cast<uint64_t>(st.st_size));
  // The PreviewFile closes the descriptor from here on; without this reset it would be closed
  // twice.
  owner.fd = -1;
  return file;
}

std::expected<OrderedJson, std::string> preview_read_text(std::string_view text) {
  auto file = open_preview_file(text);
  if (!file) return std::unexpected(file.error());
  const uint64_t bytes = (*file)->size();
  auto window = (*file)->read_at(0, static_cast<size_t>(std::min(bytes, kPreviewTextWindow)));
  if (!window) return std::unexpected(window.error());
  if (window->find('\0') != std::string::npos) return std::unexpected(std::string("这是个二进制文件，没法当文字预览。"));
  OrderedJson reply = OrderedJson::object();
  reply["path"] = (*file)->path().string();
  // The window may end in the middle of a multibyte character, which the lossy decoding tolerates.
  reply["text"] = decode_utf8_lossy(*window);
  reply["truncated"] = bytes > kPreviewTextWindow;
  reply["bytes"] = bytes;
  return reply;
}

std::expected<void, std::string> preview_open(std::string_view text, const platform::OpenerOptions& opener) {
  auto real = resolve_preview_path(text);
  if (!real) return std::unexpected(real.error());
  return platform::open_with_shell(*real, opener);
}

}  // namespace velmo
