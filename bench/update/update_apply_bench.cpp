// Usage: update_apply_bench [FOLDER] [FILES] [MEGABYTES]
// Builds an installation of FILES files (MEGABYTES in all, incompressible) and a signed package of
// the next version, then times one whole apply (backup copy and check, package check, unpack,
// sync, swap, start and health mark) against `cp -a`, `sha256sum` of both trees, `tar -xzf` and
// `sync` run one after the other on the same trees.
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/version_marker.h"
#include "fakes/update_server/test_signer.h"
#include "update/applier.h"
#include "update/apply_state.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void make_tree(const fs::path& root, int files, uint64_t total, const std::string& program) {
  const uint64_t each = total / static_cast<uint64_t>(files);
  std::string buf(each, '\0');
  for (int i = 0; i < files; ++i) {
    randombytes_buf(buf.data(), buf.size());
    write(root / fmt::format("d{}/e{}/f{}.bin", i % 40, i % 7, i), buf);
  }
  write(root / "velmo", program);
  fs::permissions(root / "velmo", fs::perms::owner_all);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("velmo-update-bench-{}", getpid());
  const int files = argc > 2 ? std::atoi(argv[2]) : 20000;
  const uint64_t total = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 300) << 20;
  fs::remove_all(base);
  const fs::path install = base / "apps" / "Velmo";
  const fs::path state_dir = base / "state";
  const fs::path health = state_dir / "healthy-1.json";
  const std::string marks = "#!/bin/sh\necho '{}' > " + health.string() + "\nexit 0\n";

  std::fprintf(stderr, "generating %d files, %llu MiB ...\n", files, static_cast<unsigned long long>(total >> 20));
  make_tree(install, files, total, "#!/bin/sh\nexit 0\n" + velmo::version_marker_bytes("1.52.0"));
  make_tree(base / "new", files, total, marks + velmo::version_marker_bytes("1.53.0"));
  const fs::path package = base / "dl" / velmo::package_file_name("1.53.0");
  fs::create_directories(package.parent_path());
  if (run(fmt::format("tar -czf '{}' -C '{}' .", package.string(), (base / "new").string())) != 0) return 1;
  velmo::fakes::TestSigner signer;
  write(package.string() + ".minisig",
        signer.sign(read(package), velmo::fakes::TestSigner::comment_for(velmo::package_file_name("1.53.0"))));
  run("sync");

  // The tools, one after the other, on copies of the same trees.
  const fs::path peer = base / "peer";
  fs::create_directories(peer / "staging");
  auto t = Clock::now();
  const int peer_rc = run(fmt::format(
      "cp -a '{0}' '{1}/backup' && (cd '{0}' && find . -type f -print0 | xargs -0 sha256sum > /dev/null) && "
      "(cd '{1}/backup' && find . -type f -print0 | xargs -0 sha256sum > /dev/null) && "
      "tar -xzf '{2}' -C '{1}/staging' && sync",
      install.string(), peer.string(), package.string()));
  const double peer_s = seconds_since(t);
  if (peer_rc != 0) return 1;

  velmo::ApplyState state;
  state.install_dir = install.string();
  state.executable = "velmo";
  state.installer = package.string();
  state.version = "1.53.0";
  state.current_version = "1.52.0";
  state.backup_dir = (base / "VelmoUpdateBackup" / "1.53.0__1").string();
  state.state_dir = state_dir.string();
  state.health_file = health.string();
  const fs::path state_path = state_dir / "active.json";
  if (!velmo::write_apply_state(state_path, state)) return 1;
  velmo::ApplierOptions options;
  options.pubkey = signer.public_key_b64();
  options.health_poll = std::chrono::milliseconds(20);
  run("sync");
  t = Clock::now();
  const int rc = velmo::apply_update_with({"--state", state_path.string()}, options);
  const double ours_s = seconds_since(t);
  if (rc != 0) {
    std::fprintf(stderr, "apply failed (%d):\n%s\n", rc, read(state_dir / "update.log").c_str());
    return 1;
  }
  std::printf("apply %.2f s, tools in sequence %.2f s, ratio %.2fx\n", ours_s, peer_s, ours_s / peer_s);
  fs::remove_all(base);
  return 0;
}
