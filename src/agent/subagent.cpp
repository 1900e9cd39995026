/*
 * Runs a sub-agent as a single turn with its own history and hands its final text and token counts
 * back to the parent. `run_subagent` does the work; `run_subagents_together` calls it for a batch
 * and waits, while `start_background_subagent` gives it a thread whose outcome
 * `take_finished_subagents` collects later. Background runs are listed under
 * `BackgroundAgents::mu`, and their threads report through a shared outcome and its atomic flag.
 * Journal keys come from a process-wide counter per parent, from which `remove_subagent_journals`
 * rebuilds the file names.
 */
#include "agent/subagent.h"

#include <unistd.h>

#include <exception>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/window_sink.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/tool_journal.h"
#include "http/session_client.h"
#include "skills/discovery.h"

namespace velmo {

namespace {

constexpr const char* kWritePrompt =
    "你是一个能干活的助手。你能读文件、找文件、搜内容、加载技能，**也能用 write / edit 改文件** —— "
    "但只能改用户工作目录里的，出了目录会被拒。你上不了网，也派不了子助手。\n"
    "\n"
    "改文件要**只改该改的地方**，别顺手重排、别改无关的行 —— 用户要的是那个改动，不是你的审美。"
    "改完把「改了哪个文件、改了什么、为什么」说清楚。\n"
    "\n"
    "把结论写成给另一个人看的样子：先说结论，再说依据（带上文件路径和行号）。**不要大段抄原文**，"
    "也不要贴过程日志。查不到就直说查不到，不许编一个像样的答案顶上。";

constexpr const char* kReadonlyPrompt =
    "你是一个只读的调查助手。你能读文件、找文件、搜内容、加载技能，但**改不了任何东西**，也上不了网 —— "
    "所以别答应「顺手改一下」，只做调查。\n"
    "\n"
    "把结论写成给另一个人看的样子：先说结论，再说依据（带上文件路径和行号）。**不要大段抄原文**，"
    "也不要贴过程日志 —— 派你出来就是为了不让那些东西占上下文。查不到就直说查不到，不许编一个像样的答案顶上。";

constexpr const char* kSkillsPart =
    "\n\n# 已装技能（只有名字）\n\n{}\n\n觉得哪个对得上，就用 skill 工具加载它，别凭名字猜做法。";  // fmt: names

// A sub-agent never runs with the main tool set: anything but the writing mode is read-only.
ToolMode subagent_mode(ToolMode mode) {
  return mode == ToolMode::write_subagent ? ToolMode::write_subagent : ToolMode::readonly_subagent;
}

// Input that is no object and a prompt that is missing, not a string or only whitespace all come
// back as the empty string, which `run_subagent` answers with an error result.
std::string prompt_of(const Json& input) {
  if (!input.is_object()) return {};
  auto it = input.find("prompt");
  if (it == input.end() || !it->is_string()) return {};
  return std::string(trim_ws(it->get_ref<const std::string&>()));
}

SubagentResult unfinished(const std::string& why) {
  SubagentResult r;
  r.text = fmt::format(kSubagentUnfinishedNote, why);
  return r;
}

// A run whose thread never started is not joinable and is skipped. Join errors are swallowed
// because the `BackgroundAgents` destructor calls this, and an exception leaving a destructor ends
// the process.
void join_quietly(std::thread& t) {
  if (!t.joinable()) return;
  try {
    t.join();
  } catch (const std::system_error&) {
  }
}

}  // namespace

// The thread of one background run and what it hands back. The thread shares only `outcome`.
struct BackgroundSubagent {
  // Kept apart from the entry so that the thread can hold it by shared pointer, whatever happens
  // to the entry. Setting `finished` publishes `result`: a reader that sees the flag true may read
  // the result without a lock.
  struct Outcome {
    std::atomic<bool> finished{false};
    std::optional<SubagentResult> result;  // written before `finished` is set; none: ended abnormally
  };
  std::string tool_use_id;
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  // Must be joined before the entry is destroyed, since destroying a joinable std::thread
  // terminates the process.
  std::thread thread;
};

BackgroundAgents::~BackgroundAgents() {
  std::vector<std::shared_ptr<BackgroundSubagent>> left;
  {
    std::lock_guard lk(mu);
    // The runs are taken out under the lock and joined without it, so the wait does not block
    // other users of `mu`.
    left.swap(runs);
  }
  // The flag is raised before the joins, so the wait lasts only until the runs notice it.
  if (!left.empty() && stop) stop->store(true);
  for (auto& run : left) join_quietly(run->thread);
}

// Skills are listed by folder name only, so two folders `pdf` and `xlsx` appear as `pdf、xlsx`.
// With no skills the section is left out entirely.
std::string subagent_system_prompt(ToolMode mode, const std::filesystem::path& skills_folder) {
  std::string prompt = subagent_mode(mode) == ToolMode::write_subagent ? kWritePrompt : kReadonlyPrompt;
  const std::vector<SkillEntry> skills = discover_skills(skills_folder);
  if (skills.empty()) return prompt;
  std::string names;
  for (const auto& skill : skills) {
    if (!names.empty()) names += "、";
    names += skill.dir_name;
  }
  prompt += fmt::format(kSkillsPart, names);
  return prompt;
}

namespace {

// Sub-agents given out per parent journal key in this process.
struct SubagentCounters {
  std::mutex mu;
  std::map<std::string, uint64_t> given;
};

SubagentCounters& subagent_counters() {
  // Never deleted on purpose: a plain static object would be destroyed at exit, when another
  // thread might still ask for a key.
  static auto* counters = new SubagentCounters();  // lives as long as the process
  return *counters;
}

// This process among all that ever ran on the data root: its id and the time its first sub-agent
// was keyed (an id comes back only after its process has ended).
std::string process_tag() {
  // Set once, on the first call, and thread-safe by the language's rules. The tag must stay the
  // same for the whole process, because `remove_subagent_journals` builds the file names from it
  // again.
  static const int64_t first_ms = unix_ms();
  return fmt::format("{}-{}", first_ms, ::getpid());
}

}  // namespace

// Numbers start at 1 for each parent: the first sub-agent of `a17` gets `a17-sub1-` followed by
// the process tag, the next `a17-sub2-` and the same tag.
std::string next_subagent_key(const std::string& parent_key) {
  SubagentCounters& c = subagent_counters();
  uint64_t n = 0;
  {
    std::lock_guard lk(c.mu);
    n = ++c.given[parent_key];
  }
  return fmt::format("{}-sub{}-{}", parent_key, n, process_tag());
}

// Deletes the journals numbered 1 to n that this process gave out for the parent; files already
// gone are ignored. Dropping the count restarts the numbering at 1 under the same tag, so call
// this only when the parent will start no more sub-agents and none is running.
void remove_subagent_journals(const std::string& parent_key) {
  SubagentCounters& c = subagent_counters();
  uint64_t n = 0;
  {
    std::lock_guard lk(c.mu);
    auto it = c.given.find(parent_key);
    if (it == c.given.end()) return;
    n = it->second;
    c.given.erase(it);
  }
  const std::string tag = process_tag();
  for (uint64_t i = 1; i <= n; ++i) {
    std::error_code ec;
    std::filesystem::remove(tool_journal_path(fmt::format("{}-sub{}-{}", parent_key, i, tag)), ec);
  }
}

SubagentResult run_subagent(const SubagentRun& run) {
  const std::string prompt = prompt_of(run.input);
  if (prompt.empty()) {
    SubagentResult r;
    r.text = kSubagentMissingPrompt;
    r.is_error = true;
    return r;
  }
  const ToolMode mode = subagent_mode(run.mode);

  try {
    const std::string system_prompt =
        subagent_system_prompt(mode, run.skills_folder.empty() ? skills_dir() : run.skills_folder);
    std::shared_ptr<http::Client> client = run.client ? run.client : http::session_http_client();
    SilentSink sink;
    // Starts empty, so the sub-agent knows nothing of the parent's conversation beyond the prompt.
    std::vector<Message> history;
    const InputMessage message{prompt, {}};
    // The turn gets no background register, no message queue and a single segment. `tool_key`
    // stays the parent's, while `journal_key` differs per sub-agent so that parallel runs do not
    // share a journal file. Without a stop flag from the caller it gets a fresh one that nobody
    // else can set.
    TurnInputs in{.system_prompt = system_prompt,
                  .sink = sink,
                  .background = nullptr,
                  .queue = nullptr,
                  .client = *client,
                  .config = run.config,
                  .history = history,
                  .message = message,
                  .stop = run.stop ? run.stop : std::make_shared<std::atomic<bool>>(false),
                  .rounds_per_segment = kSubagentRoundsPerSegment,
                  .segment_count = 1,
                  .mode = mode,
                  .tool_state = run.tool_state ? run.tool_state : std::make_shared<SessionToolState>(),
                  .stream_limits = run.stream_limits,
                  .tool_key = run.parent_key,
                  .journal_key = run.journal_key.empty() ? next_subagent_key(run.parent_key) : run.journal_key,
                  .service = run.service};
    const TurnOutcome outcome = run_turn(in);

    SubagentResult r;
    r.text = std::string(trim_ws(outcome.turn_text));
    // Text written before an early end is kept, and the reason is appended to it.
    if (outcome.end_text) r.text += fmt::format(kSubagentUnfinishedNote, *outcome.end_text);
    if (r.text.empty()) r.text = kSubagentEmptyAnswer;
    r.input_tokens = outcome.input_tokens;
    r.cache_read_input_tokens = outcome.cache_read_input_tokens;
    r.output_tokens = outcome.output_tokens;
    return r;
  } catch (const std::exception& e) {
    // An exception not derived from std::exception passes through here; both threaded callers in
    // this file catch it themselves.
    return unfinished(e.what());
  }
}

void start_background_subagent(BackgroundAgents& background, SubagentRun run, std::string tool_use_id) {
  if (!run.stop) run.stop = background.stop;
  // Given on the calling thread, so the numbers follow the order of the calls rather than thread
  // scheduling.
  if (run.journal_key.empty()) run.journal_key = next_subagent_key(run.parent_key);
  auto entry = std::make_shared<BackgroundSubagent>();
  entry->tool_use_id = tool_use_id;
  std::lock_guard lk(background.mu);
  background.dispatched.insert(std::move(tool_use_id));
  try {
    // The thread captures neither `entry` nor `background`. Holding `entry` could make it the last
    // owner of its own std::thread object, which it cannot join.
    entry->thread = std::thread([outcome = entry->outcome, run = std::move(run)] {
      try {
        outcome->result = run_subagent(run);
      } catch (...) {
        outcome->result.reset();  // ended abnormally: the parent reports it
      }
      outcome->finished.store(true);
    });
  } catch (const std::system_error&) {
    // The entry is still listed, so the call is collected like any other, with no result, instead
    // of staying unanswered.
    entry->outcome->finished.store(true);  // could not start: ended abnormally
  }
  background.runs.push_back(std::move(entry));
}

// Ids are not removed when a result is collected, so the answer stays true after the run has
// ended.
bool dispatched_to_background(const BackgroundAgents& background, const std::string& tool_use_id) {
  std::lock_guard lk(background.mu);
  return background.dispatched.contains(tool_use_id);
}

// Takes out only finished runs and keeps their start order: with A and C done and B still working,
// it returns A and C and leaves B listed. The joins happen after the lock is released.
std::vector<std::pair<std::string, std::optional<SubagentResult>>> take_finished_subagents(
    BackgroundAgents& background) {
  std::vector<std::shared_ptr<BackgroundSubagent>> done;
  {
    std::lock_guard lk(background.mu);
    auto& runs = background.runs;
    for (auto it = runs.begin(); it != runs.end();) {
      if ((*it)->outcome->finished.load()) {
        done.push_back(std::move(*it));
        it = runs.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<SubagentResult>>> out;
  out.reserve(done.size());
  for (auto& run : done) {
    join_quietly(run->thread);  // the thread has set its flag and is on its way out
    out.emplace_back(std::move(run->tool_use_id), std::move(run->outcome->result));
  }
  return out;
}

// Blocks until the whole batch is done and returns results in the order of `runs`. For three runs,
// 1 and 2 get threads and 0 runs on the calling thread.
std::vector<SubagentResult> run_subagents_together(std::vector<SubagentRun> runs) {
  // Sized before any thread starts and never resized, so each run can write its own slot without a
  // lock.
  std::vector<SubagentResult> results(runs.size());
  for (auto& run : runs)
    if (run.journal_key.empty()) run.journal_key = next_subagent_key(run.parent_key);
  auto run_one = [&](size_t i) {
    try {
      results[i] = run_subagent(runs[i]);
    } catch (...) {
      results[i] = SubagentResult{};
      results[i].text = kSubagentEmptyAnswer;
    }
  };
  std::vector<std::thread> threads;
  // Reserving up front spares `emplace_back` a reallocation, which could throw while threads
  // already started are still unjoined.
  threads.reserve(runs.size());
  for (size_t i = 1; i < runs.size(); ++i) {
    try {
      threads.emplace_back(run_one, i);
    } catch (const std::system_error&) {
      run_one(i);  // no thread to be had: run it here
    }
  }
  if (!runs.empty()) run_one(0);
  // `run_one` refers to `runs` and `results` in this stack frame, so the threads must end before
  // the function returns.
  for (auto& t : threads) join_quietly(t);
  return results;
}

}  // namespace velmo
