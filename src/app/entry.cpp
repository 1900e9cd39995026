/*
 * Builds the table that ties each start mode of the executable to its function, wrapping the
 * update entry so that it receives the built-in public key.
 */
#include "app/entry.h"

#include "agent/eval.h"
#include "app/run_app.h"
#include "update/mode_entries.h"
#include "webassets/app_config.h"

namespace velmo {

ModeTable real_mode_table() {
  return ModeTable{
      .apply_update = [](const std::vector<std::string>& args) { return apply_update(args, built_in_update_pubkey()); },
      .eval_run = eval_run_main,
      .rollback = rollback_to_backup,
      .run_app = run_app,
  };
}

}  // namespace velmo
