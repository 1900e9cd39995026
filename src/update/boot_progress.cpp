/*
 * Tracks how far a new version's start-up has come and decides whether it may be declared healthy.
 * record_boot_stage reads the progress record, adds a stage and writes the whole record back;
 * update_mark_healthy later checks that record and writes the marker file. Both begin with
 * load_apply_state, which supplies the file paths and the expected version, so without a pending
 * update neither writes anything. The stages have to be recorded before the marker is asked for.
 */
#include "update/boot_progress.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/regular_file.h"

namespace velmo {

namespace fs = std::filesystem;

OrderedJson boot_progress_json(const BootProgress& p) {
  OrderedJson j = OrderedJson::object();
  j["version"] = p.version;
  j["stages"] = p.stages;
  j["updated_at_ms"] = p.updated_at_ms;
  return j;
}

std::string serialize_boot_progress(const BootProgress& p) { return dump_pretty(boot_progress_json(p)); }

std::optional<BootProgress> parse_boot_progress(std::string_view text) {
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // turns into nothing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto v = j.find("version");
  auto s = j.find("stages");
  auto t = j.find("updated_at_ms");
  if (v == j.end() || s == j.end() || t == j.end()) return std::nullopt;
  // The time must be a non-negative whole number: -1 and 1.5 both make the record unreadable.
  if (!v->is_string() || !s->is_array() || !t->is_number_unsigned()) return std::nullopt;
  BootProgress p;
  p.version = v->get<std::string>();
  for (const auto& e : *s) {
    if (!e.is_string()) return std::nullopt;
    p.stages.push_back(e.get<std::string>());
  }
  p.updated_at_ms = t->get<uint64_t>();
  return p;
}

fs::path boot_progress_path(const ApplyState& state) {
  if (!state.progress_file.empty()) return fs::path(state.progress_file);
  // A health file "/s/health.json" leads to "/s/boot-progress.json".
  return fs::path(state.health_file).replace_filename("boot-progress.json");
}

bool record_boot_stage(std::string_view stage) {
  auto loaded = load_apply_state();
  if (!loaded || !*loaded) return false;
  // The first star opens the expected, the second the optional. The names refer into `loaded`,
  // which must outlive them.
  const auto& [state_path, state] = **loaded;
  const fs::path path = boot_progress_path(state);

  BootProgress p;
  // A missing or unreadable record is no failure: recording starts again from an empty one, and
  // stages noted earlier are then absent.
  if (auto text = read_regular_file(path)) {
    if (auto old = parse_boot_progress(*text)) p = std::move(*old);
  }
  // A version already in the record is kept, so update_mark_healthy can compare it with the
  // pending one.
  if (p.version.empty()) p.version = state.version;
  // A repeated stage is not added twice, but the time below is still refreshed.
  if (std::find(p.stages.begin(), p.stages.end(), stage) == p.stages.end()) p.stages.emplace_back(stage);
  p.updated_at_ms = now_ms();

  if (auto w = write_json_via_tmp(path, boot_progress_json(p)); !w)
    (void)append_update_log(state_path, fmt::format("启动阶段 {} 没写进去：{}", stage, w.error()));
  return true;
}

std::expected<bool, std::string> update_boot_stage(std::string_view stage) {
  if (stage != "frontend_loaded") return std::unexpected(fmt::format("不认识的启动阶段：{}", stage));
  return record_boot_stage(stage);
}

std::expected<BootProgress, std::string> load_boot_progress(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text) return std::unexpected(text.error());
  auto p = parse_boot_progress(*text);
  if (!p) return std::unexpected(std::string("启动进度记录缺字段或字段类型不对"));
  return *p;
}

std::expected<void, std::string> update_mark_healthy() {
  auto loaded = load_apply_state();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return {};
  const auto& [state_path, state] = **loaded;

  auto progress = load_boot_progress(boot_progress_path(state));
  if (!progress) return std::unexpected(fmt::format("读取启动进度失败：{}", progress.error()));

  std::string missing;
  // Only presence counts, not order. With just "boot_started" and "rust_ready" recorded, `missing`
  // becomes "frontend_loaded、health_ok".
  for (const char* stage : {"boot_started", "rust_ready", "frontend_loaded", "health_ok"}) {
    if (std::find(progress->stages.begin(), progress->stages.end(), stage) != progress->stages.end()) continue;
    if (!missing.empty()) missing += "、";
    missing += stage;
  }
  auto refuse = [&](std::string text) -> std::expected<void, std::string> {
    (void)append_update_log(state_path, text);
    return std::unexpected(std::move(text));
  };
  if (!missing.empty()) return refuse(fmt::format("启动进度不全，拒绝写健康标记：缺 {}", missing));
  if (progress->version != state.version)
    return refuse(fmt::format("启动进度里的版本 {} 和目标的 {} 对不上，拒绝写健康标记", progress->version, state.version));

  // The runner waits for this file to appear, so it may be written only after both checks have
  // passed.
  OrderedJson marker = OrderedJson::object();
  marker["healthy_at_ms"] = now_ms();
  marker["stages"] = progress->stages;
  marker["version"] = state.version;
  if (auto w = write_json_via_tmp(state.health_file, marker); !w)
    return std::unexpected(fmt::format("写入健康标记失败：{}", w.error()));
  (void)append_update_log(state_path, "六级判定全过，已写健康标记");
  return {};
}

}  // namespace velmo
