#pragma once
// Writing one session's records to its log in the order they were made. A record that cannot be
// written (a full disk, a folder that is gone for the moment) is held in memory and written again,
// ahead of the newer ones, at the next append; the log never gets a later record before an earlier one.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// How much unwritten log text one session holds at most; the record that would pass it is dropped,
// and every later one until the log can be written again.
inline constexpr std::size_t kHeldLogBytes = 32 * 1024 * 1024;

class SessionLogWriter {
 public:
  explicit SessionLogWriter(std::filesystem::path path, std::size_t hold_limit = kHeldLogBytes);

  struct Outcome {
    bool written = true;     // the line and every record held before it are in the log
    bool first_hold = false; // this append is the first one of the writer that could not write
    bool first_drop = false; // this append is the first one that had to drop a record
    std::string error;       // why writing failed, when it did
  };
  // The held records, then `line` (one record without its line break).
  Outcome append(std::string_view line);
  // Tries the held records again; true when none are left.
  bool flush();

  std::size_t held_records() const;
  std::size_t dropped_records() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  // Writes held records from the front while it can; the error of the first that failed.
  std::optional<std::string> write_held();

  const std::filesystem::path path_;
  const std::size_t hold_limit_;
  mutable std::mutex mu_;
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  std::size_t dropped_ = 0;
  bool dropping_ = false;  // a record was dropped since the log was last written
  bool ever_held_ = false;
};

}  // namespace velmo
