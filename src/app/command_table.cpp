// The command table of the window application: one row per command, sorted by name (byte order).
// Each subsystem adds its rows here when it lands. A row declares the arguments its command reads,
// in the order they are read (the first failure is the answer), and names the command's body.
// A command whose work grows with the user's data (a long log, many sessions, many files, a large
// diff) runs as a task, so the thread that serves the window never waits on it; one that reads such
// data whole (a log, a diff, a file shown in preview) runs on the lane of heavy reads.
#include <array>

#include "app/app.h"
#include "app/command_rows.h"
#include "app/commands/agent_commands.h"
#include "app/commands/checkpoint_commands.h"
#include "app/commands/cli_commands.h"
#include "app/commands/diag_commands.h"
#include "app/commands/history_commands.h"
#include "app/commands/mcp_commands.h"
#include "app/commands/provider_commands.h"
#include "app/commands/remote_commands.h"
#include "app/commands/settings_commands.h"
#include "app/commands/skills_commands.h"
#include "app/commands/update_launch_commands.h"
#include "app/dispatch.h"
#include "app/update_commands.h"
#include "core/settings.h"

namespace velmo {

namespace {

using T = ArgType;

// ---- the arguments of each command ----

constexpr std::array kKey{ArgSpec{"key"}};
// The settings travel as one argument, not field by field. Both save_settings and test_connection
// receive them as a const Settings&, so a changed key here changes what the window must send for
// both commands.
constexpr std::array kSettings{ArgSpec{"settings", T::settings}};
constexpr std::array kBaseUrl{ArgSpec{"baseUrl"}};
// The third field set to false marks an argument that may be left out. Here only the slot is
// required; builtin and data may each be missing.
constexpr std::array kEmojiSet{ArgSpec{"slot"}, ArgSpec{"builtin", T::text, false}, ArgSpec{"data", T::text, false}};
constexpr std::array kOpenExternal{ArgSpec{"url"}};
constexpr std::array kProbeProvider{ArgSpec{"providerId"}, ArgSpec{"baseUrl"}, ArgSpec{"apiKey"}, ArgSpec{"model"}};
// Three texts in a row have the same type, so the compiler cannot notice two of them swapped. The
// order here has to match the parameter order of the body.
constexpr std::array kListModels{ArgSpec{"baseUrl"}, ArgSpec{"apiKey"}, ArgSpec{"apiFormat"}};
// This order fixes which failure is reported: a call that lacks both "id" and "key" is answered
// for "id", since "key" is read last. The body behind it takes the key first, so agent_approve
// below puts the values in their places.
constexpr std::array kAgentApprove{ArgSpec{"id"}, ArgSpec{"allow", T::boolean}, ArgSpec{"remember", T::boolean},
                                   ArgSpec{"tool"}, ArgSpec{"key"}};
// A message without pictures is valid: the missing list reaches the body as an empty optional, not
// as a failure.
constexpr std::array kAgentSend{ArgSpec{"key"}, ArgSpec{"text"}, ArgSpec{"images", T::text_list, false}};
// The number is required here, while the undo below accepts a call without it. The two lists stay
// separate for that reason, and the bodies differ to match: uint64_t for the diff,
// std::optional<uint64_t> for the undo.
constexpr std::array kCheckpointDiff{ArgSpec{"key"}, ArgSpec{"n", T::u64}, ArgSpec{"rel"}};
constexpr std::array kCheckpointUndo{ArgSpec{"key"}, ArgSpec{"n", T::u64, false}};
constexpr std::array kBootStage{ArgSpec{"stage"}};
// Shared by preview_open and preview_read_text, which take the same key but run on different
// lanes.
constexpr std::array kPath{ArgSpec{"path"}};
// Shared by three update commands: clearing a rollback hold, asking whether a version is blocked
// and starting a rollback. Renaming the key changes the call of all three.
constexpr std::array kVersion{ArgSpec{"version"}};
// The manifest is declared as T::value and not as text, with the expected version beside it as an
// argument of its own.
constexpr std::array kUpdateDownload{ArgSpec{"manifest", T::value}, ArgSpec{"expectedVersion"}};
constexpr std::array kBucket{ArgSpec{"bucket"}};
constexpr std::array kHistoryMove{ArgSpec{"key"}, ArgSpec{"to"}};
constexpr std::array kHistoryRename{ArgSpec{"key"}, ArgSpec{"title"}};
constexpr std::array kSessionImage{ArgSpec{"key"}, ArgSpec{"file"}};
// The token may be left out while the switch and the relay may not, so a call can change those two
// without sending a token.
constexpr std::array kRemoteConfigSet{ArgSpec{"enabled", T::boolean}, ArgSpec{"relay"}, ArgSpec{"token", T::text, false}};
constexpr std::array kSessionSend{ArgSpec{"key"}, ArgSpec{"text"}};
constexpr std::array kPtyWrite{ArgSpec{"data"}};
// The u16 type matches the uint16_t parameters of pty_resize_command. The largest size that fits
// is 65535; 65536 or a negative number has no place in the type.
constexpr std::array kPtyResize{ArgSpec{"cols", T::u16}, ArgSpec{"rows", T::u16}};

// ---- bodies whose declarations carry overloads or defaults ----

std::expected<OrderedJson, std::string> save_settings(const Settings& s) { return save_settings_command(s); }
std::expected<Json, std::string> agent_approve(App& app, const std::string& id, bool allow, bool remember,
                                               const std::string& tool, const std::string& key) {
  // The id and the key are both strings, so exchanging them would still compile and would look up
  // the approval under the wrong session. The row supplies id, allow, remember, tool, key; the
  // command wants key, id, allow, remember, tool.
  return agent_approve_command(app, key, id, allow, remember, tool);
}
std::expected<OrderedJson, std::string> test_connection(const Settings& s) { return test_connection_command(s); }
std::expected<OrderedJson, std::string> open_external(const std::string& url) { return open_external_command(url); }
std::expected<Json, std::string> skills_open_dir() { return skills_open_dir_command(); }
// A default argument is not part of a function's type. Named directly in a row,
// diag_open_dir_command would still count as taking its opener options, which does not fit
// kNoArgs; this function has no parameters and lets the default apply.
std::expected<Json, std::string> diag_open_dir() { return diag_open_dir_command(); }
std::expected<Json, std::string> mcp_config() { return mcp_config_command(); }
std::expected<Json, std::string> mcp_open_config() { return mcp_open_config_command(); }
std::expected<Json, std::string> mcp_test() { return mcp_test_command(); }
std::expected<Json, std::string> rules_open() { return rules_open_command(); }
// The row hands over the whole application, but the command wants just its service member. This
// function narrows the one to the other, as skills_sync does below.
std::expected<OrderedJson, std::string> rules_sync(App& app) { return rules_sync_command(app.service); }
std::expected<OrderedJson, std::string> skills_sync(App& app) { return skills_sync_command(app.service); }

// Each row binds the argument list and the body as template arguments, so the pairing is settled
// at compile time, while the name and the lane are ordinary values. The array's size follows from
// the rows. To place a new row, compare byte by byte: "run_self_check" comes after "rules_sync"
// because the third byte 'n' is greater than 'l'. The lane depends on the work and not on the
// arguments: with the same kKey, agent_status runs now, history_purge as a task and history_read
// on the heavy lane.
constexpr std::array kCommands = {
    command_row<kAgentApprove, agent_approve>("agent_approve", Runs::now),
    command_row<kKey, agent_interrupt_command>("agent_interrupt", Runs::now),
    command_row<kKey, agent_resume_command>("agent_resume", Runs::task),
    command_row<kAgentSend, agent_send_command>("agent_send", Runs::now),
    command_row<kNoArgs, agent_start_command>("agent_start", Runs::now),
    command_row<kKey, agent_status_command>("agent_status", Runs::now),
    command_row<kKey, agent_stop_command>("agent_stop", Runs::now),
    command_row<kNoArgs, asr_start_command>("asr_start", Runs::task),
    command_row<kNoArgs, asr_stop_command>("asr_stop", Runs::now),
    command_row<kNoArgs, build_flavor_command>("build_flavor", Runs::now),
    command_row<kCheckpointDiff, checkpoint_diff_command>("checkpoint_diff", Runs::heavy),
    command_row<kKey, checkpoint_list_command>("checkpoint_list", Runs::task),
    command_row<kCheckpointUndo, checkpoint_undo_command>("checkpoint_undo", Runs::task),
    command_row<kNoArgs, diag_open_dir>("diag_open_dir", Runs::now),
    command_row<kNoArgs, diag_report_command>("diag_report", Runs::task),
    command_row<kNoArgs, diag_snapshot_command>("diag_snapshot", Runs::task),
    command_row<kEmojiSet, emoji_set_command>("emoji_set", Runs::now),
    command_row<kNoArgs, emoji_state_command>("emoji_state", Runs::now),
    command_row<kBucket, history_list_command>("history_list", Runs::task),
    command_row<kNoArgs, history_log_dir_command>("history_log_dir", Runs::now),
    command_row<kHistoryMove, history_move_command>("history_move", Runs::now),
    command_row<kKey, history_purge_command>("history_purge", Runs::task),
    command_row<kKey, history_read_command>("history_read", Runs::heavy),
    command_row<kHistoryRename, history_rename_command>("history_rename", Runs::now),
    command_row<kListModels, list_models_command>("list_models", Runs::task),
    command_row<kNoArgs, list_providers_command>("list_providers", Runs::now),
    command_row<kNoArgs, load_settings_command>("load_settings", Runs::now),
    command_row<kNoArgs, mcp_config>("mcp_config", Runs::now),
    command_row<kNoArgs, mcp_open_config>("mcp_open_config", Runs::now),
    command_row<kNoArgs, mcp_test>("mcp_test", Runs::task),
    command_row<kNoArgs, mood_check_command>("mood_check", Runs::now),
    command_row<kOpenExternal, open_external>("open_external", Runs::now),
    command_row<kBaseUrl, ping_gateway_command>("ping_gateway", Runs::task),
    command_row<kPath, preview_open_command>("preview_open", Runs::task),
    command_row<kPath, preview_read_text_command>("preview_read_text", Runs::heavy),
    command_row<kProbeProvider, probe_provider_command>("probe_provider", Runs::task),
    command_row<kNoArgs, pty_kill_command>("pty_kill", Runs::now),
    command_row<kPtyResize, pty_resize_command>("pty_resize", Runs::now),
    command_row<kNoArgs, pty_spawn_command>("pty_spawn", Runs::now),
    command_row<kPtyWrite, pty_write_command>("pty_write", Runs::now),
    command_row<kRemoteConfigSet, remote_config_set_command>("remote_config_set", Runs::now),
    command_row<kNoArgs, remote_provision_command>("remote_provision", Runs::task),
    command_row<kNoArgs, remote_status_command>("remote_status", Runs::now),
    command_row<kNoArgs, repair_config_command>("repair_config", Runs::task),
    command_row<kNoArgs, rules_file_command>("rules_file", Runs::now),
    command_row<kNoArgs, rules_open>("rules_open", Runs::now),
    command_row<kNoArgs, rules_status_command>("rules_status", Runs::task),
    command_row<kNoArgs, rules_sync>("rules_sync", Runs::task),
    command_row<kNoArgs, run_self_check_command>("run_self_check", Runs::task),
    command_row<kSettings, save_settings>("save_settings", Runs::now),
    command_row<kSessionImage, session_image_command>("session_image", Runs::now),
    command_row<kSessionSend, session_send_command>("session_send", Runs::now),
    command_row<kNoArgs, session_start_command>("session_start", Runs::now),
    command_row<kKey, session_status_command>("session_status", Runs::now),
    command_row<kKey, session_stop_command>("session_stop", Runs::now),
    command_row<kNoArgs, skills_dir_command>("skills_dir", Runs::now),
    command_row<kNoArgs, skills_open_dir>("skills_open_dir", Runs::now),
    command_row<kNoArgs, skills_status_command>("skills_status", Runs::task),
    command_row<kNoArgs, skills_sync>("skills_sync", Runs::task),
    command_row<kSettings, test_connection>("test_connection", Runs::task),
    command_row<kBootStage, update_boot_stage_command>("update_boot_stage", Runs::now),
    command_row<kVersion, update_clear_rollback_hold_command>("update_clear_rollback_hold", Runs::now),
    command_row<kUpdateDownload, update_download_and_launch_command>("update_download_and_launch", Runs::task),
    command_row<kNoArgs, update_health_check_command>("update_health_check", Runs::now),
    command_row<kVersion, update_is_version_blocked_command>("update_is_version_blocked", Runs::now),
    command_row<kNoArgs, update_mark_healthy_command>("update_mark_healthy", Runs::now),
    command_row<kNoArgs, update_rollback_holds_command>("update_rollback_holds", Runs::now),
    command_row<kVersion, update_rollback_start_command>("update_rollback_start", Runs::now),
    command_row<kNoArgs, update_rollback_targets_command>("update_rollback_targets", Runs::now),
};

// Checked while compiling, so a row put in the wrong place stops the build and does not surface
// later as a command that cannot be found.
static_assert(rows_sorted(kCommands), "the command table must be sorted by name");

}  // namespace

// The span is a view and owns nothing. It stays valid for the whole run because kCommands has
// static storage, and callers outside this unit reach the array through this function, as its own
// name is local here.
std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace velmo
