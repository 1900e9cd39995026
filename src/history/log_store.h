#pragma once
// The session log store: one JSON-lines log per session key in one of three buckets (active,
// archived, trash), the title and owner indexes beside them, and each session's picture folder.
//
// Folder functions of the data root used here (core/data_root.h): logs_dir, bucket_dir,
// checkpoints_dir, app_data_dir, images_dir.
#include <array>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/message.h"

namespace velmo {

// The buckets in the order they are searched.
inline constexpr std::array<std::string_view, 3> kSessionBuckets = {"active", "archived", "trash"};
inline constexpr std::size_t kSessionKeyMaxChars = 64;
inline constexpr std::size_t kImageNameMaxBytes = 128;

// 1 to 64 characters, each an ASCII letter, digit, "-" or "_". Only such keys become part of a path
// when they come from outside.
bool is_valid_session_key(std::string_view key);

// "session-{key}.jsonl".
std::string session_log_file_name(std::string_view key);
// The log of a new session: the active bucket (the logs folder) joined with the file name.
std::filesystem::path session_log_path(std::string_view key);
// The data root's "images" folder joined with the key, unchecked.
std::filesystem::path session_images_dir(std::string_view key);

struct SessionFile {
  std::string bucket;  // "active", "archived" or "trash"
  std::filesystem::path path;
};
// The first bucket, in search order, that holds the key's log as a regular file. Invalid keys find nothing.
std::optional<SessionFile> find_session_file(std::string_view key);

// Every line of a log that parses as one JSON value, in file order: objects with a "kind" member as
// they are; any other value wrapped as {"key", "seq", "kind", "sub", "t_ms": 0, "raw"} with seq its
// position in the result. A line that is not UTF-8 or not JSON is passed over alone. The records its
// last writer kept beside it (history/log_writer.h) follow the log's own. Fails with
// "读取失败：{}" only when the file cannot be read or is not a regular file.
[[nodiscard]] std::expected<std::vector<Json>, std::string> read_session_lines(const std::filesystem::path& path,
                                                                 std::string_view key);

// How much of a log one read takes in: about the text one piece of work holds.
inline constexpr std::size_t kLogPieceBytes = 1024 * 1024;

// The same values as the compact JSON text of one array, as a command answers them. The log is read
// and rendered piece by piece, each ending at a line break (`workers` pieces side by side; 0: one
// per core, at most eight), so besides the answer only a few pieces are held at a time.
[[nodiscard]] std::expected<std::string, std::string> read_session_json_text(
    const std::filesystem::path& path, std::string_view key, unsigned workers = 0,
    std::size_t piece_bytes = kLogPieceBytes);

// Appends one log line (given without its line break) followed by "\n" in a single write, so lines
// of concurrent writers never mix. The folder is not created. A line holding a line break is refused.
[[nodiscard]] std::expected<void, std::string> append_session_log_line(const std::filesystem::path& log_path,
                                                                       std::string_view line);

// "session-titles.json" in the app-data folder: {"titles": {key: title}}.
struct Titles {
  std::unordered_map<std::string, std::string> titles;
};
// Missing, unparsable or unreadable: no titles.
Titles load_titles();
// The same, except that a file that exists and cannot be read is an error: nothing may be saved then.
[[nodiscard]] std::expected<Titles, std::string> load_titles_checked();
// Held across load, change and save of the title index.
std::mutex& titles_lock();
[[nodiscard]] std::expected<void, std::string> save_titles(const Titles& titles);

// "session-owners.json" in the logs folder: {key: owner}.
using SessionOwners = std::unordered_map<std::string, std::string>;
SessionOwners load_session_owners();
[[nodiscard]] std::expected<SessionOwners, std::string> load_session_owners_checked();
[[nodiscard]] std::expected<void, std::string> save_session_owners(const SessionOwners& owners);
// Held by every writer across load, change and save of the owner index.
std::mutex& owners_lock();

// USERNAME, else USER, each trimmed and taken when something is left.
std::optional<std::string> current_user_name();

struct SessionImage {
  std::string media_type;
  std::string base64;  // standard alphabet, padded
};
// A stored picture of a session, by key and bare file name (1 to 128 bytes of ASCII letters, digits,
// "-", "_" and ".", without ".."); nothing when a check fails or the file cannot be read.
std::optional<SessionImage> read_session_image(std::string_view key, std::string_view file_name);

}  // namespace velmo
