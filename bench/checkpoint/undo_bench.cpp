// Undo of one step that changed 5,000 files in one folder (4 KB each), against `cp` of the same
// 5,000 files into the same folder. Each file the undo puts back goes through the atomic write, so
// a sweep of stale temporaries per file would list the 5,000-entry folder 5,000 times.
#include <fmt/format.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "checkpoint/index.h"
#include "checkpoint/undo.h"
#include "core/fs.h"
#include "core/temp_files.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 5000;

struct UndoTree {
  fs::path base = fs::temp_directory_path() / fmt::format("velmo-undo-bench-{}", ::getpid());
  fs::path root = base / "checkpoints";
  fs::path ws = base / "ws";
  fs::path copies = root / "s" / "files" / "1" / "big";
  Checkpoint record;

  UndoTree() {
    fs::create_directories(ws / "big");
    fs::create_directories(copies);
    const std::string body(4096, 'k');
    record = Checkpoint{1, 1, "bash", "bash gen", {}, "wide", ""};
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = fmt::format("big/f{:05}.txt", i);
      std::ofstream(root / "s" / "files" / "1" / rel) << body;
      std::ofstream(ws / rel) << "changed";
      record.files.push_back(FileState{rel, "backed", "changed"});
    }
  }
  ~UndoTree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

void BM_UndoFilesInOneFolder(benchmark::State& state) {
  UndoTree t;
  uint64_t listings = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)write_atomic(t.root / "s" / kCheckpointIndexFile, serialize_checkpoint(t.record) + "\n");
    forget_checkpoint_index_memo(t.root, "s");
    const uint64_t before = temp_sweep_listings();
    state.ResumeTiming();
    auto r = restore_checkpoint(t.root, "s", t.ws, 1);
    if (!r || r->restored != kFiles) state.SkipWithError("undo failed");
    listings = temp_sweep_listings() - before;
  }
  state.counters["listings"] = static_cast<double>(listings);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_UndoFilesInOneFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpFilesInOneFolder(benchmark::State& state) {
  UndoTree t;
  const std::string command = fmt::format("cp -a '{}/.' '{}/big/'", t.copies.string(), t.ws.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CpFilesInOneFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmo
