// The costs of one skills synchronisation once the answer is in memory: reading the bundle from its
// JSON text, checking every path, and installing the pack (decode, digest, write, swap). Reported
// per file, so the figure for the largest allowed pack (4,096 files) follows.
#include <fmt/format.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "skills/bundle.h"
#include "skills/skills_install.h"

namespace {

namespace fs = std::filesystem;
using namespace velmo;

// Times the three steps of a skills synchronisation on generated input. The files are spread over
// 64 skill directories, stay unique through their index and carry the digest of their real
// content, so that an install can verify them: file 70 is skill-6/docs/file-70.md, filled with
// 's'. The reading benchmark gets the pack as JSON text, while the install takes the structure
// directly. Packs and text are built before the loops, so only the step itself is timed.
SkillsBundle make_pack(size_t files, size_t bytes) {
  SkillsBundle b{1, {}, ""};
  for (size_t i = 0; i < files; ++i) {
    const std::string content(bytes, static_cast<char>('a' + i % 26));
    b.files.push_back(RemoteFile{fmt::format("skill-{}/docs/file-{}.md", i % 64, i),
                                 base64_encode(content), sha256_hex(content)});
  }
  return b;
}

std::string pack_json(const SkillsBundle& b) {
  Json files = Json::array();
  for (const auto& f : b.files) files.push_back({{"path", f.path}, {"b64", f.b64}, {"sha256", f.sha256}});
  return Json{{"ver", b.ver}, {"files", files}}.dump();
}

void BM_ReadSkillsBundle(benchmark::State& state) {
  const std::string text = pack_json(make_pack(static_cast<size_t>(state.range(0)), 4096));
  for (auto _ : state) {
    auto json = parse_json_strict(text);
    auto bundle = read_skills_bundle(*json, text);
    benchmark::DoNotOptimize(bundle);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadSkillsBundle)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_ValidateBundlePath(benchmark::State& state) {
  // The outer blanks, the leading ./ and the non-ASCII directory give the check more to handle
  // than a plain path would.
  const std::string path = " ./skill-12/docs/参考/file-1234.md ";
  for (auto _ : state) benchmark::DoNotOptimize(validate_bundle_path(path));
}
BENCHMARK(BM_ValidateBundlePath);

void BM_InstallSkillsBundle(benchmark::State& state) {
  const SkillsBundle pack = make_pack(static_cast<size_t>(state.range(0)), 4096);
  const fs::path root = fs::temp_directory_path() / (fmt::format("velmo-skills-bench-{}", ::getpid()));
  fs::create_directories(root / "app-data");
  for (auto _ : state) {
    // The target is not cleared between rounds: the first install finds no pack there, and later
    // ones meet the pack of the round before.
    auto n = install_skills_bundle(pack, root / "skills", root / "app-data" / "skills.json");
    if (!n) state.SkipWithError(n.error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove_all(root);
}
BENCHMARK(BM_InstallSkillsBundle)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
