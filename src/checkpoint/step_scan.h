#pragma once
// The workspace scan of the step checkpoints, shared by the backup before a step and the comparison
// after it: every regular file the scan keeps, in byte order of its rel, rels as the file system
// names them.
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checkpoint/step.h"

namespace velmo::step_scan {

// What a scan read of one folder: the rels of its entries in one buffer, a folder's with "/" after
// it. Sorted by those texts, each listing walked depth first in entry order gives every rel of the
// workspace in byte order ("a.txt" < "a/x" because "." < "/"), with no sort over the whole scan.
struct Listing {
  struct Entry {
    size_t off = 0;
    size_t len = 0;
    FileStamp stamp;
    const Listing* folder = nullptr;  // a folder's own listing; none for a file
  };
  std::string text;
  std::vector<Entry> entries;

  std::string_view rel(const Entry& e) const { return std::string_view(text).substr(e.off, e.len); }
};

// The files of a workspace in rel order. The rels point into the listings the scan keeps.
struct SortedScan {
  std::deque<Listing> listings;
  std::vector<std::pair<std::string_view, FileStamp>> files;
};

// Walks the workspace (links and junctions neither followed nor recorded, skipped folders never
// walked, skipped files left out) into `scan`. Nothing for a folder that cannot be opened.
void scan_sorted(const std::filesystem::path& workspace, SortedScan& scan);

}  // namespace velmo::step_scan
