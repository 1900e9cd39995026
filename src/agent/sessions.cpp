/*
 * Links the callers of the session commands to the session threads through the handles in
 * `host.agents`. Starting a session enters a handle with the channel's sender and the stop flag,
 * then launches `session_lifecycle` with the receiver and the same flag. Sending queues on that
 * sender; interrupting sets the flag and keeps the handle; stopping takes the handle out before
 * setting the flag. The session thread looks at the map when it finds the flag set, so this order
 * is what tells an end from an interruption.
 */
#include "agent/sessions.h"

#include <cstdio>
#include <fmt/format.h>
#include <thread>

#include "agent/mcp_launch.h"
#include "checkpoint/index.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/data_root.h"
#include "history/log_store.h"

namespace velmo {

namespace {

constexpr const char* kNotConfigured = "尚未配置 API 信息，请先完成设置";
constexpr const char* kNotStarted = "会话未启动";
constexpr const char* kSessionGone = "会话已结束，请点「重开」";

// The match is exact and case-sensitive, so `image/jpg` and `IMAGE/PNG` are both refused.
bool media_type_supported(std::string_view t) {
  return t == "image/png" || t == "image/gif" || t == "image/jpeg" || t == "image/webp";
}

bool session_file_exists(const std::string& key) {
  if (find_session_file(key)) return true;
  std::error_code ec;
  return std::filesystem::exists(session_log_path(key), ec);
}

}  // namespace

// Cuts the URL at its first comma and drops one trailing `;base64` from the header.
// `data:image/png;base64,AAAA` gives media type `image/png` and data `AAAA`; a further parameter,
// as in `image/png;name=x;base64`, leaves `image/png;name=x`, which is refused as unsupported.
std::expected<InputImage, std::string> parse_data_url_image(std::string_view url, size_t n) {
  constexpr std::string_view kPrefix = "data:";
  if (!url.starts_with(kPrefix)) return std::unexpected(fmt::format("第 {} 张图格式不对（不是 data URL）", n));
  const std::string_view rest = url.substr(kPrefix.size());
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::unexpected(fmt::format("第 {} 张图格式不对（缺逗号）", n));
  std::string_view header = rest.substr(0, comma);
  const std::string_view data = rest.substr(comma + 1);
  constexpr std::string_view kBase64 = ";base64";
  if (header.size() >= kBase64.size() && header.ends_with(kBase64)) header.remove_suffix(kBase64.size());
  if (!media_type_supported(header))
    return std::unexpected(fmt::format("第 {} 张图是不支持的格式 {}（只认 jpeg/png/gif/webp）", n, header));
  if (data.empty()) return std::unexpected(fmt::format("第 {} 张图是空的", n));
  return InputImage{std::string(header), std::string(data)};
}

// The caller must hold the `agents` lock until the key is entered, or two starts could be given
// the same one. If a1700000000000 is taken, the next try is a1700000000001; a clock at or below
// zero starts the search at a0.
std::string new_session_key(const AgentMap& agents, int64_t now_ms) {
  uint64_t n = now_ms > 0 ? static_cast<uint64_t>(now_ms) : 0;
  while (true) {
    std::string key = fmt::format("a{}", n);
    if (!agents.contains(key) && !session_file_exists(key)) return key;
    ++n;
  }
}

// Loads, changes and saves the whole index under `owners_lock`, so that two registrations cannot
// overwrite each other's entry. It is best effort: without a user name or a valid key nothing is
// recorded, and a failed save is only logged.
void register_session_owner(const std::string& key) {
  auto owner = current_user_name();
  if (!owner) return;
  if (!is_valid_session_key(key)) return;
  std::lock_guard lk(owners_lock());
  auto loaded = load_session_owners_checked();
  if (!loaded) return;  // an index that cannot be read now is not replaced
  SessionOwners& owners = *loaded;
  auto it = owners.find(key);
  if (it != owners.end() && it->second == *owner) return;
  owners[key] = *owner;
  if (auto w = save_session_owners(owners); !w) {
    std::fprintf(stderr, "[history] 归属登记没写进去（%s）：%s\n", key.c_str(), w.error().c_str());
    std::fflush(stderr);
  }
}

void enter_agent_handle(AgentHost& host, AgentMap& agents, const std::string& key,
                        const std::filesystem::path& log_path, MonoInstant started,
                        std::shared_ptr<InputSender> input, std::shared_ptr<std::atomic<bool>> stop) {
  AgentHandle handle;
  handle.key = key;
  handle.log_path = log_path;
  handle.started = started;
  handle.input = std::move(input);
  // Both members share one flag, the same one the session thread polls.
  handle.stop = stop;
  handle.interrupt = stop;
  agents[key] = std::move(handle);
  // Taken while the caller still holds `agents`; code that needs both locks must keep this order
  // to avoid a deadlock.
  auto remembered = host.remembered_approvals.lock_anyway();
  (*remembered)[key] = {};
}

void cancel_session_approvals(AgentHost& host, const std::string& key) {
  std::vector<PendingApproval> dropped;  // released after the locks, each closing its waiter's channel
  // Both guards are declared after `dropped`, so they are destroyed before it. Moving `dropped`
  // below them would close the waiters' channels with the maps still locked.
  auto pending = host.pending_approvals.lock_anyway();
  for (auto it = pending->begin(); it != pending->end();) {
    if (it->second.key() == key) {
      dropped.push_back(std::move(it->second));
      it = pending->erase(it);
    } else {
      ++it;
    }
  }
  auto inputs = host.approval_inputs.lock_anyway();
  for (auto it = inputs->begin(); it != inputs->end();) {
    if (it->second.key == key)
      it = inputs->erase(it);
    else
      ++it;
  }
}

std::expected<std::string, std::string> start_agent_session(AgentHost& host) {
  auto settings = load_settings_from_disk();
  if (!settings) return std::unexpected(fmt::format("读取配置失败：{}", settings.error()));
  // The outer result reports a failed read, the inner optional that no settings have been saved
  // yet.
  if (!*settings) return std::unexpected(std::string(kNotConfigured));

  const MonoInstant started = MonoClock::now();
  std::error_code ec;
  std::filesystem::create_directories(logs_dir(), ec);  // a failure shows later as lost log lines

  InputPair channel = make_input_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::string key;
  std::filesystem::path log_path;
  {
    // One lock covers choosing the key and entering it. Of two starts in the same millisecond, the
    // second finds the first one's key in the map and moves on by one.
    auto agents = host.agents.lock();
    if (!agents) return std::unexpected(agents.error());
    key = new_session_key(**agents, unix_ms());
    log_path = session_log_path(key);
    // The handle goes in before the thread starts, because `session_lifecycle` may look the key
    // up. Messages sent before the thread is ready wait in the channel.
    enter_agent_handle(host, **agents, key, log_path, started, channel.sender, stop);
  }
  register_session_owner(key);

  SessionStart start{key,  make_provider_client(**settings, workspace_dir()),
                     log_path, started, std::move(channel.receiver), stop, {}, 0};
  // Sharing the start keeps the lambda copyable. Its contents are moved out when it runs, so it
  // can run only once.
  auto shared_start = std::make_shared<SessionStart>(std::move(start));
  host.threads.start([&host, shared_start] { session_lifecycle(host, std::move(*shared_start)); });
  return key;
}

// Every picture is parsed before the registry is locked and anything is queued, so one bad picture
// means that nothing of the message is sent.
std::expected<void, std::string> send_agent_message(AgentHost& host, const std::string& key, const std::string& text,
                                                    const std::vector<std::string>& images) {
  InputMessage message;
  message.text = text;
  for (size_t i = 0; i < images.size(); ++i) {
    auto img = parse_data_url_image(images[i], i + 1);
    if (!img) return std::unexpected(img.error());
    message.images.push_back(std::move(*img));
  }
  auto agents = host.agents.lock();
  if (!agents) return std::unexpected(agents.error());
  auto it = (*agents)->find(key);
  if (it == (*agents)->end()) return std::unexpected(std::string(kNotStarted));
  // A handle can outlast its session thread, so being registered does not prove that the channel
  // still takes messages.
  if (!it->second.input || !it->second.input->send(std::move(message)))
    return std::unexpected(std::string(kSessionGone));
  return {};
}

// An unknown key counts as success, since there is nothing to stop. The flag is set before the
// approvals are cancelled, so a turn woken by a closed question already finds the stop request.
std::expected<void, std::string> interrupt_agent_session(AgentHost& host, const std::string& key) {
  {
    auto agents = host.agents.lock();
    if (!agents) return std::unexpected(agents.error());
    auto it = (*agents)->find(key);
    if (it == (*agents)->end()) return {};
    it->second.stop->store(true);
  }
  cancel_session_approvals(host, key);
  return {};
}

void stop_agent_session(AgentHost& host, const std::string& key) {
  std::optional<AgentHandle> removed;
  {
    auto agents = host.agents.lock();
    if (agents) {
      auto it = (*agents)->find(key);
      if (it != (*agents)->end()) {
        // The entry must leave the map before the flag is set. In the other order the session
        // thread could find its key still registered, take the stop for an interruption, clear the
        // flag and carry on.
        removed = std::move(it->second);
        (*agents)->erase(it);
      }
    }
  }
  if (removed) {
    removed->stop->store(true);
    // Closing the channel ends a session that is idle in `recv`, where the flag alone would not be
    // noticed.
    removed.reset();  // drops the channel's only sender
  }
  cancel_session_approvals(host, key);
  // The key is captured by value because the work can run after this call has returned.
  auto work = [key] { stop_session_mcp(key); };
  if (host.background) {
    host.background(work);
  } else {
    std::thread(work).detach();
  }
}

// An unknown key is no error: it gives a successful result holding an empty optional.
std::expected<std::optional<OrderedJson>, std::string> agent_session_status(AgentHost& host, const std::string& key) {
  auto agents = host.agents.lock();
  if (!agents) return std::unexpected(agents.error());
  auto it = (*agents)->find(key);
  if (it == (*agents)->end()) return std::optional<OrderedJson>{};
  OrderedJson status;
  status["key"] = it->second.key;
  status["log_path"] = it->second.log_path.string();
  const auto now = MonoClock::now();
  // The comparison keeps a negative difference from wrapping to a huge unsigned number. A session
  // started 1.5 s ago reports 1500.
  status["uptime_ms"] = now < it->second.started ? 0
                                                  : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                              now - it->second.started)
                                                                              .count());
  return std::optional<OrderedJson>(std::move(status));
}

OrderedJson list_session_checkpoints(const std::string& key) { return checkpoint_list_json(checkpoints_dir(), key); }

}  // namespace velmo
