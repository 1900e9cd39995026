// The runners as a program of their own, built with their crash points, for the kill table:
//   velmo-update-probe --apply-update --state FILE    (key: $VELMO_TEST_UPDATE_KEY)
//   velmo-update-probe --rollback --state FILE
// $VELMO_CRASH_AT names the point where the process kills itself.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "update/applier.h"
#include "update/mode_entries.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (mode == "--rollback") return velmo::rollback_to_backup_with(rest, 5s);
  if (mode != "--apply-update") return 2;
  velmo::ApplierOptions options;
  const char* key = std::getenv("VELMO_TEST_UPDATE_KEY");
  options.pubkey = key ? key : "";
  options.release_timeout = 5s;
  options.health_timeout = 20s;
  options.health_poll = 20ms;
  options.claim_poll = 5ms;
  return velmo::apply_update_with(rest, options);
}
