#pragma once
// Server-sent-event framing: bytes in, the data payload of each complete event out.
// Lines end in LF (a CR before it is dropped); "data:" lines of one event are joined with LF;
// a blank line ends the event; every other field ("event:", "id:", comments) is ignored. An event
// is bounded (kMaxSseEventBytes): a longer one ends the stream instead of growing without limit.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.h"

namespace velmo::providers {

// One event (its unfinished line and the data collected for it) may hold at most this much.
inline constexpr size_t kMaxSseEventBytes = 32u << 20;

class SseFramer {
 public:
  explicit SseFramer(size_t max_event_bytes = kMaxSseEventBytes) : max_event_bytes_(max_event_bytes) {}

  // Feeds bytes; calls on_data(std::string_view payload) for each event completed by them. Once an
  // event grows past the limit, everything it held is dropped and every later byte is ignored.
  template <class F>
  void feed(std::string_view bytes, F&& on_data) {
    if (overflowed_) return;
    if (!pending_.empty()) {
      const size_t nl = bytes.find('\n');
      const size_t take = nl == std::string_view::npos ? bytes.size() : nl;
      if (too_big(pending_.size() + take)) return overflow();
      pending_.append(bytes.substr(0, take));
      if (nl == std::string_view::npos) return;
      line(pending_, on_data);
      pending_.clear();
      bytes.remove_prefix(nl + 1);
    }
    while (!bytes.empty() && !overflowed_) {
      const size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        if (too_big(bytes.size())) return overflow();
        pending_.assign(bytes);
        return;
      }
      line(bytes.substr(0, nl), on_data);
      bytes.remove_prefix(nl + 1);
    }
  }

  // Whether an event passed the limit; the stream cannot be read on after that.
  bool overflowed() const { return overflowed_; }
  // The memory held for the event being collected.
  size_t held_bytes() const { return pending_.capacity() + data_.capacity(); }

  // At the end of the body: a collected payload is dispatched as a blank line would; bytes after
  // the last line feed are discarded.
  template <class F>
  void finish(F&& on_data) {
    pending_.clear();
    if (!overflowed_ && !data_.empty()) dispatch(on_data);
  }

  void reset() {
    pending_.clear();
    data_.clear();
    overflowed_ = false;
  }

 private:
  template <class F>
  void line(std::string_view l, F& on_data) {
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) {
      if (!data_.empty()) dispatch(on_data);
      return;
    }
    if (!l.starts_with("data:")) return;
    l.remove_prefix(5);
    if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (too_big(l.size() + (data_.empty() ? 0 : 1))) return overflow();
    if (!data_.empty()) data_ += '\n';
    if (is_valid_utf8(l)) data_.append(l);
    else data_ += decode_utf8_lossy(l);
    if (data_.size() > max_event_bytes_) overflow();
  }

  bool too_big(size_t more) const { return data_.size() + more > max_event_bytes_; }

  void overflow() {
    overflowed_ = true;
    std::string().swap(pending_);
    std::string().swap(data_);
  }

  template <class F>
  void dispatch(F& on_data) {
    on_data(std::string_view(data_));
    data_.clear();
  }

  std::string pending_;  // bytes of a line not yet ended
  std::string data_;     // the payload of the event being collected
  size_t max_event_bytes_;
  bool overflowed_ = false;
};

}  // namespace velmo::providers
