#pragma once
// Server-sent-event framing: bytes in, the data payload of each complete event out.
// Lines end in LF (a CR before it is dropped); "data:" lines of one event are joined with LF;
// a blank line ends the event; every other field ("event:", "id:", comments) is ignored.
#include <string>
#include <string_view>

#include "core/text.h"

namespace velmo::providers {

class SseFramer {
 public:
  // Feeds bytes; calls on_data(std::string_view payload) for each event completed by them.
  template <class F>
  void feed(std::string_view bytes, F&& on_data) {
    if (!pending_.empty()) {
      const size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      pending_.append(bytes.substr(0, nl));
      line(pending_, on_data);
      pending_.clear();
      bytes.remove_prefix(nl + 1);
    }
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        pending_.assign(bytes);
        return;
      }
      line(bytes.substr(0, nl), on_data);
      bytes.remove_prefix(nl + 1);
    }
  }

  // At the end of the body: a collected payload is dispatched as a blank line would; bytes after
  // the last line feed are discarded.
  template <class F>
  void finish(F&& on_data) {
    pending_.clear();
    if (!data_.empty()) dispatch(on_data);
  }

  void reset() {
    pending_.clear();
    data_.clear();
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
    if (!data_.empty()) data_ += '\n';
    if (is_valid_utf8(l)) data_.append(l);
    else data_ += decode_utf8_lossy(l);
  }

  template <class F>
  void dispatch(F& on_data) {
    on_data(std::string_view(data_));
    data_.clear();
  }

  std::string pending_;  // bytes of a line not yet ended
  std::string data_;     // the payload of the event being collected
};

}  // namespace velmo::providers
