#include "tools/console_output.h"

#include <iconv.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "core/text_decode.h"

namespace velmo {

std::string decode_console_output(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (auto text = decode_code_page(bytes, kLegacyCodePage)) return *text;
  return decode_utf8_lossy(bytes);
}

namespace {

std::string cut_with_notice(std::string_view text, size_t limit, uint64_t count) {
  return fmt::format("{}\n…（输出过长已截断，原有 {} 字符）", cut_chars(text, limit), count);
}

bool ascii_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

uint64_t count_lead_bytes(std::string_view s) {
  uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string truncate_output(std::string_view text, size_t limit) {
  const size_t count = char_count(text);
  if (count <= limit) return std::string(text);
  return cut_with_notice(text, limit, count);
}

BoundedOutput::BoundedOutput(size_t limit) : limit_(limit), head_cap_(4 * limit + 4) {}

BoundedOutput::~BoundedOutput() {
  if (converter_) iconv_close(static_cast<iconv_t>(converter_));
}

void BoundedOutput::append(std::string_view bytes) {
  if (bytes.empty()) return;
  total_ += bytes.size();
  if (head_.size() < head_cap_) head_.append(bytes.substr(0, std::min(head_cap_ - head_.size(), bytes.size())));
  tail_.append(bytes.substr(bytes.size() > kTailBytes ? bytes.size() - kTailBytes : 0));
  if (tail_.size() >= 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);

  for (unsigned char c : bytes)
    if (c < 0x80 && !ascii_blank(c)) {
      non_blank_ = true;
      break;
    }

  // UTF-8 validity across reads: a sequence cut by the end of this read waits for the next one.
  if (utf8_ok_) {
    std::string joined;
    std::string_view s = bytes;
    if (!pending_.empty()) {
      joined = pending_ + std::string(bytes);
      s = joined;
      pending_.clear();
    }
    size_t i = 0;
    while (i < s.size()) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
        ++utf8_chars_;
        continue;
      }
      const size_t len = utf8_sequence_length(s, i);
      if (len == 0) {
        if (s.size() - i < 4) {
          pending_.assign(s.substr(i));
          break;
        }
        utf8_ok_ = false;
        break;
      }
      i += len;
      ++utf8_chars_;
    }
  }

  // The legacy count: ASCII is one character either way, so the converter starts at the first
  // byte beyond it.
  if (!legacy_started_) {
    size_t i = 0;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    legacy_chars_ += i;
    if (i == bytes.size()) return;
    legacy_started_ = true;
    bytes.remove_prefix(i);
  }
  count_legacy(bytes, false);
}

// Runs the bytes through the converter and counts the characters it gives, the way
// decode_code_page does: a byte that does not form a character is one U+FFFD and is skipped.
void BoundedOutput::count_legacy(std::string_view bytes, bool final_part) {
  if (!converter_) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return;
    converter_ = cd;
  }
  iconv_t cd = static_cast<iconv_t>(converter_);
  std::string input = carry_ + std::string(bytes);
  carry_.clear();
  char* in = input.data();
  size_t in_left = input.size();
  char buf[16384];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    legacy_chars_ += count_lead_bytes(std::string_view(buf, sizeof buf - o_left));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (errno == EINVAL && !final_part) {  // a character cut by the end of this read
      carry_.assign(in, in_left);
      return;
    }
    ++legacy_chars_;
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
}

std::string BoundedOutput::decode(std::string_view bytes) const {
  if (utf8_ok_ && pending_.empty()) return decode_utf8_lossy(bytes);
  if (auto text = decode_code_page(bytes, kLegacyCodePage)) return *text;
  return decode_utf8_lossy(bytes);
}

uint64_t BoundedOutput::chars() {
  if (utf8_ok_ && pending_.empty()) return utf8_chars_;
  if (!carry_.empty()) count_legacy({}, true);
  return legacy_chars_;
}

bool BoundedOutput::blank() {
  if (all_kept()) return trim_ws(decode_console_output(head_)).empty();
  if (non_blank_) return false;
  return trim_ws(head_and_tail()).empty();
}

std::string BoundedOutput::text() {
  if (all_kept()) return truncate_output(decode_console_output(head_), limit_);
  // Beyond the head there are more than `limit` characters in every decoding.
  return cut_with_notice(decode(head_), limit_, chars());
}

std::string BoundedOutput::head_and_tail() const {
  if (all_kept()) return decode_console_output(head_);
  std::string_view head = head_, tail = tail_;
  if (utf8_ok_ && pending_.empty()) {
    // Both ends were cut at a byte count: drop the pieces of characters there.
    for (size_t back = 1; back <= 3 && back <= head.size(); ++back) {
      const size_t at = head.size() - back;
      if ((static_cast<unsigned char>(head[at]) & 0xC0) == 0x80) continue;
      if (utf8_sequence_length(head, at) == 0) head = head.substr(0, at);
      break;
    }
    for (int i = 0; i < 3 && !tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80; ++i)
      tail.remove_prefix(1);
  }
  return decode(head) + "\n" + decode(tail);
}

}  // namespace velmo
