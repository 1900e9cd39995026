#pragma once
// Everything an agent session has to say goes through one EventSink: the window, the headless
// evaluation run and sub-agents each implement it. All operations may be called concurrently.
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/approval.h"
#include "protocol/message.h"

namespace velmo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void event(const std::string& kind, const std::string& sub, Json raw) = 0;
  virtual void stderr_line(const std::string& line) = 0;
  virtual void exit(std::optional<int32_t> code, const std::string& reason) = 0;
  virtual const std::string& session_key() const = 0;
  virtual std::optional<ApprovalReceiver> request_approval(const ApprovalRequest& request) = 0;
  virtual bool approved_before(const std::string& tool, const Json& input) = 0;
  virtual void delta(const std::string& kind, const std::string& text) = 0;
  virtual void delta_reset() = 0;
  virtual bool allow_unasked() = 0;
};

}  // namespace velmo
