#pragma once
// Bringing a stopped session back from its log: the conversation is rebuilt from the log's records,
// the last compaction recorded there is applied, and a new live session under the same key goes on
// writing to the same log, wherever it lies.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "agent/session_task.h"
#include "protocol/message.h"

namespace velmo {

// The conversation a log's records hold, in the form the next request may carry: pictures of prompts
// read back, the last usable compaction applied at its place, leading messages dropped up to the
// first user message that opens with text or a picture, and tool calls nobody answered taken out.
// A record the log holds twice (a write-back cut short by an older build) counts once, and no tool
// call id comes twice, so the request is one the model accepts. `key` names the picture folder of records without a key of their own.
std::vector<Message> rebuild_conversation(const std::vector<Json>& records, const std::string& key);

// The first event number of the resumed session continues after every record and every "seq" read.
uint64_t resumed_seq_start(const std::vector<Json>& records);

// `agent_resume`: "已接上 {} 条历史消息，可以接着聊了", or the Chinese reason it cannot. The log is
// read before the session is entered; a move or purge in that time (they wait for the agents map the
// entry goes into) is seen there: the session writes to the log where it now lies, or, when it is
// gone, does not start. `after_read` runs between the two (tests hold the resume there).
std::expected<std::string, std::string> resume_agent_session(AgentHost& host, const std::string& key,
                                                             const std::function<void()>& after_read = {});

}  // namespace velmo
