#pragma once
// Keeping a conversation inside the model's context window: the older part is summarised once by the
// same model into a memo, and the conversation becomes that memo followed by the recent messages.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "agent/session_config.h"
#include "http/client.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"

namespace velmo {

inline constexpr const char* kCompactNoteFormat =
    "【以下是此前对话的摘要 —— 原始记录已从上下文里移出以腾出空间，内容仍然有效，请当作已经发生过的事实】\n{}\n"
    "【摘要结束，下面是接着进行的对话】";
inline constexpr size_t kTranscriptMessageChars = 4000;
inline constexpr int kSummaryMaxTokens = 4096;

// Puts the wrapped note at the head of the list: a user message of its own before a leading
// assistant message, else a text block in front of the first message's content.
void build_compacted_messages(std::vector<Message>& messages, const std::string& note);

// The cut index: messages before it are summarised. None when the conversation offers no place to cut.
std::optional<size_t> choose_compaction_cut(const std::vector<Message>& messages, uint64_t keep_budget);

// The text of the summary request for the messages before the cut.
std::string compaction_request_text(const std::vector<Message>& summarised);

// Compacts when the conversation estimate has reached `threshold`. True when the conversation was
// replaced (and a "compact" event sent); false otherwise, failures included (reported as stderr lines).
bool compact_history(http::Client& client, const SessionConfig& config, std::vector<Message>& history,
                     EventSink& sink, const std::atomic<bool>& stop, uint64_t threshold);

}  // namespace velmo
