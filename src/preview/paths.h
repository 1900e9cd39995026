#pragma once
// Which files the page may preview: only what lies under the workspace folder or the output folder
// "输出" of the data root, judged on real locations (links and ".." resolved), so nothing escapes
// by a link. A previewed file is opened once; its type, size and bytes all come from that one
// descriptor, whose own location is checked again, so a link swapped in after the check is refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener.h"
#include "protocol/message.h"

namespace velmo {

// The text window `preview_read_text` decodes.
inline constexpr uint64_t kPreviewTextWindow = 2'097'152;

inline constexpr const char* kFolderNotFileText = "这是一个文件夹，不是文件。";
inline constexpr const char* kNotRegularText = "读不出来（不是普通文件）。";

// The roots that exist now, as real locations: the workspace folder, then the output folder.
std::vector<std::filesystem::path> preview_roots();

// The real location of the path text (relative texts are taken under the workspace folder), when it
// lies under a preview root; otherwise the refusal text.
std::expected<std::filesystem::path, std::string> resolve_preview_path(std::string_view text);

// A previewed file, open for reading.
class PreviewFile {
 public:
  explicit PreviewFile(int fd, std::filesystem::path path, uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ~PreviewFile();
  PreviewFile(const PreviewFile&) = delete;
  PreviewFile& operator=(const PreviewFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  uint64_t size() const { return size_; }  // as measured when it was opened
  // Up to `count` bytes from `offset`: fewer only at the end of the file. Error: "读不出来（{}）。".
  std::expected<std::string, std::string> read_at(uint64_t offset, size_t count) const;

 private:
  int fd_;
  std::filesystem::path path_;
  uint64_t size_;
};

// Resolves and opens a regular file for preview. Besides the path texts: "读不出来（{}）。",
// the folder text and the not-a-regular-file text (FIFOs, sockets, devices).
std::expected<std::shared_ptr<PreviewFile>, std::string> open_preview_file(std::string_view text);

// `preview_read_text`: {"path", "text", "truncated", "bytes"}.
std::expected<OrderedJson, std::string> preview_read_text(std::string_view text);
// `preview_open`: hands the file to its associated program.
std::expected<void, std::string> preview_open(std::string_view text, const platform::OpenerOptions& opener = {});

}  // namespace velmo
