#pragma once
// Installing the skills bundle: every path checked, every file decoded and its digest verified,
// the complete new folder built beside the installed one, then put in place in one exchange, so
// "skills" always holds the whole old pack or the whole new one. "skills.json" records the result.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "skills/bundle.h"
#include "skills/install_calls.h"

#include "core/text.h"  // quoted_literal

namespace velmo {

// A bundle with more files than this is refused before anything is written.
inline constexpr size_t kMaxBundleFiles = 4096;

// claude_home_dir() / "skills" (the folder discovery reads).
std::filesystem::path skills_dir_path();
// app_data_dir() / "skills.json".
std::filesystem::path skills_state_path();
// The pack's own record of what it is, inside the skills folder: the same text as "skills.json",
// written into the new folder before it is put in place, so the record and the pack change together.
inline constexpr std::string_view kSkillsPackRecord = ".velmo-pack.json";

// The cleaned relative path ('\' read as '/', white space trimmed, "./" prefixes dropped), or why
// it is refused.
std::expected<std::string, std::string> validate_bundle_path(std::string_view path);

// The text of "skills.json": {ver, at, count}, two-space indentation.
std::string skills_state_json(int64_t ver, uint64_t at, uint64_t count);

// The installed version and file count; 0 unless the skills folder exists and its record (or, for a
// pack installed without one, the state file) reads with all three members of the right types. Both
// from one reading: an install in between cannot pair the old version with the new count.
struct SkillsState {
  int64_t ver = 0;
  uint64_t count = 0;
};
SkillsState local_skills_state(const std::filesystem::path& skills_dir, const std::filesystem::path& state_file);
int64_t local_skills_version(const std::filesystem::path& skills_dir, const std::filesystem::path& state_file);
uint64_t local_skills_count(const std::filesystem::path& skills_dir, const std::filesystem::path& state_file);
int64_t local_skills_version();
uint64_t local_skills_count();
// Rewrites the state file from the pack's record when the two differ (an install stopped between
// putting the pack in place and writing the state file). Run with the skills sync lock held.
void settle_skills_state(const std::filesystem::path& skills_dir, const std::filesystem::path& state_file);

// Installs the bundle into `skills_dir` and answers the number of files written. Runs with the
// skills sync lock held. Every failure leaves the installed pack as it was.
std::expected<uint64_t, std::string> install_skills_bundle(const SkillsBundle& bundle,
                                                           const std::filesystem::path& skills_dir,
                                                           const std::filesystem::path& state_file,
                                                           InstallCalls& calls = system_install_calls());

// `skills_status`: {ver, count, dir}. Never fails.
OrderedJson skills_status(const std::filesystem::path& skills_dir, const std::filesystem::path& state_file);

}  // namespace velmo
