/*
 * Combines the version marker and the compiled-in git constants into one JSON record, whose name
 * member depends on whether the coding CLI was found beside the executable.
 */
#include "core/build_info.h"

#include "core/cli_locate.h"
#include "core/version_marker.h"
#include "velmo/build_info.h"

namespace velmo {

std::string app_version() { return marked_version(); }

std::string build_git_sha() {
  std::string rev = build::kGitRevision;
  if (rev == "unknown") return rev;
  return rev.substr(0, 7);
}

std::string build_git_date() { return build::kGitDate; }

nlohmann::ordered_json build_flavor_record(bool bundled_cli) {
  // The ordered type keeps insertion order, so members are serialised in the order assigned below.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["version"] = app_version();
  o["git_sha"] = build_git_sha();
  o["git_date"] = build_git_date();
  o["bundled_cli"] = bundled_cli;
  o["name"] = bundled_cli ? "Velmo 原生" : "Velmo Diza";
  o["tagline"] = kTagline;
  return o;
}

nlohmann::ordered_json build_flavor() { return build_flavor_record(cli_exe_present()); }

}  // namespace velmo
