#pragma once
// The boot-progress record of a pending update: the stages the new version's start-up has reached.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/apply_state.h"

namespace velmo {

struct BootProgress {
  std::string version;
  std::vector<std::string> stages;
  uint64_t updated_at_ms = 0;
};

// Members version, stages, updated_at_ms in that order; serialized pretty, without a final newline.
OrderedJson boot_progress_json(const BootProgress& p);
std::string serialize_boot_progress(const BootProgress& p);
// All three keys required with their types; anything else is nothing.
std::optional<BootProgress> parse_boot_progress(std::string_view text);
// The record of a file; a missing file, unreadable file or bad content is an error.
std::expected<BootProgress, std::string> load_boot_progress(const std::filesystem::path& path);

// `progress_file` when non-empty, else "boot-progress.json" beside `health_file`.
std::filesystem::path boot_progress_path(const ApplyState& state);

// Adds a stage (once) to the pending update's boot-progress record. True when an update state was
// found, whether or not the record could be written (a failed write is noted in the update log);
// false when none is pending or the state cannot be read.
bool record_boot_stage(std::string_view stage);

// The page's boot-stage report: only "frontend_loaded" is accepted. True when an update is pending.
[[nodiscard]] std::expected<bool, std::string> update_boot_stage(std::string_view stage);

// Writes the health marker {healthy_at_ms, stages, version} that the runner waits for, once all four
// stages are recorded for the pending version. Success without writing when nothing is pending.
std::expected<void, std::string> update_mark_healthy();

}  // namespace velmo
