// Usage: update_apply_bench [FOLDER] [FILES] [MEGABYTES]      (defaults: a temp folder, 20000, 300)
// Builds an installation of FILES files (MEGABYTES in all, incompressible) and a signed package of
// the next version (both written by this process), then times one whole apply (backup copy and check, package check, unpack,
// sync, swap, start and health mark) against `cp -a`, `sha256sum` of both trees, `tar -xzf` and
// `sync` run one after the other on the same trees.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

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

// The generated trees: FILES files of random bytes spread over 40 x 7 folders, and the program.
constexpr int kTop = 40, kSub = 7;
std::string folder_of(int i) { return fmt::format("d{}/e{}", i % kTop, i % kSub); }
std::string file_of(int i) { return fmt::format("{}/f{}.bin", folder_of(i), i); }

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The installation, written by this one process: folders made once, one open/write/close per file.
bool make_tree(const fs::path& root, int files, uint64_t total, const std::string& program) {
  for (int t = 0; t < kTop; ++t)
    for (int e = 0; e < kSub; ++e) fs::create_directories(root / fmt::format("d{}/e{}", t, e));
  std::string buf(total / static_cast<uint64_t>(files), '\0');
  for (int i = 0; i < files; ++i) {
    randombytes_buf(buf.data(), buf.size());
    const int fd = ::open((root / file_of(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_all(fd, buf.data(), buf.size());
    ::close(fd);
    if (!ok) return false;
  }
  write(root / "velmo", program);
  fs::permissions(root / "velmo", fs::perms::owner_all);
  return true;
}

// The next version's package, a gzip tar of a tree shaped like the installation, written straight
// from memory (no second tree on disk).
bool make_package(const fs::path& target, int files, uint64_t total, const std::string& program) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");  // random bytes do not shrink
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, target.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  archive_entry* entry = archive_entry_new();
  auto add = [&](const std::string& name, mode_t type, int perm, const std::string& bytes) {
    archive_entry_clear(entry);
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, perm);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    if (archive_write_header(a, entry) != ARCHIVE_OK) return false;
    return bytes.empty() || archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
  };
  bool ok = add("velmo", AE_IFREG, 0755, program);
  for (int t = 0; ok && t < kTop; ++t) {
    ok = add(fmt::format("d{}/", t), AE_IFDIR, 0755, "");
    for (int e = 0; ok && e < kSub; ++e) ok = add(fmt::format("d{}/e{}/", t, e), AE_IFDIR, 0755, "");
  }
  std::string buf(total / static_cast<uint64_t>(files), '\0');
  for (int i = 0; ok && i < files; ++i) {
    randombytes_buf(buf.data(), buf.size());
    ok = add(file_of(i), AE_IFREG, 0644, buf);
  }
  archive_entry_free(entry);
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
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
  auto t = Clock::now();
  if (!make_tree(install, files, total, "#!/bin/sh\nexit 0\n" + velmo::version_marker_bytes("1.52.0"))) return 1;
  const fs::path package = base / "dl" / velmo::package_file_name("1.53.0");
  fs::create_directories(package.parent_path());
  if (!make_package(package, files, total, marks + velmo::version_marker_bytes("1.53.0"))) return 1;
  std::fprintf(stderr, "generated in %.1f s\n", seconds_since(t));
  velmo::fakes::TestSigner signer;
  write(package.string() + ".minisig",
        signer.sign(read(package), velmo::fakes::TestSigner::comment_for(velmo::package_file_name("1.53.0"))));
  run("sync");

  // The tools, one after the other, on copies of the same trees.
  const fs::path peer = base / "peer";
  fs::create_directories(peer / "staging");
  t = Clock::now();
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
  std::fflush(stdout);
  fs::remove_all(base);
  return 0;
}
