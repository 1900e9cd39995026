/*
 * Turns what an agent session reports into JSON payloads on the EventBus, each carrying the
 * session key. Records passed to event() are numbered and also go to the session log, while stderr
 * and exit lines go to the diagnostics log, and deltas reach the window alone. A question is put
 * in the shared approval maps before the window shows it, and the caller keeps the receiver its
 * answer arrives through. The bus, and the maps when given, must outlive the sink, whose
 * destructor may still report through the bus.
 */
#include "agent/window_sink.h"

#include <fmt/format.h>

#include "core/diag_log.h"
#include "core/json.h"
#include "history/log_store.h"
#include "protocol/session_events.h"
#include "tools/permissions.h"

namespace velmo {

namespace {

constexpr std::string_view kGapNoteText = "这里缺了 {} 条记录：当时会话日志写不进去，它们没能留住";

}  // namespace

// Tests the order first because a negative count cast to uint64_t would wrap to a huge number.
// Part milliseconds are cut off: 1.9 ms gives 1.
uint64_t elapsed_ms(MonoInstant start, MonoInstant now) {
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

WindowSink::WindowSink(EventBus& bus, ApprovalMaps* approvals, std::string key, std::filesystem::path log_path,
                       MonoInstant started, uint64_t seq_start)
    : bus_(bus),
      approvals_(approvals),
      key_(std::move(key)),
      log_(std::move(log_path), [this](std::size_t missing) { return gap_note(missing); }),
      started_(started),
      seq_(seq_start) {}

// Closes the log in the body, while all members still live: seq_ and started_ are declared after
// log_ and so destroyed before it, yet the gap callback reads both.
WindowSink::~WindowSink() {
  const SessionLogWriter::Kept kept = log_.close();
  if (kept.unsaid)
    stderr_line(fmt::format("[记录] 会话日志最后 {} 条记录没能留住（{}），这个会话的历史不完整", kept.missing, kept.error));
}

// Must not lock event_mu_: event() holds it while appending, and a callback from there would
// deadlock. The number is reused, not advanced, so a note made at 7 carries 7 and the next event
// gets 8.
std::string WindowSink::gap_note(std::size_t missing) const {
  SessionEventRecord rec;
  rec.key = key_;
  rec.seq = seq_.load();  // the number of the last record made before it was noticed
  rec.kind = std::string(NoticeEvent::kKind);
  rec.t_ms = elapsed_ms(started_, MonoClock::now());
  // A clock set before 1970 is recorded as 0 instead of wrapping.
  const int64_t ts = unix_ms();
  rec.ts = ts > 0 ? static_cast<uint64_t>(ts) : 0;
  rec.raw = NoticeEvent{.text = fmt::format(kGapNoteText, missing)}.to_json();
  return dump_compact(rec.to_json());
}

void WindowSink::event(const std::string& kind, const std::string& sub, Json raw) {
  std::lock_guard lk(event_mu_);
  SessionEventRecord rec;
  rec.key = key_;
  // fetch_add returns the old count, hence the + 1: a start of 0 numbers the first event 1, a
  // resumed log of 12 records continues with 13.
  rec.seq = seq_.fetch_add(1) + 1;
  rec.kind = kind;
  rec.sub = sub;
  rec.t_ms = elapsed_ms(started_, MonoClock::now());
  const int64_t ts = unix_ms();
  rec.ts = ts > 0 ? static_cast<uint64_t>(ts) : 0;
  rec.raw = std::move(raw);
  const std::string line = dump_compact(rec.to_json());
  bus_.emit("session-event", line);
  const SessionLogWriter::Outcome logged = log_.append(line);
  // stderr_line takes no event_mu_, so it can be called with the lock still held.
  if (logged.hold_began)
    stderr_line(fmt::format("[记录] 会话日志写不进去（{}），这段历史暂时不完整，能写时按原来的顺序补上", logged.error));
  if (logged.drop_began) stderr_line("[记录] 没写进日志的记录太多，之后的不再留着，这个会话的历史不完整");
}

void WindowSink::stderr_line(const std::string& line) {
  OrderedJson p;
  p["key"] = key_;
  p["line"] = line;
  bus_.emit("session-stderr", dump_compact(p));
  append_diag_log(key_, line);
}

void WindowSink::exit(std::optional<int32_t> code, const std::string& reason) {
  OrderedJson p;
  p["key"] = key_;
  p["code"] = code ? OrderedJson(*code) : OrderedJson(nullptr);
  p["reason"] = reason;
  bus_.emit("session-exit", dump_compact(p));
  // Tests whether a code is present, not its value: exit code 0 reads "Some(0)".
  const std::string code_text = code ? fmt::format("Some({})", *code) : std::string("None");
  append_diag_log(key_, fmt::format("[exit] code={} {}", code_text, reason));
}

std::optional<ApprovalReceiver> WindowSink::request_approval(const ApprovalRequest& request) {
  auto answer = std::make_shared<OneShotAnswer>();
  if (approvals_) {
    // Copied before the locks, and what an entry under the same id held is released after them.
    PendingApproval waiting(key_, answer);
    ApprovalRequest stored = request;
    {
      // Both locks are held together so the question and its input change as one. Other code
      // holding both must also take pending first, or the two could deadlock.
      auto pending = approvals_->pending.lock_anyway();
      std::swap((*pending)[request.id], waiting);
      auto inputs = approvals_->inputs.lock_anyway();
      std::swap((*inputs)[request.id], stored);
    }
  }
  // Shown only after registration, so that a quick answer already finds its entry.
  bus_.emit("session-approval", dump_compact(request.to_json()));
  return answer;
}

bool WindowSink::approved_before(const std::string& tool, const Json& input) {
  if (!approvals_) return false;
  if (!may_honour_remembered_approval(tool, input)) return false;
  const std::string remembered_as = remembered_approval_key(tool, input);
  // The result is carried out of the block so the lock is released before the event is emitted.
  bool found = false;
  {
    auto remembered = approvals_->remembered.lock_anyway();
    // find, unlike operator[], adds no empty entry for a session that has remembered nothing.
    auto it = remembered->find(key_);
    found = it != remembered->end() && it->second.contains(remembered_as);
  }
  if (!found) return false;
  emit(*this, ApprovalCachedEvent{.tool = tool, .signature = approval_signature(tool, input)});
  return true;
}

void WindowSink::delta(const std::string& kind, const std::string& text) {
  OrderedJson p;
  p["key"] = key_;
  p["kind"] = kind;
  p["text"] = text;
  bus_.emit("session-delta", dump_compact(p));
}

void WindowSink::delta_reset() { delta("reset", ""); }

namespace {

struct TaskStateRow {
  const char* state;
  const char* label;
};
// Rows stand in the order of TaskState, which counts from 1: waiting_confirm is 5 and takes row 4.
// A new state needs its row at the same place.
constexpr TaskStateRow kTaskStates[] = {
    {"reading", "在读项目"},     {"editing", "在改文件"},       {"waiting_model", "在等模型"},
    {"retrying", "在重试"},      {"waiting_confirm", "等你确认"}, {"done", "答完了"},
};

}  // namespace

void emit_task_state(EventSink& sink, TaskState state, const std::string& detail) {
  const auto& row = kTaskStates[static_cast<int>(state) - 1];
  emit(sink, TaskStateEvent{.state = row.state, .label = row.label, .detail = detail});
}

void emit_waiting_confirm(EventSink& sink, const std::string& detail) {
  emit_task_state(sink, TaskState::waiting_confirm, detail);
}

}  // namespace velmo
