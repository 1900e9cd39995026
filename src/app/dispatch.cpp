/*
 * Turns a call from the page into an Invocation, finds its row by binary search, and runs the
 * handler on the calling thread or on one of the task pool's two lanes. The Invocation is moved
 * along the whole way, so the responder has one owner at a time, and run_command is the step here
 * that answers it.
 */
#include "app/dispatch.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "app/app.h"
#include "core/json.h"
#include "app/events.h"

namespace velmo {

Answer::Answer(const Json& v) : text(to_json_text(v)) {}
Answer::Answer(const OrderedJson& v) : text(to_json_text(v)) {}

Invocation invocation_from_call(desktop::CommandCall call, App& app) {
  Invocation inv;
  inv.command = std::move(call.command);
  inv.payload.bytes = call.bytes;
  if (call.bytes) {
    inv.payload.raw = std::move(call.payload);
  } else {
    inv.payload.json = parse_outside_json(call.payload);
    // Text that fails to parse becomes JSON null, so a bad payload does not stop the command from
    // being looked up.
    if (inv.payload.json.is_discarded()) inv.payload.json = nullptr;
  }
  inv.responder = std::move(call.responder);
  inv.app = &app;
  return inv;
}

const CommandRow* find_command(std::span<const CommandRow> rows, std::string_view name) {
  // Needs rows in ascending name order. With rows "a" and "c", a search for "b" lands on "c",
  // which the name comparison below rejects.
  auto it = std::lower_bound(rows.begin(), rows.end(), name,
                             [](const CommandRow& r, std::string_view n) { return r.name < n; });
  if (it == rows.end() || it->name != name) return nullptr;
  return &*it;
}

namespace {

// Extract, run, answer. Nothing thrown inside a handler leaves here.
void run_command(const CommandRow& row, Invocation& inv) {
  // Starts as a failure because Answer has no default constructor; the handler or a catch block
  // below replaces it.
  CommandResult result = std::unexpected(std::string());
  try {
    // Built inside the try, so an exception while reading arguments also becomes the call's
    // failure text.
    const Args args(inv.command, inv.payload);
    result = row.handler(args, *inv.app);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("unknown failure"));
  }
  if (result) {
    std::shared_ptr<void> keep = std::move(result->keep);
    inv.responder.ok(std::move(result->text));
    // What the answer keeps (a read's share of its memory budget) goes once the answer is out: in
    // the window, after the main loop has sent it, as the same queue carries both.
    if (keep && inv.app->shell) inv.app->shell->post([keep = std::move(keep)] {});
  } else {
    inv.responder.fail(std::move(result.error()));
  }
}

}  // namespace

bool dispatch_with(std::span<const CommandRow> rows, Invocation inv) {
  const CommandRow* row = find_command(rows, inv.command);
  if (!row) return false;
  if (row->runs == Runs::now) {
    run_command(*row, inv);
    return true;
  }
  TaskPool& pool = inv.app->tasks;
  // Captures the row's address, not a copy, so the table behind rows must outlive the queued task.
  auto work = [row, inv = std::move(inv)]() mutable { run_command(*row, inv); };
  if (row->runs == Runs::heavy) {
    pool.post_heavy(std::move(work));
  } else {
    pool.post(std::move(work));
  }
  return true;
}

bool dispatch_invoke(Invocation inv) { return dispatch_with(command_table(), std::move(inv)); }

}  // namespace velmo
