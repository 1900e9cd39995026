#pragma once
// The generate_image tool: the configured gateway draws pictures from a prompt; they are saved
// under ".velmo_tmp" of the working folder, the first is opened for the user, and each goes back to
// the model as an attachment. One generation per turn.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/message.h"
#include "protocol/tool_outcome.h"
#include "tools/tool_context.h"

namespace velmo {

inline constexpr const char* kImageGenerationsPath = "/v1/images/generations";
inline constexpr const char* kDefaultImageModel = "doubao-seedream-5-0-flash-260915";
inline constexpr const char* kDefaultImageSize = "1024x1024";
inline constexpr const char* kImageFolder = ".velmo_tmp";
inline constexpr uint64_t kMaxImagesPerCall = 4;
inline constexpr std::chrono::milliseconds kImageTimeLimit{180'000};  // each request, whole
inline constexpr size_t kImageAnswerCap = 64u << 20;  // the generation answer
inline constexpr size_t kImageFileCap = 32u << 20;    // one image, decoded or downloaded

struct ImageToolOptions {
  std::string opener = "xdg-open";  // started with the first saved picture; never waited for
  std::chrono::milliseconds time_limit = kImageTimeLimit;
};

ToolOutcome run_generate_image_tool(const ToolContext& ctx, const Json& input, const ImageToolOptions& options = {});

}  // namespace velmo
