#include "update/boot_progress.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/fs.h"

namespace velmo {

namespace fs = std::filesystem;

std::string serialize_boot_progress(const BootProgress& p) {
  nlohmann::ordered_json j;
  j["version"] = p.version;
  j["stages"] = p.stages;
  j["updated_at_ms"] = p.updated_at_ms;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<BootProgress> parse_boot_progress(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto v = j.find("version");
  auto s = j.find("stages");
  auto t = j.find("updated_at_ms");
  if (v == j.end() || s == j.end() || t == j.end()) return std::nullopt;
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
  return fs::path(state.health_file).replace_filename("boot-progress.json");
}

namespace {

std::expected<void, std::string> write_progress(const fs::path& path, const BootProgress& p) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec));
  }
  return write_atomic(path, serialize_boot_progress(p));
}

}  // namespace

bool record_boot_stage(std::string_view stage) {
  auto loaded = load_apply_state();
  if (!loaded || !*loaded) return false;
  const auto& [state_path, state] = **loaded;
  const fs::path path = boot_progress_path(state);

  BootProgress p;
  if (auto text = read_file(path)) {
    if (auto old = parse_boot_progress(*text)) p = std::move(*old);
  }
  if (p.version.empty()) p.version = state.version;
  if (std::find(p.stages.begin(), p.stages.end(), stage) == p.stages.end()) p.stages.emplace_back(stage);
  p.updated_at_ms = static_cast<uint64_t>(std::max<int64_t>(0, unix_ms()));

  if (auto w = write_progress(path, p); !w)
    (void)append_update_log(state_path, fmt::format("启动阶段 {} 没写进去：{}", stage, w.error()));
  return true;
}

std::expected<bool, std::string> update_boot_stage(std::string_view stage) {
  if (stage != "frontend_loaded") return std::unexpected(fmt::format("不认识的启动阶段：{}", stage));
  return record_boot_stage(stage);
}

}  // namespace velmo
