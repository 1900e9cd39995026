#pragma once
// The diagnostic snapshot: which build runs where, how the model connection is set up (never the
// key), the newest session logs with their failed results, and the tail of "diag.log". Gathering
// only reads and never fails: whatever cannot be read takes its member's default.
//
// Every text of the snapshot is scrubbed before it leaves: the user part of "scheme://user:pw@"
// addresses is dropped and each stored secret becomes "***"; the user names in `root` and
// `logs_dir` become "<user>".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/message.h"

namespace velmo::platform {
class SecretBox;
}

namespace velmo {

inline constexpr size_t kSnapshotSessions = 10;
inline constexpr size_t kSnapshotErrorFiles = 3;
inline constexpr size_t kSnapshotErrorLinesPerFile = 400;
inline constexpr size_t kSnapshotErrors = 20;
inline constexpr size_t kSnapshotDiagLines = 120;

// The session logs ("*.jsonl") directly in the logs folder, newest first; equal times keep the
// folder's listing order.
std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> list_session_logs();
std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> list_session_logs_in(
    const std::filesystem::path& folder);

// The first "C:\Users\NAME", "D:\Users\NAME" and "/home/NAME" each get "<user>" for NAME.
std::string redact_user_names(std::string_view text);

// The host of a service address: after "://", before the first "/", after the last "@".
std::string base_host_of(std::string_view base_url);

// Drops the user part of every "scheme://user[:pw]@" and turns each non-empty secret into "***".
std::string scrub_text(std::string_view text, const std::vector<std::string>& secrets);

// At most this much of the end of each log is read.
inline constexpr uint64_t kSnapshotScanBytes = 8u << 20;

// One pass over the last kSnapshotScanBytes of a log, line by line, never holding more than the lines
// it keeps. Only a regular file is read: a link, a FIFO or a device reads as nothing, without waiting.
struct LogScan {
  uint64_t size = 0;                // the file's size when opened (0 when it was not read)
  bool utf8 = false;                // the part read was valid UTF-8
  uint64_t failed_results = 0;      // lines with both "kind":"result" and "is_error":true
  std::vector<std::string> tail;    // the last `keep` lines, in file order (empty unless utf8)
};
LogScan scan_log(const std::filesystem::path& path, size_t keep);

// The snapshot (members in ascending name order). The secrets are opened with `box`.
Json collect_diag_snapshot();
Json collect_diag_snapshot_with(platform::SecretBox& box);

}  // namespace velmo
