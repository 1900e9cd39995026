#pragma once
// The marks of checkpoint work under way in this process: a wide step's "files/{n}.step" and an
// undo's "undo.json". While its step or undo runs a mark is known here and refreshed about every
// second (its last-write time is set to now), so that a later start can tell a change made before
// the process ended (a change time not later than the mark's last refresh) from one made after it.
// Recovery never touches the work of a mark this process still runs.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace velmo {

inline constexpr std::chrono::milliseconds kMarkRefreshInterval{1000};

// Known as running from construction to destruction, and refreshed meanwhile. The file itself is
// neither written nor removed here.
class RunningMark {
 public:
  RunningMark() = default;
  explicit RunningMark(std::filesystem::path mark);
  ~RunningMark();
  RunningMark(RunningMark&& other) noexcept;
  RunningMark& operator=(RunningMark&& other) noexcept;
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

  // Stops knowing the mark as running (before the destructor).
  void release();
  // Sets the mark's last-write time to now: everything done until here counts as before a cut.
  void refresh() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether this process runs the work of the mark at `mark`.
bool is_mark_running(const std::filesystem::path& mark);

// The mark's last refresh (its last-write time); nothing when it cannot be looked at.
std::optional<timespec> mark_refresh_time(const std::filesystem::path& mark);

// Whether a file with this status was changed after `refreshed`: its change time is later.
bool changed_after(const struct stat& st, const timespec& refreshed);

// "{files} 在中断之后又被改过，没有动它": what recovery left as it found it.
inline constexpr std::string_view kChangedAfterCut = "{} 在中断之后又被改过，没有动它";
// Up to five rels joined by "、", followed by " 等 {all} 个" when there are more.
std::string name_files(const std::vector<std::string>& rels);

}  // namespace velmo
