// The command table of the window application: one row per command, sorted by name (byte order).
// Each subsystem adds its rows here when it lands. A row's handler extracts the arguments in the
// order of the command's keys (the first failure is the answer) and calls the command's body.
#include <array>

#include "app/commands/agent_commands.h"
#include "app/commands/checkpoint_commands.h"
#include "app/commands/provider_commands.h"
#include "app/commands/settings_commands.h"
#include "app/commands/skills_commands.h"
#include "app/dispatch.h"
#include "app/update_commands.h"
#include "core/settings.h"

namespace velmo {

namespace {

// The body's answer as the dispatcher sends it.
CommandResult answer(std::expected<OrderedJson, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Answer(*r);
}

std::expected<Settings, std::string> settings_arg(const Args& args) {
  return args.record<Settings>("settings", [](const Json& v) { return deserialize_settings(v); });
}

// ---- settings, picture slots, usage, links, build ----

CommandResult cmd_load_settings(const Args&, App&) { return answer(load_settings_command()); }

CommandResult cmd_save_settings(const Args& args, App&) {
  auto settings = settings_arg(args);
  if (!settings) return std::unexpected(settings.error());
  return answer(save_settings_command(*settings));
}

CommandResult cmd_emoji_state(const Args&, App&) { return answer(emoji_state_command()); }

CommandResult cmd_emoji_set(const Args& args, App&) {
  auto slot = args.text("slot");
  if (!slot) return std::unexpected(slot.error());
  auto builtin = args.optional_text("builtin");
  if (!builtin) return std::unexpected(builtin.error());
  auto data = args.optional_text("data");
  if (!data) return std::unexpected(data.error());
  return answer(emoji_set_command(*slot, *builtin, *data));
}

CommandResult cmd_mood_check(const Args&, App&) { return answer(mood_check_command()); }

CommandResult cmd_open_external(const Args& args, App&) {
  auto url = args.text("url");
  if (!url) return std::unexpected(url.error());
  return answer(open_external_command(*url));
}

CommandResult cmd_build_flavor(const Args&, App&) { return answer(build_flavor_command()); }

// ---- model providers ----

CommandResult cmd_list_providers(const Args&, App&) { return answer(list_providers_command()); }

CommandResult cmd_probe_provider(const Args& args, App&) {
  auto provider_id = args.text("providerId");
  if (!provider_id) return std::unexpected(provider_id.error());
  auto base_url = args.text("baseUrl");
  if (!base_url) return std::unexpected(base_url.error());
  auto api_key = args.text("apiKey");
  if (!api_key) return std::unexpected(api_key.error());
  auto model = args.text("model");
  if (!model) return std::unexpected(model.error());
  return answer(probe_provider_command(*provider_id, *base_url, *api_key, *model));
}

CommandResult cmd_list_models(const Args& args, App&) {
  auto base_url = args.text("baseUrl");
  if (!base_url) return std::unexpected(base_url.error());
  auto api_key = args.text("apiKey");
  if (!api_key) return std::unexpected(api_key.error());
  auto api_format = args.text("apiFormat");
  if (!api_format) return std::unexpected(api_format.error());
  return answer(list_models_command(*base_url, *api_key, *api_format));
}

CommandResult cmd_test_connection(const Args& args, App&) {
  auto settings = settings_arg(args);
  if (!settings) return std::unexpected(settings.error());
  return answer(test_connection_command(*settings));
}

CommandResult cmd_ping_gateway(const Args& args, App&) {
  auto base_url = args.text("baseUrl");
  if (!base_url) return std::unexpected(base_url.error());
  return answer(ping_gateway_command(*base_url));
}

CommandResult cmd_run_self_check(const Args&, App&) { return answer(run_self_check_command()); }

CommandResult cmd_repair_config(const Args&, App&) { return answer(repair_config_command()); }

// ---- agent sessions ----

// Most agent commands take only the session key.
template <auto Body>
CommandResult cmd_with_key(const Args& args, App& app) {
  auto key = args.text("key");
  if (!key) return std::unexpected(key.error());
  if constexpr (requires { Body(app, *key); }) {
    auto r = Body(app, *key);
    if (!r) return std::unexpected(std::move(r.error()));
    return Answer(*r);
  } else {
    auto r = Body(*key);
    if (!r) return std::unexpected(std::move(r.error()));
    return Answer(*r);
  }
}

CommandResult cmd_agent_approve(const Args& args, App& app) {
  auto key = args.text("key");
  if (!key) return std::unexpected(key.error());
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto allow = args.boolean("allow");
  if (!allow) return std::unexpected(allow.error());
  auto remember = args.boolean("remember");
  if (!remember) return std::unexpected(remember.error());
  auto tool = args.text("tool");
  if (!tool) return std::unexpected(tool.error());
  auto r = agent_approve_command(app, *key, *id, *allow, *remember, *tool);
  if (!r) return std::unexpected(std::move(r.error()));
  return Answer(*r);
}

CommandResult cmd_agent_start(const Args&, App& app) {
  auto r = agent_start_command(app);
  if (!r) return std::unexpected(std::move(r.error()));
  return Answer(*r);
}

CommandResult cmd_agent_send(const Args& args, App& app) {
  auto key = args.text("key");
  if (!key) return std::unexpected(key.error());
  auto text = args.text("text");
  if (!text) return std::unexpected(text.error());
  auto images = args.optional_text_list("images");
  if (!images) return std::unexpected(images.error());
  auto r = agent_send_command(app, *key, *text, *images);
  if (!r) return std::unexpected(std::move(r.error()));
  return Answer(*r);
}

// ---- checkpoints ----

CommandResult cmd_checkpoint_diff(const Args& args, App&) {
  auto key = args.text("key");
  if (!key) return std::unexpected(key.error());
  auto n = args.u64("n");
  if (!n) return std::unexpected(n.error());
  auto rel = args.text("rel");
  if (!rel) return std::unexpected(rel.error());
  return answer(checkpoint_diff_command(*key, *n, *rel));
}

CommandResult cmd_checkpoint_undo(const Args& args, App&) {
  auto key = args.text("key");
  if (!key) return std::unexpected(key.error());
  auto n = args.optional_u64("n");
  if (!n) return std::unexpected(n.error());
  return answer(checkpoint_undo_command(*key, *n));
}

// ---- skills folder ----

CommandResult cmd_skills_dir(const Args&, App&) {
  auto r = skills_dir_command();
  if (!r) return std::unexpected(std::move(r.error()));
  return Answer(*r);
}

CommandResult cmd_skills_open_dir(const Args&, App&) {
  auto r = skills_open_dir_command();
  if (!r) return std::unexpected(std::move(r.error()));
  return Answer(*r);
}

constexpr std::array kCommands = {
    CommandRow{"agent_approve", Runs::now, cmd_agent_approve},
    CommandRow{"agent_interrupt", Runs::now, cmd_with_key<agent_interrupt_command>},
    CommandRow{"agent_send", Runs::now, cmd_agent_send},
    CommandRow{"agent_start", Runs::now, cmd_agent_start},
    CommandRow{"agent_status", Runs::now, cmd_with_key<agent_status_command>},
    CommandRow{"agent_stop", Runs::now, cmd_with_key<agent_stop_command>},
    CommandRow{"build_flavor", Runs::now, cmd_build_flavor},
    CommandRow{"checkpoint_diff", Runs::now, cmd_checkpoint_diff},
    CommandRow{"checkpoint_list", Runs::now, cmd_with_key<checkpoint_list_command>},
    CommandRow{"checkpoint_undo", Runs::now, cmd_checkpoint_undo},
    CommandRow{"emoji_set", Runs::now, cmd_emoji_set},
    CommandRow{"emoji_state", Runs::now, cmd_emoji_state},
    CommandRow{"list_models", Runs::task, cmd_list_models},
    CommandRow{"list_providers", Runs::now, cmd_list_providers},
    CommandRow{"load_settings", Runs::now, cmd_load_settings},
    CommandRow{"mood_check", Runs::now, cmd_mood_check},
    CommandRow{"open_external", Runs::now, cmd_open_external},
    CommandRow{"ping_gateway", Runs::task, cmd_ping_gateway},
    CommandRow{"probe_provider", Runs::task, cmd_probe_provider},
    CommandRow{"repair_config", Runs::task, cmd_repair_config},
    CommandRow{"run_self_check", Runs::task, cmd_run_self_check},
    CommandRow{"save_settings", Runs::now, cmd_save_settings},
    CommandRow{"skills_dir", Runs::now, cmd_skills_dir},
    CommandRow{"skills_open_dir", Runs::now, cmd_skills_open_dir},
    CommandRow{"test_connection", Runs::task, cmd_test_connection},
    CommandRow{"update_boot_stage", Runs::now, cmd_update_boot_stage},
    CommandRow{"update_clear_rollback_hold", Runs::now, cmd_update_clear_rollback_hold},
    CommandRow{"update_health_check", Runs::now, cmd_update_health_check},
    CommandRow{"update_is_version_blocked", Runs::now, cmd_update_is_version_blocked},
    CommandRow{"update_mark_healthy", Runs::now, cmd_update_mark_healthy},
    CommandRow{"update_rollback_holds", Runs::now, cmd_update_rollback_holds},
    CommandRow{"update_rollback_targets", Runs::now, cmd_update_rollback_targets},
};

static_assert(rows_sorted(kCommands), "the command table must be sorted by name");

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace velmo
