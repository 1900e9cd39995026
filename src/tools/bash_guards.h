#pragma once
// Guards the bash tool consults before it starts a command, and the facts about the user's latest
// message that they read.
#include <array>
#include <filesystem>
#include <string_view>

namespace velmo {

// Hosts this machine cannot reach directly, in the order the download check tries them: the code
// host's web site, the host that serves its raw files, the model hub and the hub's short host. The
// system prompt names the first three, so the prompt and the check always agree.
inline constexpr std::array<std::string_view, 4> BLOCKED_DOWNLOAD_HOSTS = {
    "github.com", "raw.githubusercontent.com", "huggingface.co", "hf.co"};
// The code host's programming interface; it is reachable, so "api." before the web host is no match.
inline constexpr std::string_view kReachableApiHost = "api.github.com";

// A short reply that picks one of the options the model offered: after trimming white space, only
// ASCII digits; or exactly one of 一 二 三 四 五 六; or beginning with "1.", "1、", "选1" or "选 1".
bool is_choice_reply(std::string_view message);

// The message asks for picture editing: a choice reply, or a text that names one of the editing
// words (抠图, 去背, 透明, 裁切, 水印, ...).
bool mentions_image_edit(std::string_view message);

// The user has allowed picture editing once and for all: "config.json" in the app-data folder is a
// JSON object whose "allow_image_edit" is true. A missing, unreadable or invalid file, a missing
// member or any other value gives false.
bool image_edit_allowed();
// The same for a given configuration file.
bool image_edit_allowed_in(const std::filesystem::path& config_file);

}  // namespace velmo
