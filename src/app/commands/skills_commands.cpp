/*
 * Gives the window the paths, status, folder opening and synchronisation of the skills and, in
 * parallel, of the rules. Status is worked out from a content path together with a separate state
 * path. A synchronisation takes its surroundings from a SyncEnv built for the given endpoint.
 * Errors from opening and synchronising are passed on as text.
 */
#include "app/commands/skills_commands.h"

#include "core/data_root.h"
#include "skills/bundle_sync.h"
#include "skills/discovery.h"
#include "skills/rules_file.h"
#include "skills/rules_install.h"
#include "skills/skills_install.h"

namespace velmo {

std::expected<Json, std::string> skills_dir_command() { return Json(skills_dir().string()); }

std::expected<Json, std::string> skills_open_dir_command(const platform::OpenerOptions& opener) {
  auto opened = platform::open_dir_with_shell(skills_dir(), opener);
  // Only the failure carries text; the success value of the opener is dropped and the page gets
  // null.
  if (!opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

std::expected<OrderedJson, std::string> skills_status_command() {
  return (skills_status(skills_dir_path(), skills_state_path()));
}

std::expected<OrderedJson, std::string> rules_status_command() {
  return (rules_status(rules_file_path(), rules_state_path()));
}

std::expected<Json, std::string> rules_file_command() { return Json(rules_file_path().string()); }

std::expected<Json, std::string> rules_open_command(const platform::OpenerOptions& opener) {
  auto opened = platform::open_dir_with_shell(claude_home_dir(), opener);
  if (!opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

std::expected<OrderedJson, std::string> skills_sync_command(const ServiceEndpoint& endpoint) {
  // SyncEnv::skills and SyncEnv::rules are not interchangeable here: each sync must get the
  // environment made for its own content.
  auto r = sync_skills(SyncEnv::skills(endpoint));
  if (!r) return std::unexpected(std::move(r.error()));
  return r->to_json();
}

std::expected<OrderedJson, std::string> rules_sync_command(const ServiceEndpoint& endpoint) {
  auto r = sync_rules(SyncEnv::rules(endpoint));
  if (!r) return std::unexpected(std::move(r.error()));
  return r->to_json();
}

}  // namespace velmo
