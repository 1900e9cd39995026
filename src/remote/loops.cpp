/*
 * Carries frames between the application and the relay on two threads that share one RelayState.
 * Each pass copies the configuration with its generation number, and that number decides later
 * whether a cursor, an answer or a batch still belongs to the current settings. The pull side runs
 * the phone's commands one after another and posts the replies itself; the push side empties the
 * outbox and puts the batch back when sending fails. Both write the online flag and the last
 * error. Stopping sets the flag first and then wakes whoever is waiting.
 */
#include "remote/loops.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "http/client.h"
#include "http/status.h"
#include "remote/outbox.h"
#include "remote/state.h"

namespace velmo {

namespace {

// The configuration the loops act on this pass, or nothing while remote mode is off. A stored relay
// that fails the address checks (an older file) keeps the loops idle and says why.
struct Pass {
  RemoteConfig config;
  uint64_t generation = 0;
  std::string base;
};

// Returns nothing both when remote mode is off and when the address is refused; only the second
// leaves an error text in the state.
std::optional<Pass> pass_config(RelayState& state) {
  auto [config, generation] = relay_config_copy(state);
  if (!remote_mode_on(config)) return std::nullopt;
  if (auto fault = relay_address_fault(trim_ws(config.relay))) {
    set_relay_error(state, std::move(*fault));
    return std::nullopt;
  }
  Pass p;
  // The base must be computed before the configuration is moved from on the next line.
  p.base = relay_base(config.relay);
  p.config = std::move(config);
  p.generation = generation;
  return p;
}

// A POST of JSON text to the relay with the bearer header.
http::Request relay_request(const std::string& url, std::string body, const std::string& token) {
  http::Request req = http::Request::post(url);
  relay_request_auth(req, token);
  req.json_text(std::move(body));
  return req;
}

http::ClientOptions relay_client_options(int64_t total_ms) {
  http::ClientOptions o;
  o.total_timeout_ms = total_ms;
  o.connect_timeout_ms = total_ms;
  return o;
}

// Moves the queued frames out, so the caller now holds the only copy and must send them or requeue
// them. The batch is empty when the lock fails or the outbox belongs to another generation; in
// both cases the queue is left as it is.
std::vector<Json> take_batch(RelayState& state, uint64_t generation) {
  std::vector<Json> batch;
  auto lock = state.outbox.lock();
  if (!lock || (*lock)->generation != generation) return batch;
  auto& frames = (*lock)->frames;
  batch.reserve(frames.size());
  for (Json& f : frames) batch.push_back(std::move(f));
  frames.clear();
  return batch;
}

// Called while no pass is possible, so events from an idle stretch are not sent once the relay is
// back in use.
void drop_outbox(RelayState& state) {
  if (auto lock = state.outbox.lock()) (*lock)->frames.clear();
}

uint64_t unix_ms_now() {
  const int64_t ms = unix_ms();
  // A clock before 1970 gives 0; a plain cast would turn -1 into a huge time.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// One pass of the pull loop after the pull has been answered with JSON.
void handle_pull_answer(const PhoneHost& host, RelayState& state, const Pass& pass, http::Client& client,
                        LoopStop& stop, uint64_t& cursor, const Json& answer, const RelayTiming& timing) {
  // Getting JSON at all counts as being online, even when its shape is useless and the next checks
  // return early.
  state.online.store(true);
  state.last_ok_ms.store(unix_ms_now());
  if (auto lock = state.last_error.lock()) (*lock)->clear();
  if (!answer.is_object()) return;
  // A cursor that is missing, negative or not an integer leaves the old one in place. It advances
  // before the frames run, so a stop halfway through them does not hold it back.
  if (auto c = answer.find("cursor"); c != answer.end() && c->is_number_unsigned()) {
    cursor = c->get<uint64_t>();
    state.cursor.store(cursor);
  } else if (c != answer.end() && c->is_number_integer() && c->get<int64_t>() >= 0) {
    cursor = static_cast<uint64_t>(c->get<int64_t>());
    state.cursor.store(cursor);
  }
  auto frames = answer.find("frames");
  if (frames == answer.end() || !frames->is_array()) return;
  const std::string reply_url = pass.base + "/reply";
  for (const Json& frame : *frames) {
    if (stop.stopping()) return;
    for (const Json& r : handle_phone_command(host, frame)) {
      // The relay's answer to a reply is not looked at: a lost reply is not sent again.
      http::Limits limits;
      // Replies use the pull's time limit but watch the stop flag, not the pull's abandon flag, so
      // a configuration save does not cut off a reply.
      limits.total_ms = timing.pull_total_ms;
      (void)client.send(relay_request(reply_url, dump_compact(r), pass.config.token), limits, stop.flag());
    }
  }
}

void pull_loop_body(const PhoneHost& host, RelayState& state, LoopStop& stop, const RelayTiming& timing) {
  http::Client client(relay_client_options(timing.pull_total_ms));
  uint64_t remembered_generation = 0;
  uint64_t cursor = 0;
  while (!stop.stopping()) {
    auto pass = pass_config(state);
    if (!pass) {
      if (!stop.pause(timing.pull_idle_ms)) return;
      continue;
    }
    const uint64_t generation = pass->generation;  // the one the copied configuration belongs to
    // A cursor counts only for the configuration it was received under; after a save the first
    // pull asks from 0 again.
    if (generation != remembered_generation) {
      remembered_generation = generation;
      cursor = 0;
      state.cursor.store(0);
    }
    // The wait on a change begins before the request is built: any save from here on ends this pull.
    std::atomic<bool> abandon{false};
    ChangeNotifier::Subscription watch(state.config_changed, abandon);
    // These two checks must follow the subscription. A stop or save that notified before it would
    // not set abandon, but its flag or its new generation is already visible here; one that comes
    // later ends the send.
    if (stop.stopping()) return;
    if (state.config_generation.load() != generation) continue;

    Json body = Json::object();
    body["cursor"] = cursor;
    http::Limits limits;
    limits.total_ms = timing.pull_total_ms;
    auto answer = client.send(relay_request(pass->base + "/pull", dump_compact(body), pass->config.token), limits,
                              &abandon);
    // A save (or the stop) ended the pull: start over at once. A save that came while the answer was
    // already arriving voids it too: its frames were for the configuration before the save.
    if ((!answer && answer.error().stopped) || abandon.load()) continue;

    if (!answer) {
      state.online.store(false);
      // A timeout marks the relay offline but leaves the last error alone, since a long poll can
      // run out without a fault.
      if (!answer.error().timeout) set_relay_error(state, fmt::format("连不上中继：{}", answer.error().message));
    } else if (answer->status == 401 || answer->status == 403) {
      state.online.store(false);
      set_relay_error(state, "中继拒绝了电脑端令牌（401/403）");
    } else if (!answer->ok()) {
      state.online.store(false);
      set_relay_error(state, fmt::format("中继返回 HTTP {}", answer->status));
    } else if (answer->body_error || answer->body_truncated) {
      state.online.store(false);
      set_relay_error(state, fmt::format("中继回的不是 JSON：{}",
                                         answer->body_error ? answer->body_error->message : "body too large"));
    } else {
      Json parsed = parse_outside_json(answer->body);
      if (parsed.is_discarded()) {
        state.online.store(false);
        // The strict parser runs only to get a message with the cause. If it accepts the text, the
        // first parser's refusal is put down to nesting.
        auto strict = parse_json_strict(answer->body);
        set_relay_error(state, fmt::format("中继回的不是 JSON：{}",
                                           strict ? std::string("nesting too deep") : strict.error().message));
      } else {
        handle_pull_answer(host, state, *pass, client, stop, cursor, parsed, timing);
      }
    }
    // The flag is shared, so a failed push can cause this pause even after a good pull. While
    // online, the next pull starts at once.
    if (!state.online.load() && !stop.pause(timing.pull_fail_pause_ms)) return;
  }
}

void push_loop_body(RelayState& state, LoopStop& stop, const RelayTiming& timing) {
  http::Client client(relay_client_options(timing.push_total_ms));
  // The pause comes first and doubles as the loop's exit test, so a stop during it ends the loop
  // before another batch is taken.
  while (stop.pause(timing.push_pause_ms)) {
    auto pass = pass_config(state);
    if (!pass) {
      drop_outbox(state);
      continue;
    }
    std::vector<Json> batch = take_batch(state, pass->generation);
    if (batch.empty()) continue;
    http::Limits limits;
    limits.total_ms = timing.push_total_ms;
    auto answer = client.send(relay_request(pass->base + "/push", push_frames_body(batch), pass->config.token),
                              limits, stop.flag());
    if (answer && answer->ok()) continue;
    // The relay answered, so it stays online and the batch waits only for the normal pause before
    // the next try.
    if (answer) {
      set_relay_error(state, fmt::format("推送被中继拒绝：HTTP {}", http::status_line(answer->status)));
      requeue_relay_frames(state, std::move(batch), pass->generation);
      continue;
    }
    if (answer.error().stopped) return;
    set_relay_error(state, fmt::format("推送失败：{}", answer.error().message));
    // With no answer at all, both pauses add up: by default 800 + 300 = 1100 ms pass before the
    // next push. Requeueing with the pass's generation discards the batch if a save came in
    // meanwhile.
    state.online.store(false);
    requeue_relay_frames(state, std::move(batch), pass->generation);
    if (!stop.pause(timing.push_error_pause_ms)) return;
  }
}

}  // namespace

void relay_request_auth(http::Request& request, const std::string& token) {
  request.header("Authorization", fmt::format("Bearer {}", token));
}

bool LoopStop::pause(int64_t ms) {
  std::unique_lock lk(mu_);
  // The predicate is tested before sleeping, so a flag that is already set returns at once, and a
  // spurious wake-up does not shorten the pause.
  cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return flag_.load(); });
  return !flag_.load();
}

