/*
 * Turns a picture file into an attachment for the model. The extension is checked first, as that
 * needs no disk access, then the size, then the bytes. The signature found in the bytes decides
 * the media type, so a JPEG named "a.png" is attached as image/jpeg, and a failure at any stage
 * gives nothing.
 */
#include "tools/image_attach.h"

#include "core/base64.h"
#include "core/fs.h"
#include "core/text.h"

namespace velmo {

std::optional<std::string> image_mime_for_path(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, not an extension, so ".png" gives nothing.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  const std::string lower = to_lower_ascii(ext);
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "gif") return "image/gif";
  if (lower == "webp") return "image/webp";
  return std::nullopt;
}

std::optional<std::string> sniff_image_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its length and are skipped.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::optional<ImageAttachment> attach_image_file(const std::filesystem::path& path) {
  if (!image_mime_for_path(path)) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kImageAttachLimit) return std::nullopt;
  auto bytes = read_file(path);
  // Checked again on the bytes read, as the file may have grown since file_size.
  if (!bytes || bytes->size() > kImageAttachLimit) return std::nullopt;
  auto type = sniff_image_type(*bytes);
  if (!type) return std::nullopt;
  return ImageAttachment{*type, base64_encode(*bytes)};
}

}  // namespace velmo
