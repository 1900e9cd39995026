/*
 * Records which picture each slot shows in one JSON map and keeps uploaded images as files beside
 * it. Changes go through emoji_set, which checks the input, updates the picture files, rewrites
 * the map and answers with build_emoji_state. Nothing is held in memory between calls: each one
 * loads the map from disk, and the answer after a change is read back the same way.
 */
#include "core/picture_slots.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/regular_file.h"
#include "core/json.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Marks an upload in the stored map. A built-in name cannot be mistaken for one, since emoji_set
// allows no ":" in it.
constexpr std::string_view kCustomPrefix = "custom:";

fs::path emoji_store_path() { return app_data_dir() / "emoji.json"; }

// Clears both formats, because the slot may hold either. A file that is not there is no error, and
// the result is ignored.
void remove_slot_files(std::string_view slot) {
  std::error_code ec;
  fs::remove(emoji_file_path(slot, "png"), ec);
  fs::remove(emoji_file_path(slot, "jpg"), ec);
}

struct Upload {
  std::string bytes;
  bool png = false;
};

// Checks run from cheap to costly: header, declared type, then decoding, size and leading bytes.
// For "data:image/png;base64,iVBORw==" the comma is at 21, so the header is the 16 characters
// "image/png;base64" and the payload starts at 22, decoding to the four bytes of the PNG mark.
std::expected<Upload, std::string> decode_upload(std::string_view data) {
  if (!data.starts_with("data:")) return std::unexpected(std::string("不是 data URL"));
  const std::size_t comma = data.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string("data URL 缺逗号"));
  const std::string_view header = data.substr(5, comma - 5);
  const std::string_view payload = data.substr(comma + 1);
  constexpr std::string_view kB64 = ";base64";
  if (header.size() < kB64.size() || !header.ends_with(kB64))
    return std::unexpected(std::string("只收 base64 的 data URL"));
  // Only the ";base64" ending is stripped, repeated or not. Another parameter, as in
  // "image/png;x=1;base64", stays in the type and gets it refused.
  std::string_view mime = header;
  while (mime.ends_with(kB64)) mime.remove_suffix(kB64.size());
  Upload up;
  if (mime == "image/png") {
    up.png = true;
  } else if (mime != "image/jpeg" && mime != "image/jpg") {
    return std::unexpected(fmt::format("只收 png / jpeg，收到的是：{}", mime));
  }
  auto bytes = base64_decode(payload);
  if (!bytes) return std::unexpected(std::string("图片数据不是合法的 base64"));
  if (bytes->empty()) return std::unexpected(std::string("图片是空的"));
  // The limit counts decoded bytes, not the base64 text, which is about a third longer. Exactly 2
  // MiB still passes.
  if (bytes->size() > kMaxPictureBytes)
    return std::unexpected(fmt::format("图片太大（{:.1f} MB，上限 {} MB）", static_cast<double>(bytes->size()) / 1048576.0,
                                       kMaxPictureBytes / 1048576));
  // The declared type chooses the file extension and later the served type, so the content has to
  // begin with that format's mark. Nothing past these first bytes is examined.
  const std::string_view magic = up.png ? std::string_view("\x89PNG", 4) : std::string_view("\xFF\xD8\xFF", 3);
  if (!std::string_view(*bytes).starts_with(magic)) return std::unexpected(std::string("文件内容跟声明的格式对不上"));
  up.bytes = std::move(*bytes);
  return up;
}

}  // namespace

bool is_picture_slot(std::string_view slot) {
  return std::find(kPictureSlots.begin(), kPictureSlots.end(), slot) != kPictureSlots.end();
}

// The slot goes into the file name as it is, so callers first put it through is_picture_slot.
fs::path emoji_file_path(std::string_view slot, std::string_view extension) {
  return app_data_dir() / "emoji" / fmt::format("{}.{}", slot, extension);
}

std::map<std::string, std::string> load_emoji_store() {
  auto text = read_regular_file(emoji_store_path());
  if (!text) return {};
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return {};
  auto slots = parsed->find("slots");
  if (slots == parsed->end() || !slots->is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : slots->items()) {
    // One value that is not a string makes the whole map count as empty, not just that entry.
    if (!value.is_string()) return {};
    out.emplace(name, value.get<std::string>());
  }
  return out;
}

