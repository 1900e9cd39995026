/*
 * Reports remote mode and changes its configuration. A change is checked together with the stored
 * configuration, written to the file and only then applied to the live state, whose waits are
 * woken at the end; its answer is the same status that relay_status gives. The status is gathered
 * from several locks and atomics one after another, so its fields may belong to slightly different
 * moments.
 */
#include "remote/status.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "remote/state.h"

namespace velmo {

namespace {

constexpr unsigned kRemoteFileMode = 0600;

bool has_token(const RemoteConfig& c) { return !trim_ws(c.token).empty(); }

// One body for both JSON types: OrderedJson keeps the insertion order below, Json replaces it by
// key order.
template <class J>
J status_json(const RemoteStatus& s) {
  J out = J::object();
  out["enabled"] = s.enabled;
  out["relay"] = s.relay;
  out["has_token"] = s.has_token;
  out["online"] = s.online;
  out["last_ok_ms"] = s.last_ok_ms;
  out["last_error"] = s.last_error;
  out["queued"] = s.queued;
  out["cursor"] = s.cursor;
  return out;
}

}  // namespace

RemoteStatus relay_status(RelayState* state, const RemoteFiles& files) {
  RemoteStatus s;
  if (state == nullptr) {
    RemoteConfig c = load_remote_config(files);
    s.enabled = c.enabled;
    s.relay = c.relay;
    s.has_token = has_token(c);
    return s;
  }
  {
    RemoteConfig c = relay_config_copy(*state).first;
    s.enabled = c.enabled;
    s.relay = std::move(c.relay);
    s.has_token = has_token(c);
  }
  s.online = state->online.load();
  s.last_ok_ms = state->last_ok_ms.load();
  if (auto lock = state->last_error.lock()) s.last_error = **lock;
  if (auto lock = state->outbox.lock()) s.queued = (*lock)->frames.size();
  s.cursor = state->cursor.load();
  return s;
}

OrderedJson remote_status_ordered(const RemoteStatus& status) { return status_json<OrderedJson>(status); }
Json remote_status_json(const RemoteStatus& status) { return status_json<Json>(status); }

std::expected<RemoteStatus, std::string> remote_config_set(RelayState* state, const RemoteFiles& files, bool enabled,
                                                           const std::string& relay,
                                                           const std::optional<std::string>& token) {
  const std::string trimmed_relay(trim_ws(relay));
  // A blank relay skips this check, so remote mode can be switched off without an address; it is
  // then stored as empty.
  if (!trimmed_relay.empty())
    if (auto fault = relay_address_fault(trimmed_relay)) return std::unexpected(std::move(*fault));
  if (trimmed_relay.empty() && enabled) return std::unexpected(std::string(kRelayMissingText));

  // Starting from the file rather than from an empty configuration keeps the stored token when no
  // new one is given.
  RemoteConfig next = load_remote_config(files);
  next.enabled = enabled;
  next.relay = trimmed_relay;
  if (token && !trim_ws(*token).empty()) next.token = std::string(trim_ws(*token));
  if (enabled && !has_token(next)) return std::unexpected(std::string(kTokenMissingText));

  if (files.box == nullptr) return std::unexpected(std::string("写配置失败：no secret store"));
  auto text = remote_config_text(next, *files.box);
  if (!text) return std::unexpected(fmt::format("写配置失败：{}", text.error()));
  if (auto written = write_atomic_mode(files.file, *text, kRemoteFileMode); !written)
    return std::unexpected(fmt::format("写配置失败：{}", written.error()));

  if (state != nullptr) {
    // Carries the new generation to the outbox, whose lock is taken only after the configuration
    // lock is released: from 1, fetch_add returns 1 and both get 2.
    uint64_t generation = 0;
    {
      auto lock = state->config.lock();  // a broken lock drops the change
      if (lock) **lock = next;
      generation = state->config_generation.fetch_add(1) + 1;
    }
    if (auto lock = state->outbox.lock()) {
      (*lock)->frames.clear();
      (*lock)->generation = generation;
    }
    state->cursor.store(0);
    state->online.store(false);
    // Signalled last, so a woken wait finds the change complete.
    state->config_changed.notify_all();
  }
  return relay_status(state, files);
}

}  // namespace velmo
