// The checkpoint store as a program of its own, built with its crash points, for the kill tests:
//   velmo-checkpoint-probe step ROOT KEY WS   a wide step whose "tool" changes a.txt, deletes b.txt
//                                             and makes c.txt
//   velmo-checkpoint-probe undo ROOT KEY WS N
// $VELMO_CRASH_AT names the point where the process kills itself.
#include <cstdio>
#include <filesystem>
#include <string>

#include "checkpoint/step.h"
#include "checkpoint/undo.h"
#include "core/fs.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 5) return 2;
  const std::string mode = argv[1];
  const fs::path root = argv[2];
  const std::string key = argv[3];
  const fs::path ws = argv[4];
  if (mode == "step") {
    auto backup = velmo::backup_step_files(root, key, ws, {}, "");
    if (!backup) return 3;
    velmo::mark_wide_step_running(root, key, ws, "bash", "bash make", *backup);
    if (!velmo::write_atomic(ws / "a.txt", "changed by the step")) return 4;
    fs::remove(ws / "b.txt");
    if (!velmo::write_atomic(ws / "c.txt", "made by the step")) return 4;
    return velmo::complete_step_checkpoint(root, key, ws, "bash", "bash make", *backup) ? 0 : 5;
  }
  if (mode == "undo" && argc == 6) {
    auto r = velmo::checkpoint_undo(root, key, ws, std::stoull(argv[5]));
    std::puts(r ? r->c_str() : r.error().c_str());
    return r ? 0 : 6;
  }
  return 2;
}
