// Serves one file of the workspace through the preview handler and reads its whole body stream,
// as the window does. Prints the bytes read and how much the peak resident size grew (KiB).
// Usage: velmo_preview_drain <path under the workspace>   (VELMO_DATA_DIR names the data root)
#include <cstdio>
#include <string>

#include "../rss.h"
#include "core/data_root.h"
#include "preview/scheme.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: velmo_preview_drain PATH\n", stderr);
    return 2;
  }
  velmo::choose_data_root();
  const long before = velmo::bench::rss_kib();
  velmo::PreviewResponse r = velmo::serve_preview_request("GET", std::string("/") + argv[1], {});
  if (r.status != 200) {
    std::fprintf(stderr, "status %d: %s\n", r.status, r.body.c_str());
    return 1;
  }
  unsigned long long total = r.body.size();
  r.body.clear();
  r.body.shrink_to_fit();
  while (r.rest) {
    auto piece = r.rest->next();
    if (!piece) {
      std::fprintf(stderr, "%s\n", piece.error().c_str());
      return 1;
    }
    if (piece->empty()) break;
    total += piece->size();
  }
  std::printf("bytes %llu rss_growth_kib %ld\n", total, velmo::bench::peak_rss_kib() - before);
  return 0;
}
