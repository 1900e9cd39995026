#pragma once
// Writing one session's records to its log in the order they were made. A record that cannot be
// written (a full disk, a folder that is gone for the moment) is held and written again,
// ahead of the newer ones, at the next append; the log never gets a later record before an earlier one.
//
// Held records outlive the writer, and the process: as soon as a record is held it goes to the log's
// side file "{log name}.held", written into room the writer reserved when it opened, so neither a
// full disk nor a crash loses it; what the room cannot take waits in memory behind it and goes there
// when the writer closes (the session stops, the application quits). The next writer of the same log
// (a resumed session) and the application's next start write the side file's records into the log,
// in order, before anything newer, each once: records an earlier write-back already put in before it
// was cut short are skipped. What fits nowhere is named by a note record where it is missing.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// How much unwritten log text one session holds at most; the record that would pass it is dropped,
// and every later one until the held ones are in.
inline constexpr std::size_t kHeldLogBytes = 32 * 1024 * 1024;
// The room an open writer keeps beside its log for the records it may still hold when it closes.
inline constexpr std::size_t kKeptLogReserveBytes = 1024 * 1024;

// "{log file name}.held" next to the log: records that were held when the log's writer closed.
std::filesystem::path kept_records_path(const std::filesystem::path& log_path);

// The records of a side file, in order, that its log does not hold yet: its whole lines before the
// first NUL byte (the rest of the file is reserved room), after the one equal to the log's last line
// when there is one (a write-back cut short). Empty when there is no side file.
std::string read_kept_records(const std::filesystem::path& log_path);

class SessionLogWriter {
 public:
  // One log line (without its line break) saying that `missing` records are missing at its place.
  using GapNote = std::function<std::string(std::size_t missing)>;

  // Waits while another writer of the same log is still closing. `reserve`: the room taken for the
  // side file (0: none is taken, and no side file is made).
  explicit SessionLogWriter(std::filesystem::path path, GapNote gap_note = {}, std::size_t hold_limit = kHeldLogBytes,
                            std::size_t reserve = kKeptLogReserveBytes);
  // close().
  ~SessionLogWriter();
  SessionLogWriter(const SessionLogWriter&) = delete;
  SessionLogWriter& operator=(const SessionLogWriter&) = delete;

  struct Outcome {
    bool written = true;     // the line and every record held before it are in the log
    bool hold_began = false; // this append began a spell in which the log cannot be written
    bool drop_began = false; // this append is the first of the spell that had to drop a record
    std::string error;       // why writing failed, when it did
  };
  // The side file's records, the held records, then `line` (one record without its line break).
  Outcome append(std::string_view line);
  // Tries the side file's and the held records again; true when none are left.
  bool flush();

  struct Kept {
    std::size_t records = 0;  // records this writer held that are now kept in the side file
    std::size_t missing = 0;  // records that are lost; a note says so unless `unsaid`
    bool unsaid = false;      // neither the side file nor the log could take the note
    std::string error;
  };
  // Writes what it can; what is still held goes to the side file, or, when that cannot be written
  // either, a note at the log's end names how many records are missing. The writer stays usable:
  // later records go in after the kept ones.
  Kept keep();
  // keep(), then gives back the reserved room (the side file goes when it holds nothing). Later
  // calls do nothing.
  Kept close();

  // Records held in memory (past the side file's room).
  std::size_t held_records() const;
  std::size_t dropped_records() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  friend void keep_open_session_logs();

  // Writes the side file's records, then the held ones, then the note of a gap, while it can; the
  // error of the first that failed.
  std::optional<std::string> write_held();
  std::optional<std::string> write_side();
  // Puts a held record into the side file's reserved room; false when it does not fit there.
  bool hold_in_side(std::string_view line);
  Kept keep_locked();
  void reserve_side();

  const std::filesystem::path path_;
  const std::filesystem::path side_path_;
  const GapNote gap_note_;
  const std::size_t hold_limit_;
  const std::size_t reserve_;
  mutable std::mutex mu_;
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  std::size_t dropped_ = 0;          // every record dropped
  std::size_t dropped_pending_ = 0;  // dropped since the log was last written: the gap's note is due
  bool in_spell_ = false;            // something is held, kept or dropped since the log was last whole
  int side_fd_ = -1;
  std::size_t side_used_ = 0;  // bytes of records at the side file's front
  std::size_t side_size_ = 0;  // the file's size: the records, then reserved room
  std::size_t side_held_ = 0;  // records of this writer among them
  bool registered_ = false;
  bool closed_ = false;
};

// Keeps the held records of every writer still open (the application quits while sessions are
// still closing).
void keep_open_session_logs();

// Writes the side files of the three buckets into their logs; a side file whose log has a writer
// open is left to it. Run at the application's start.
void write_kept_session_records();

}  // namespace velmo
