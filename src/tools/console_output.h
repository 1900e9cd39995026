#pragma once
// Text of child programs: decoding their output bytes and cutting long output.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/child_process.h"

namespace velmo {

// Valid UTF-8 as it is; otherwise the legacy console code page; failing that, UTF-8 with every
// invalid sequence replaced by U+FFFD. Never fails.
std::string decode_console_output(std::string_view bytes);

// The text unchanged when it has at most `limit` characters; otherwise its first `limit`
// characters followed by "\n…（输出过长已截断，原有 {} 字符）" with the full count.
std::string truncate_output(std::string_view text, size_t limit);

// A stream of a child's output held in bounded memory: the bytes of its first `limit` characters
// (under any decoding), its last 64 KiB, and running counts, so that `text()` equals
// truncate_output(decode_console_output(all bytes), limit) however long the stream gets.
class BoundedOutput final : public platform::OutputSink {
 public:
  static constexpr size_t kTailBytes = 64u << 10;
  explicit BoundedOutput(size_t limit);
  ~BoundedOutput() override;
  BoundedOutput(const BoundedOutput&) = delete;
  BoundedOutput& operator=(const BoundedOutput&) = delete;

  void append(std::string_view bytes) override;

  // True when the decoded stream is empty after trimming white space.
  bool blank();
  // The decoded stream cut to `limit` characters with the notice of the full count.
  std::string text();
  // The decoded head and tail (the whole stream when it was all kept), for searches of the output.
  std::string head_and_tail() const;
  // Bytes held right now.
  size_t kept_bytes() const { return head_.size() + tail_.size() + carry_.size(); }

 private:
  void count_legacy(std::string_view bytes, bool final_part);
  bool all_kept() const { return total_ <= head_cap_; }
  std::string decode(std::string_view bytes) const;
  uint64_t chars();

  size_t limit_;
  size_t head_cap_;
  std::string head_;
  std::string tail_;
  uint64_t total_ = 0;
  // UTF-8: validity so far, a sequence cut at the end of the last read, characters counted.
  bool utf8_ok_ = true;
  std::string pending_;
  uint64_t utf8_chars_ = 0;
  // The legacy code page: counted from the first byte beyond ASCII on, through the converter.
  void* converter_ = nullptr;
  bool legacy_started_ = false;
  std::string carry_;
  uint64_t legacy_chars_ = 0;
  bool non_blank_ = false;
};

}  // namespace velmo
