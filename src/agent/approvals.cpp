#include "agent/approvals.h"

#include <sys/random.h>

#include <atomic>
#include <fmt/format.h>
#include <optional>
#include <random>
#include <utility>

#include "core/diag_log.h"
#include "tools/permissions.h"

namespace velmo {

namespace {

uint64_t random_bits64() {
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof(v)) {
    const ssize_t n = getrandom(p + got, sizeof(v) - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof(v)) return v;
  std::random_device rd;  // the kernel call failed: the library's own source
  return (static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(rd());
}

}  // namespace

std::string new_approval_id() {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1);
  const int64_t ms = unix_ms();
  return fmt::format("ap{}-{}-{:016x}", ms > 0 ? ms : 0, n, random_bits64());
}

ApprovalWait approval_deadline(ApprovalReceiver answer, std::chrono::milliseconds timeout) {
  const MonoInstant now = MonoClock::now();
  MonoInstant deadline = MonoInstant::max();
  const auto room = std::chrono::floor<std::chrono::milliseconds>(MonoInstant::max() - now);
  if (timeout.count() <= 0)
    deadline = now;
  else if (timeout < room)
    deadline = now + std::chrono::duration_cast<MonoClock::duration>(timeout);
  return ApprovalWait{std::move(answer), deadline};
}

ApprovalPoll approval_wait_poll(ApprovalWait& wait, std::chrono::milliseconds slice) {
  if (!wait.answer) return ApprovalPoll::closed;
  const MonoInstant now = MonoClock::now();
  long wait_ms = 0;
  if (now < wait.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - now);
    wait_ms = static_cast<long>(std::max<int64_t>(0, std::min<int64_t>(left.count(), slice.count())));
  }
  bool finished = false;
  const std::optional<bool> value = wait.answer->wait_for_ms(wait_ms, &finished);
  if (finished) {
    if (!value) return ApprovalPoll::closed;
    return *value ? ApprovalPoll::allowed : ApprovalPoll::denied;
  }
  if (MonoClock::now() >= wait.deadline) return ApprovalPoll::elapsed;
  return ApprovalPoll::pending;
}

void answer_approval(ApprovalMaps& maps, const std::string& key, const std::string& id, bool allow, bool remember,
                     const std::string& tool) {
  // 1. The waiting question, only when it is this session's.
  std::optional<PendingApproval> pending;
  {
    auto lock = maps.pending.lock_anyway();
    auto it = lock->find(id);
    if (it != lock->end() && it->second.key() == key) {
      pending.emplace(std::move(it->second));
      lock->erase(it);
    }
  }
  if (pending) pending->answer(allow);  // a waiter that has gone drops it

  // 2. The stored request, under the same condition.
  std::optional<ApprovalRequest> request;
  {
    auto lock = maps.inputs.lock_anyway();
    auto it = lock->find(id);
    if (it != lock->end() && it->second.key == key) {
      request.emplace(std::move(it->second));
      lock->erase(it);
    }
  }

  // 3. Remembering, only for an allow, under the assessment the question was asked on. This runs on
  // the window's thread: the call is never judged again here, and the key is made before the lock.
  if (!(remember && allow && !tool.empty())) return;
  if (!request || !request->assessment) {
    append_diag_log(key, kRememberFailedLine);
    return;
  }
  std::string remembered_as = remembered_approval_key(request->tool, request->input, *request->assessment);
  auto lock = maps.remembered.lock_anyway();
  (*lock)[request->key].insert(std::move(remembered_as));
}

Guarded<std::set<std::string>>& mcp_launch_asked() {
  static auto* asked = new Guarded<std::set<std::string>>();  // lives as long as the process
  return *asked;
}

void mark_mcp_launch_asked(const std::string& key) {
  auto lock = mcp_launch_asked().lock();
  if (!lock) return;
  (*lock)->insert(key);
}

}  // namespace velmo
