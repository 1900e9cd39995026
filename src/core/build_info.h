#pragma once
// What the build says about itself: version, commit, date and flavour (`BuildFlavor`).
#include <string>

#include <nlohmann/json.hpp>

namespace velmo {

inline constexpr const char* kTagline = "你的 AI 编程搭档";

std::string app_version();       // the project version, e.g. "1.52.0", from the binary's version marker
std::string build_git_sha();     // seven characters of the commit id, or "unknown" outside git
std::string build_git_date();    // YYYY-MM-DD of the commit, or "unknown"

// {"version", "git_sha", "git_date", "bundled_cli", "name", "tagline"} for the given flavour.
nlohmann::ordered_json build_flavor_record(bool bundled_cli);
// The same for this installation (`cli_exe_present`).
nlohmann::ordered_json build_flavor();

}  // namespace velmo
