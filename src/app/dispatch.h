#pragma once
// The command dispatcher: one fixed table, sorted by name, of {name, runs now or as a task,
// handler}. A "now" command runs to completion on the thread that delivers it (the window's main
// loop); a "task" command is moved whole onto the task pool and answers when it finishes; a heavy
// read waits for its turn on the pool's lane of heavy reads.
//
// Adding a command: write its body (takes its arguments as values, and the App first when it needs
// it) in its subsystem's place, declare it, and add one row to command_table.cpp in name order that
// declares the arguments (app/command_rows.h binds them to the body). A compile-time check rejects
// an unsorted table.
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/args.h"
#include "app/invocation.h"
#include "protocol/message.h"

namespace velmo {

struct App;

// A success value its command has already written as JSON text: an answer that grows with the
// user's data is written straight out instead of being built as a tree first.
struct JsonText {
  std::string text;
  // Held until the answer has been handed on (a read's share of its memory budget).
  std::shared_ptr<void> keep = {};
};

// The JSON text of a command's success value. Records with a declared key order answer an
// OrderedJson; free-form values a Json (keys in ascending byte order).
struct Answer {
  Answer(const Json& v);         // NOLINT(google-explicit-constructor)
  Answer(const OrderedJson& v);  // NOLINT(google-explicit-constructor)
  Answer(JsonText v) : text(std::move(v.text)), keep(std::move(v.keep)) {}  // NOLINT(google-explicit-constructor)
  std::string text;
  std::shared_ptr<void> keep;  // let go after the answer is handed on
};

// A command's result: its answer, or its failure text (sent to the page unchanged).
using CommandResult = std::expected<Answer, std::string>;
using CommandHandler = CommandResult (*)(const Args& args, App& app);

// `heavy`: a task that reads something growing with the user's data; it runs on the pool's lane of
// heavy reads (app/task_pool.h).
enum class Runs { now, task, heavy };

struct CommandRow {
  std::string_view name;
  Runs runs;
  CommandHandler handler;
  // The arguments the handler reads, in the order it reads them (the first failure is the answer).
  std::span<const ArgSpec> args = {};
};

// The shipped table.
std::span<const CommandRow> command_table();

// Whether the names are strictly ascending (byte order).
constexpr bool rows_sorted(std::span<const CommandRow> rows) {
  for (size_t i = 1; i < rows.size(); ++i)
    if (!(rows[i - 1].name < rows[i].name)) return false;
  return true;
}

// Exact, byte-for-byte lookup; allocates nothing. Null when the name is not in the table.
const CommandRow* find_command(std::span<const CommandRow> rows, std::string_view name);

// Routes one call. False: the name is not in the table and the invocation was released without an
// answer (the shell then answers "Command {} not found"). True: answered already (now) or owned by
// a started task that will answer.
bool dispatch_invoke(Invocation inv);
bool dispatch_with(std::span<const CommandRow> rows, Invocation inv);

}  // namespace velmo
