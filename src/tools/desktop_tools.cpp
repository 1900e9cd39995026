#include "tools/desktop_tools.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "platform/x11/desktop_job.h"
#include "tools/image_attach.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// A whole JSON number in the signed 64-bit range, else the default.
int64_t whole_number(const Json& input, const char* key, int64_t fallback) {
  if (!input.is_object()) return fallback;
  const auto it = input.find(key);
  if (it == input.end()) return fallback;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : fallback;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return fallback;
}

std::string text_member(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ToolOutcome run_screenshot_tool(const ToolContext& ctx, const Json& input) {
  const std::string path_text = text_member(input, "path");
  fs::path out;
  if (trim_ws(path_text).empty()) {
    out = ctx.workdir / ".velmo_tmp" / fmt::format("shot-{}.png", unix_ms());
  } else {
    auto resolved = resolve_tool_path(ctx.workdir, path_text);
    if (!resolved) {
      ToolOutcome refused = tool_error_output(resolved.error());
      refused.skipped = true;
      return refused;
    }
    out = *resolved;
  }
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);  // a failure shows in the capture's own failure

  std::optional<platform::DesktopRect> region;
  const int64_t width = whole_number(input, "width", 0), height = whole_number(input, "height", 0);
  if (width > 0 && height > 0)
    region = platform::DesktopRect{whole_number(input, "x", 0), whole_number(input, "y", 0), width, height};
  const int64_t max_width = whole_number(input, "max_width", 1280);

  auto done = platform::run_desktop_job(
      [&](platform::DesktopSession& session) -> std::expected<std::string, std::string> {
        if (max_width <= 0) return std::unexpected(fmt::format("max_width 必须大于 0（给的是 {}）", max_width));
        auto shot = session.capture(region);
        if (!shot) return std::unexpected(shot.error());
        if (auto written = platform::write_png(out, platform::scale_to_width(*shot, max_width)); !written)
          return std::unexpected(written.error());
        return std::string("OK");
      },
      platform::kDesktopInputTimeout, ctx.stop.get());
  if (!done) return tool_error_output(fmt::format("截图失败：{}", done.error()));

  ToolOutcome outcome = tool_text_output(fmt::format("已截屏。图已经附在下面，直接看。保存路径：{}", out.string()));
  if (auto image = attach_image_file(out)) outcome.images.push_back(std::move(*image));
  else outcome.text += "\n（图片太大或读取失败，没能附上）";
  return outcome;
}

}  // namespace velmo
