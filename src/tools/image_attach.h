#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/tool_outcome.h"

namespace velmo {

inline constexpr uint64_t kImageAttachLimit = 4194304;  // 4 MiB, inclusive

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the extension (ASCII case folded).
std::optional<std::string> image_mime_for_path(const std::filesystem::path& path);
// The media type the bytes really are (PNG, JPEG, GIF or WebP signatures), or nothing.
std::optional<std::string> sniff_image_type(std::string_view bytes);

// An attachment for an image file up to 4 MiB whose name and bytes are both those of a picture; the
// media type comes from the bytes.
std::optional<ImageAttachment> attach_image_file(const std::filesystem::path& path);

}  // namespace velmo
