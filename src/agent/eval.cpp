/*
 * Runs a single agent turn from the command line and records it. eval_run_main checks the
 * arguments and loads the settings, eval_session_config turns them into a fixed setup, and
 * eval_turn runs the turn on an empty history. EvalSink sits between the turn and the outside:
 * events become numbered log lines, while error and exit lines go to the console. The log gets an
 * "init" event before the turn and a "result" event after it.
 */
#include "agent/eval.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "agent/prompt.h"
#include "agent/session_task.h"
#include "agent/turn.h"
#include "agent/window_sink.h"
#include "core/service_endpoint.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/json.h"
#include "agent/subagent.h"
#include "core/tool_journal.h"
#include "http/session_client.h"
#include "protocol/session_event.h"
#include "tools/catalogue.h"
#include "tools/permissions.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

void print_line(std::FILE* stream, const std::string& text) {
  // The newline is joined on first so that the line goes out in one write; the flush makes it
  // visible at once even through a pipe.
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

EvalSink::EvalSink(fs::path log_path) : log_path_(std::move(log_path)), started_(MonoClock::now()) {}

// Numbers start at 1, and a number is used up even when its line cannot be written. `t_ms` counts
// from the sink's construction on the monotonic clock, so wall clock changes do not disturb it.
void EvalSink::event(const std::string& kind, const std::string& sub, Json raw) {
  SessionEventRecord rec;
  rec.key = key_;
  rec.seq = ++seq_;
  rec.kind = kind;
  rec.sub = sub;
  rec.t_ms = elapsed_ms(started_, MonoClock::now());
  const int64_t ts = unix_ms();
  // A clock reading below zero becomes 0 instead of wrapping to a huge unsigned value.
  rec.ts = ts > 0 ? static_cast<uint64_t>(ts) : 0;
  rec.raw = std::move(raw);
  // The folder is never made here: a log in a missing folder stays unwritten.
  (void)append_line(log_path_, dump_compact(rec.to_json()) + "\n");
}

void EvalSink::stderr_line(const std::string& line) { print_line(stderr, "[stderr] " + line); }

void EvalSink::exit(std::optional<int32_t> code, const std::string& reason) {
  // A code of 0 prints as "Some(0)", a missing one as "None".
  const std::string c = code ? fmt::format("Some({})", *code) : std::string("None");
  print_line(stdout, fmt::format("[exit] code={} reason={}", c, reason));
}

SessionConfig eval_session_config(const Settings& settings, const fs::path& sandbox) {
  SessionConfig c = make_provider_client(settings, sandbox);
  // These overrides must follow make_provider_client, whose result they replace in part.
  c.provider.context_window = kEvalContextWindow;
  c.prices.reset();
  c.permission = kPermissionStandard;
  return c;
}

int eval_turn(const fs::path& log_path, const SessionConfig& config, const std::string& prompt) {
  EvalSink sink(log_path);
  std::shared_ptr<http::Client> client;
  try {
    // A failure here returns before the first event, so the log gets no line from such a run.
    client = http::session_http_client();
  } catch (const std::exception& e) {
    print_line(stderr, fmt::format("建 HTTP 客户端失败：{}", e.what()));
    return 1;
  }
  const std::string system_prompt = build_rules_prompt(config.work_dir);
  sink.event("init", "init", build_init_record(config.model(), config.work_dir, tool_catalogue_names()));

  std::vector<Message> history;
  const InputMessage message{prompt, {}};
  // Runs share the data root and the session key, never their tool journal: each starts with a
  // journal of its own, its sub-agents' made from it, which nothing reads once the run is over.
  const std::string journal_key = fmt::format("{}-{}-{}", kEvalSessionKey, unix_ms(), ::getpid());
  // The locals above have to outlive run_turn, which works on them through this struct. With no
  // background record, sub-agents are waited for in the foreground.
  TurnInputs in{.system_prompt = system_prompt,
                .sink = sink,
                .background = nullptr,
                .queue = nullptr,
                .client = *client,
                .config = config,
                .history = history,
                .message = message,
                .stop = std::make_shared<std::atomic<bool>>(false),
                .rounds_per_segment = kEvalRoundsPerSegment,
                .segment_count = kEvalSegments,
                .mode = ToolMode::main,
                .tool_state = std::make_shared<SessionToolState>(),
                .stream_limits = {},
                .journal_key = journal_key,
                .client_share = client,
                .service = service_base_url()};
  const TurnOutcome outcome = run_turn(in);
  std::error_code ec;
  // The error_code form does not throw, so a journal that is absent or cannot be deleted leaves
  // the outcome unaffected.
  fs::remove(tool_journal_path(journal_key), ec);
  remove_subagent_journals(journal_key);

  Json record = build_result_record(outcome);
  record.erase("compactions");
  // Copied out because the record is moved away in the next call.
  const std::string sub = record["subtype"].get<std::string>();
  sink.event("result", sub, std::move(record));
  if (outcome.end_text) sink.stderr_line(*outcome.end_text);
  sink.exit(0, "eval turn done");
  // The "[exit] " line reads Some(0) either way; only this return value tells a turn with an end
  // text (3) from a clean one (0).
  return outcome.end_text ? 3 : 0;
}

int eval_run_main(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    print_line(stderr, "用法：velmo --eval-run <沙箱目录> <日志路径> <提示词>");
    return 2;
  }
  const std::string& sandbox = args[0];
  const fs::path log_path = args[1];
  std::string prompt = args[2];
  // Lets the prompt be given unquoted: the arguments fix, the, bug become "fix the bug".
  for (size_t i = 3; i < args.size(); ++i) prompt += " " + args[i];

  std::error_code ec;
  // With the error_code form, a path that cannot be examined counts as no directory instead of
  // throwing.
  if (!fs::is_directory(sandbox, ec)) {
    print_line(stderr, fmt::format("沙箱目录不存在：{}", sandbox));
    return 2;
  }
  choose_data_root();
  // Two layers: the outer one fails when reading went wrong, the inner one is empty when there is
  // no configuration. Both end with 1, while bad arguments end with 2.
  auto settings = read_app_config();
  if (!settings) {
    print_line(stderr, fmt::format("读配置失败：{}", settings.error()));
    return 1;
  }
  if (!*settings) {
    print_line(stderr, fmt::format("读不到配置（{}），请先在客户端里完成设置", config_file_path().string()));
    return 1;
  }
  return eval_turn(log_path, eval_session_config(**settings, sandbox), prompt);
}

}  // namespace velmo
