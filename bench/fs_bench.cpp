// Cost of the atomic write into an empty folder and into one of 20,000 other files (the sweep of
// stale temporaries lists a folder again only when someone else changed it since this process's
// last write there), of one such listing of a 20,000-file folder, and of opening a path beneath a
// root by the kernel's resolution and by the descriptor walk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/open_beneath.h"
#include "core/temp_files.h"

namespace fs = std::filesystem;

static fs::path bench_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmo-fs-bench-{}", ::getpid()) / name;
  fs::create_directories(dir);
  return dir;
}

// Args: the number of other files in the folder.
static void BM_WriteAtomicBesideSiblings(benchmark::State& state) {
  const fs::path dir = bench_dir(fmt::format("siblings-{}", state.range(0)));
  for (int64_t i = 0; i < state.range(0); ++i) std::ofstream(dir / fmt::format("f{}.txt", i)) << "x";
  const std::string body(4096, 'a');
  for (auto _ : state) {
    if (!velmo::write_atomic(dir / "state.json", body)) state.SkipWithError("write failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteAtomicBesideSiblings)->Arg(0)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The one sweep of a folder of 20,000 files (none of them temporary).
static void BM_SweepFolder(benchmark::State& state) {
  const fs::path dir = bench_dir("sweep");
  for (int64_t i = 0; i < state.range(0); ++i) std::ofstream(dir / fmt::format("f{}.txt", i)) << "x";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(velmo::sweep_folder(fd));
  ::close(fd);
  fs::remove_all(dir);
}
BENCHMARK(BM_SweepFolder)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Arg 0: the kernel's resolution first; 1: the walk.
static void BM_OpenBeneath(benchmark::State& state) {
  const fs::path root = bench_dir("beneath");
  fs::create_directories(root / "a" / "b" / "c" / "d");
  std::ofstream(root / "a" / "b" / "c" / "d" / "f.txt") << "x";
  auto r = velmo::open_root(root);
  const auto way = state.range(0) == 0 ? velmo::BeneathWay::kKernelFirst : velmo::BeneathWay::kWalk;
  for (auto _ : state) {
    auto fd = velmo::open_beneath(*r, "a/b/c/d/f.txt", O_RDONLY, 0, way);
    if (!fd) state.SkipWithError("open failed");
  }
  fs::remove_all(root);
}
BENCHMARK(BM_OpenBeneath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
