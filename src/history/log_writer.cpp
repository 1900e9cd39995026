#include "history/log_writer.h"

#include <utility>

#include "history/log_store.h"

namespace velmo {

SessionLogWriter::SessionLogWriter(std::filesystem::path path, std::size_t hold_limit)
    : path_(std::move(path)), hold_limit_(hold_limit) {}

std::optional<std::string> SessionLogWriter::write_held() {
  while (!held_.empty()) {
    auto w = append_session_log_line(path_, held_.front());
    if (!w) return w.error();
    held_bytes_ -= held_.front().size();
    held_.pop_front();
    dropping_ = false;
  }
  return std::nullopt;
}

SessionLogWriter::Outcome SessionLogWriter::append(std::string_view line) {
  std::lock_guard hold(mu_);
  Outcome out;
  if (auto failed = write_held()) {
    out.error = std::move(*failed);
  } else {
    auto w = append_session_log_line(path_, line);
    if (w) {
      dropping_ = false;
      return out;
    }
    out.error = std::move(w.error());
  }
  out.written = false;
  out.first_hold = !ever_held_;
  ever_held_ = true;
  // A line that could never be written (one holding a line break) is not worth keeping.
  if (line.find_first_of("\r\n") != std::string_view::npos) return out;
  // Once one record is dropped, none after it is held either until the held ones are in: a later
  // small record that still fits must not go in after the gap as if nothing were missing.
  if (dropping_ || held_bytes_ + line.size() > hold_limit_) {
    out.first_drop = dropped_ == 0;
    ++dropped_;
    dropping_ = true;
    return out;
  }
  held_.emplace_back(line);
  held_bytes_ += line.size();
  return out;
}

bool SessionLogWriter::flush() {
  std::lock_guard hold(mu_);
  return !write_held();
}

std::size_t SessionLogWriter::held_records() const {
  std::lock_guard hold(mu_);
  return held_.size();
}

std::size_t SessionLogWriter::dropped_records() const {
  std::lock_guard hold(mu_);
  return dropped_;
}

}  // namespace velmo
