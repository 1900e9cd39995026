// The end-to-end update test's helper:
//   velmo_update_e2e_tool version FILE              prints the version marked in FILE
//   velmo_update_e2e_tool prepare VELMO DIR         an installation of VELMO stamped 1.52.0 in
//        DIR/apps/Velmo, a signed package of it stamped 1.53.0, the runner copy, and the update's
//        active.json in $LOCALAPPDATA (the paths the runner reads are printed, one per line)
//   velmo_update_e2e_tool rollback DIR              the rollback.json that returns to 1.52.0
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/version_marker.h"
#include "fakes/update_server/test_signer.h"
#include "update/apply_state.h"
#include "update/retention.h"
#include "update/rollback.h"
#include "update/updater.h"

namespace fs = std::filesystem;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "update_e2e_tool: %s\n", why.c_str());
  return 1;
}

// Copies the binary and rewrites the version marker in the copy, leaving the source untouched. A
// failure to create the folder shows up in the copy, since ec is overwritten there and checked
// once at the end.
bool stamped_copy(const fs::path& from, const fs::path& to, const std::string& version) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec && velmo::stamp_version_marker(to, version).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the folders are looked up, so it works without them. An unreadable marker
  // prints "none" and exits with 1.
  if (argc == 3 && std::string(argv[1]) == "version") {
    auto v = velmo::exe_file_version(argv[2]);
    std::printf("%s\n", v ? v->c_str() : "none");
    return v ? 0 : 1;
  }
  auto state_dir = velmo::update_state_dir();
  auto backup_root = velmo::update_backup_root();
  if (!state_dir || !backup_root) return fail("no update-state or backup folder");
  if (argc == 4 && std::string(argv[1]) == "prepare") {
    const fs::path velmo_bin = argv[2], dir = argv[3];
    const fs::path install = dir / "apps" / "Velmo";
    if (!stamped_copy(velmo_bin, install / "velmo", "1.52.0")) return fail("cannot stamp 1.52.0");
    if (!stamped_copy(velmo_bin, dir / "new" / "velmo", "1.53.0")) return fail("cannot stamp 1.53.0");
    // The package gets the name the updater itself gives to 1.53.0, and the signature's comment is
    // built from that same name.
    const fs::path package = dir / "dl" / velmo::package_file_name("1.53.0");
    fs::create_directories(package.parent_path());
    // -C with '.' packs the folder's contents, so velmo sits at the root of the archive and not
    // under new/.
    if (std::system(fmt::format("tar -czf '{}' -C '{}' .", package.string(), (dir / "new").string()).c_str()) != 0)
      return fail("tar failed");
    auto bytes = velmo::read_file(package);
    if (!bytes) return fail(bytes.error());
    velmo::fakes::TestSigner signer;
    // The signature covers the bytes read back from the finished package and goes beside it, under
    // the package's full name plus ".minisig".
    if (!velmo::write_atomic(fs::path(package.string() + ".minisig"),
                             signer.sign(*bytes, velmo::fakes::TestSigner::comment_for(package.filename().string()))))
      return fail("cannot write the signature");
    // The runner is a copy outside the install folder, stamped with the version that is installed
    // at that moment.
    if (!stamped_copy(velmo_bin, dir / "runner" / "velmo-runner", "1.52.0")) return fail("cannot copy the runner");
    // One fixed stamp ties the names of this update together: backup folder 1.53.0__1765000000000,
    // healthy-1765000000000.json and boot-1765000000000.json.
    const std::string stamp = "1765000000000";
    velmo::ApplyState s;
    s.install_dir = install.string();
    s.executable = "velmo";
    s.installer = package.string();
    s.version = "1.53.0";
    s.current_version = "1.52.0";
    // The folder is named after the version being installed, although what it is to keep is the
    // one being replaced, 1.52.0. It isn't created here, only named.
    s.backup_dir = (*backup_root / fmt::format("1.53.0__{}", stamp)).string();
    s.state_dir = state_dir->string();
    s.health_file = (*state_dir / fmt::format("healthy-{}.json", stamp)).string();
    s.progress_file = (*state_dir / fmt::format("boot-{}.json", stamp)).string();
    // Written after the installation, package, signature and runner are in place, so the state
    // never points at files that failed to be made.
    if (!velmo::write_apply_state(*state_dir / "active.json", s)) return fail("cannot write active.json");
    // Three lines in a fixed order for the calling script: state file, install folder, backup
    // folder.
    std::printf("%s\n%s\n%s\n", (*state_dir / "active.json").c_str(), install.c_str(), s.backup_dir.c_str());
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "rollback") {
    const fs::path dir = argv[2];
    const fs::path install = dir / "apps" / "Velmo";
    // Needs the backup that the update to 1.53.0 left behind, so this command comes after prepare
    // and a run of the runner.
    auto targets = velmo::list_rollback_targets(*backup_root, "1.53.0", "velmo");
    if (targets.empty() || targets[0].version != "1.52.0") return fail("no backup of 1.52.0 is listed");
    velmo::ApplyState s;
    s.install_dir = install.string();
    s.executable = "velmo";
    // The versions are the reverse of prepare: 1.52.0 is the goal and 1.53.0 is what is installed.
    // No installer is set, because the files come from the backup folder.
    s.version = "1.52.0";
    s.current_version = "1.53.0";
    s.backup_dir = targets[0].path;
    s.state_dir = state_dir->string();
    if (!velmo::write_apply_state(*state_dir / "rollback.json", s)) return fail("cannot write rollback.json");
    // Taken from the installed binary this time, into a folder of its own, so the first runner
    // copy isn't overwritten.
    if (!stamped_copy(install / "velmo", dir / "runner2" / "velmo-runner", "1.53.0")) return fail("runner copy");
    std::printf("%s\n", (*state_dir / "rollback.json").c_str());
    return 0;
  }
  return fail("usage: version FILE | prepare VELMO DIR | rollback DIR");
}
