// The application as the end-to-end update test installs it: the shipped entry, except that its
// update runner checks packages against the test signer's key (the shipped build has no key).
#include <string>
#include <vector>

#include "app/entry.h"
#include "fakes/update_server/test_signer.h"
#include "update/mode_entries.h"
#include "update/runner_support.h"

int main(int argc, char** argv) {
  velmo::hold_own_executable_lock();
  std::vector<std::string> args;
  if (!velmo::collect_args(argc, argv, args)) return 2;
  velmo::ModeTable modes = velmo::real_mode_table();
  modes.apply_update = [](const std::vector<std::string>& a) {
    return velmo::apply_update(a, velmo::fakes::TestSigner().public_key_b64());
  };
  return velmo::route_main(args, modes);
}
