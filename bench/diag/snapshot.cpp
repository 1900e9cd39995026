// Gathers the diagnostic snapshot of the data root named by VELMO_DATA_DIR and prints how many
// sessions and errors it holds and how much the peak resident size grew (KiB).
#include <cstdio>
#include <string>

#include "../rss.h"
#include "core/data_root.h"
#include "diag/snapshot.h"

int main() {
  velmo::choose_data_root();
  const long before = velmo::bench::rss_kib();
  const velmo::Json s = velmo::collect_diag_snapshot();
  std::printf("sessions %zu errors %zu rss_growth_kib %ld\n", s["sessions"].size(), s["errors"].size(),
              velmo::bench::peak_rss_kib() - before);
  return 0;
}
