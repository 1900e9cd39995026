#pragma once
// The diagnostics log: short one-line notes ("{stamp} {tag} | {text}\n") appended to "diag.log" in
// the logs folder, which passes to one older generation "diag.log.1" once it has grown past 2 MiB.
// Best effort: a line that cannot be written is dropped without a trace, and no call ever fails
// or throws.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmo {

inline constexpr const char* kDiagLogName = "diag.log";
inline constexpr const char* kDiagLogOldName = "diag.log.1";
// A file larger than this is moved aside before the next line; one of exactly this size is not.
inline constexpr std::uintmax_t kDiagLogRotateBytes = 2 * 1024 * 1024;

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (fraction dropped; 1970-01-01T00:00:00Z for a
// clock set before 1970).
std::string diag_timestamp();
std::string diag_timestamp_at(std::chrono::system_clock::time_point t);

// Appends "{diag_timestamp()} {tag} | {text}\n" to "diag.log" under logs_dir(), creating the
// folder when needed. Tag and text are written unchanged (a line feed in the text continues the
// note on further lines).
void append_diag_log(std::string_view tag, std::string_view text);

// The same in a given folder, with the rotation size as a parameter (tests use small sizes).
void append_diag_log_in(const std::filesystem::path& logs_folder, std::string_view tag, std::string_view text,
                        std::uintmax_t rotate_above = kDiagLogRotateBytes);

}  // namespace velmo
