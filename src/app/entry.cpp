#include "app/entry.h"

#include "agent/eval.h"
#include "app/run_app.h"
#include "update/mode_entries.h"

namespace velmo {

ModeTable real_mode_table() {
  return ModeTable{
      .apply_update = apply_update,
      .eval_run = eval_run_main,
      .rollback = rollback_to_backup,
      .run_app = run_app,
  };
}

}  // namespace velmo