void LoopStop::request() {
  {
    // Setting the flag under the mutex closes the gap between a waiter's test and its sleep;
    // without it the notification could fall there and the pause would run its full length.
    std::lock_guard lk(mu_);
    flag_.store(true);
  }
  cv_.notify_all();
}

void relay_push_loop(RelayState& state, LoopStop& stop, const RelayTiming& timing) {
  // An exception leaving a thread's function would terminate the process. Caught here, it ends
  // this loop only; the other keeps running.
  try {
    push_loop_body(state, stop, timing);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[remote] 推送循环出错：%s\n", e.what());
  }
}

void relay_pull_loop(const PhoneHost& host, RelayState& state, LoopStop& stop, const RelayTiming& timing) {
  try {
    pull_loop_body(host, state, stop, timing);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[remote] 拉取循环出错：%s\n", e.what());
  }
}

void RelayLoops::start(PhoneHost host, std::shared_ptr<RelayState> state, RelayTiming timing) {
  // state_ is never reset, so a second start does nothing, even after stop. Holding the shared
  // pointer keeps the raw pointers used by both threads valid until they are joined.
  if (state_ || !state) return;
  state_ = std::move(state);
  host.relay = state_.get();
  RelayState* s = state_.get();
  pull_ = std::thread([this, host, s, timing] { relay_pull_loop(host, *s, stop_, timing); });
  push_ = std::thread([this, s, timing] { relay_push_loop(*s, stop_, timing); });
}

void RelayLoops::stop() {
  stop_.request();
  if (state_) state_->config_changed.notify_all();  // ends a pull in flight
  if (pull_.joinable()) pull_.join();
  if (push_.joinable()) push_.join();
}

}  // namespace velmo
