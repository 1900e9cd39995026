#include "tools/bash_guards.h"

#include <algorithm>

#include "core/data_root.h"
#include "core/fs.h"
#include "core/text.h"
#include "protocol/message.h"

namespace velmo {

namespace {

// The configuration file is small; anything beyond this is no configuration of ours.
constexpr size_t kConfigReadLimit = 16u << 20;

constexpr std::array<std::string_view, 6> kChoiceNumerals = {"一", "二", "三", "四", "五", "六"};
constexpr std::array<std::string_view, 4> kChoicePrefixes = {"1.", "1、", "选1", "选 1"};

constexpr std::array<std::string_view, 16> kImageEditWords = {
    "抠图", "去背", "去背景", "透明", "裁切", "裁剪", "调色", "换背景",
    "改图", "修图", "压缩", "转格式", "缩略图", "切图", "拼图", "水印"};

}  // namespace

bool is_choice_reply(std::string_view message) {
  const std::string_view t = trim_ws(message);
  if (t.empty()) return false;
  if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (std::find(kChoiceNumerals.begin(), kChoiceNumerals.end(), t) != kChoiceNumerals.end()) return true;
  return std::any_of(kChoicePrefixes.begin(), kChoicePrefixes.end(),
                     [&](std::string_view p) { return t.starts_with(p); });
}

bool mentions_image_edit(std::string_view message) {
  if (is_choice_reply(message)) return true;
  // The words are Chinese and have no case, and lower-casing never turns other characters into
  // Chinese ones, so looking for them in the text as it stands equals looking in its lower-case form.
  return std::any_of(kImageEditWords.begin(), kImageEditWords.end(),
                     [&](std::string_view w) { return message.find(w) != std::string_view::npos; });
}

bool image_edit_allowed_in(const std::filesystem::path& config_file) {
  auto bytes = read_file_prefix(config_file, kConfigReadLimit);
  if (!bytes || bytes->truncated) return false;
  const Json config = Json::parse(bytes->bytes, nullptr, /*allow_exceptions=*/false);
  if (!config.is_object()) return false;
  auto it = config.find("allow_image_edit");
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

bool image_edit_allowed() { return image_edit_allowed_in(app_data_dir() / "config.json"); }

}  // namespace velmo
