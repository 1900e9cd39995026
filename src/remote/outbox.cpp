/*
 * Queues session events for the push loop and puts unsent batches back, all under the outbox lock.
 * When the lock cannot be had, the frames are dropped without an error.
 */
#include "remote/outbox.h"

#include "core/json.h"
#include "remote/state.h"

namespace velmo {

void forward_session_event(std::string_view name, std::string_view payload, RelayState& state) {
  Json data = parse_outside_json(payload);
  if (data.is_discarded()) data = nullptr;
  Json frame = Json::object();
  frame["t"] = "ev";
  frame["name"] = name;
  frame["data"] = std::move(data);
  auto lock = state.outbox.lock();
  if (!lock) return;
  auto& frames = (*lock)->frames;
  while (frames.size() >= kOutboxLimit) frames.pop_front();
  frames.push_back(std::move(frame));
}

void requeue_relay_frames(RelayState& state, std::vector<Json> batch, uint64_t generation) {
  auto lock = state.outbox.lock();
  if (!lock || (*lock)->generation != generation) return;
  auto& frames = (*lock)->frames;
  // Walking backwards keeps the batch's order at the front. With 499 queued, putting back 3 frames
  // drops the 2 newest queued ones and leaves 500.
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    frames.push_front(std::move(*it));
    while (frames.size() > kOutboxLimit) frames.pop_back();
  }
}

std::string push_frames_body(const std::vector<Json>& batch) {
  Json body = Json::object();
  body["frames"] = Json::array();
  for (const Json& f : batch) body["frames"].push_back(f);
  return dump_compact(body);
}

}  // namespace velmo
