#include "update/apply_state.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/fs.h"
#include "platform/dirs.h"

namespace velmo {

namespace fs = std::filesystem;

std::optional<fs::path> update_state_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "VelmoCode" / "update-state";
}

std::expected<ApplyState, std::string> parse_apply_state(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("不是合法的 JSON"));
  if (!j.is_object()) return std::unexpected(std::string("顶层不是 JSON 对象"));
  ApplyState s;
  auto take = [&](const char* key, std::string& out, bool required) -> std::expected<void, std::string> {
    auto it = j.find(key);
    if (it == j.end() || (!required && it->is_null())) {
      if (required) return std::unexpected(fmt::format("缺少字段 {}", key));
      return {};
    }
    if (!it->is_string()) return std::unexpected(fmt::format("字段 {} 不是文本", key));
    out = it->get<std::string>();
    return {};
  };
  if (auto r = take("version", s.version, true); !r) return std::unexpected(r.error());
  if (auto r = take("health_file", s.health_file, true); !r) return std::unexpected(r.error());
  if (auto r = take("progress_file", s.progress_file, false); !r) return std::unexpected(r.error());
  return s;
}

std::expected<std::optional<LoadedApplyState>, std::string> load_apply_state() {
  auto dir = update_state_dir();
  if (!dir) return std::optional<LoadedApplyState>{};
  const fs::path path = *dir / "active.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::optional<LoadedApplyState>{};
  auto text = read_file(path);
  if (!text) return std::unexpected(fmt::format("读取更新状态失败：{}", text.error()));
  auto state = parse_apply_state(*text);
  if (!state) return std::unexpected(fmt::format("读取更新状态失败：{}", state.error()));
  return std::optional<LoadedApplyState>{LoadedApplyState{path, std::move(*state)}};
}

std::expected<void, std::string> append_update_log(const fs::path& file_in_state_dir, std::string_view text) {
  const fs::path dir = file_in_state_dir.has_parent_path() ? file_in_state_dir.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return append_line(dir / "update.log", fmt::format("[{}] {}\n", unix_ms(), text));
}

}  // namespace velmo