ordered_json build_emoji_state() {
  json slots = json::object(), images = json::object();
  for (const auto& [slot, value] : load_emoji_store()) {
    if (value.starts_with(kCustomPrefix)) {
      // Only the twelve known names ever lead to a file; no path is built from anything else.
      if (!is_picture_slot(slot)) continue;
      std::error_code ec;
      std::string mime;
      fs::path file;
      // The type comes from the file found, not from the text after "custom:", and PNG is looked
      // for first. With neither file present the slot is left out of both maps, as if at its
      // default.
      if (fs::is_regular_file(emoji_file_path(slot, "png"), ec)) {
        mime = "image/png";
        file = emoji_file_path(slot, "png");
      } else if (fs::is_regular_file(emoji_file_path(slot, "jpg"), ec)) {
        mime = "image/jpeg";
        file = emoji_file_path(slot, "jpg");
      } else {
        continue;
      }
      auto bytes = read_regular_file(file);
      // An unreadable picture drops its slot too, so a custom choice is never reported without its
      // image.
      if (!bytes) continue;
      slots[slot] = fmt::format("custom:{}", mime);
      images[slot] = fmt::format("data:{};base64,{}", mime, base64_encode(*bytes));
    } else if (!value.empty()) {
      slots[slot] = value;
    }
  }
  // The ordered object keeps "slots" ahead of "images"; the plain objects inside sort their keys.
  ordered_json out = ordered_json::object();
  out["slots"] = slots;
  out["images"] = images;
  return out;
}

std::expected<ordered_json, std::string> emoji_set(std::string_view slot, const std::optional<std::string>& builtin,
                                                   const std::optional<std::string>& data) {
  if (!is_picture_slot(slot)) return std::unexpected(fmt::format("未知位置：{}", slot));
  auto store = load_emoji_store();
  // Entries under unknown names are dropped here and so vanish from the file at the next
  // successful change.
  std::erase_if(store, [](const auto& kv) { return !is_picture_slot(kv.first); });
  const std::string key(slot);

  // An upload wins when both `data` and `builtin` are given.
  if (data) {
    auto up = decode_upload(*data);
    if (!up) return std::unexpected(up.error());
    std::error_code ec;
    fs::create_directories(app_data_dir() / "emoji", ec);
    if (ec) return std::unexpected(fmt::format("建目录失败：{}", os_error_text(ec)));
    // The new picture lands first; only then does the other format's file go.
    const char* ext = up->png ? "png" : "jpg";
    if (auto w = write_atomic(emoji_file_path(slot, ext), up->bytes); !w)
      return std::unexpected(fmt::format("写入失败：{}", w.error()));
    // This removal matters after a JPEG upload: build_emoji_state prefers the PNG, so an old one
    // left behind would be shown instead.
    fs::remove(emoji_file_path(slot, up->png ? "jpg" : "png"), ec);
    store[key] = up->png ? "custom:image/png" : "custom:image/jpeg";
  } else if (const std::string_view name = builtin ? trim_ws(*builtin) : std::string_view(); !name.empty()) {
    // Length is measured after trimming; 64 bytes pass, 65 do not.
    if (name.size() > kMaxBuiltinNameBytes) return std::unexpected(std::string("图名太长"));
    const bool ok = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!ok) return std::unexpected(std::string("图名只能是 a-z 0-9 - _"));
    remove_slot_files(slot);
    store[key] = std::string(name);
  } else {
    // Also reached by a built-in name of nothing but whitespace, which therefore resets the slot.
    remove_slot_files(slot);
    store.erase(key);
  }

  json slots = json::object();
  for (const auto& [k, v] : store) slots[k] = v;
  json doc = json::object();
  doc["slots"] = slots;
  std::error_code ec;
  fs::create_directories(app_data_dir(), ec);
  if (auto w = write_atomic(emoji_store_path(), dump_pretty(doc)); !w)
    return std::unexpected(fmt::format("写入失败：{}", w.error()));
  // Reads the files again, so the answer shows what is on disk and not what was meant to be
  // written.
  return build_emoji_state();
}

}  // namespace velmo
