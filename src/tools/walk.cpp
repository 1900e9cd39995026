#include "tools/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/path_guard.h"
#include "core/text.h"
#include "tools/file_foundations.h"

// How the walk keeps its order with many threads. Every folder is one node; the thread that lists it
// puts the names into one buffer, sorts them so that a folder's name counts as if it ended in "/"
// (which makes a depth-first pass over the sorted folders the byte order of the whole relative paths),
// and offers the sub-folders and the batches of files as tasks. Each thread takes its own newest task
// first and steals the oldest of another's; the calling thread goes through the tree in order, runs
// any task it needs that nobody has started, and waits for the ones that are running.

namespace velmo {

namespace fs = std::filesystem;

unsigned walk_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {

// The shown name of a path: relative to the working folder when under it, else the whole path.
std::string rel_of(const fs::path& full, const fs::path& work) {
  if (path_within(full, work)) {
    std::string rel;
    auto p = full.begin();
    for (auto w = work.begin(); w != work.end(); ++w) {
      if (w->empty()) continue;
      ++p;
    }
    for (; p != full.end(); ++p) {
      if (p->empty()) continue;
      if (!rel.empty()) rel += '/';
      rel += p->native();
    }
    if (!rel.empty()) return decode_utf8_lossy(rel);
  }
  return decode_utf8_lossy(full.native());
}

int default_open_dir(int base_fd, const char* rel) {
  return ::openat(base_fd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

enum : uint8_t { kFile, kDir, kGroup };

struct Item {
  uint32_t off;   // name's offset in the folder's buffer; kGroup: index into Node::groups
  uint32_t len;
  uint32_t slot;  // kFile: index among the folder's files; kDir: index into Node::kids
  uint8_t kind;
  uint8_t type;   // d_type
};

// Lists one folder (`dir` relative to the base, "" for the base): names into `names`, one item per
// file or folder to walk. False when the folder cannot be opened.
bool list_folder(int base_fd, const std::string& dir, WalkDirOpener open_dir, std::string& names,
                 std::vector<Item>& items) {
  const int fd = open_dir(base_fd, dir.empty() ? "." : dir.c_str());
  if (fd < 0) return false;
  alignas(dirent64) static thread_local char buf[1 << 15];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;  // an error part-way keeps what was listed, as a failing readdir would
    for (ssize_t pos = 0; pos < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + pos);
      pos += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
      if (type == DT_LNK) continue;
      const size_t len = std::strlen(name);
      if (type == DT_DIR && is_skip_dir(std::string_view(name, len))) continue;
      items.push_back({static_cast<uint32_t>(names.size()), static_cast<uint32_t>(len), 0,
                       type == DT_DIR ? kDir : kFile, type});
      names.append(name, len + 1);
    }
  }
  ::close(fd);
  return true;
}

// Order of two names of one folder in the walk: bytewise, a folder's name followed by "/".
bool name_before(std::string_view a, bool a_dir, std::string_view b, bool b_dir) {
  const size_t n = std::min(a.size(), b.size());
  if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0;
  const int ka = a.size() > n ? static_cast<unsigned char>(a[n]) : a_dir ? '/' : -1;
  const int kb = b.size() > n ? static_cast<unsigned char>(b[n]) : b_dir ? '/' : -1;
  return ka < kb;
}

// A file gathered by the walks that sort everything at once.
struct Found {
  std::string rel, full;
  unsigned char type;
};

// Calls `on_file(path relative to the base, d_type)` for every file below the folders of `stack`
// (relative to the base, each with a trailing "/"), until `stop` is set.
template <class OnFile>
void each_file_below(int base_fd, std::vector<std::string> stack, WalkDirOpener open_dir,
                     const std::atomic<bool>& stop, OnFile&& on_file) {
  std::string names;
  std::vector<Item> items;
  while (!stack.empty() && !stop.load(std::memory_order_relaxed)) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    names.clear();
    items.clear();
    if (!list_folder(base_fd, dir, open_dir, names, items)) continue;
    for (const auto& it : items) {
      std::string from_base = dir;
      from_base.append(names.data() + it.off, it.len);
      if (it.kind == kDir) stack.push_back(std::move(from_base) + "/");
      else on_file(std::move(from_base), it.type);
    }
  }
}

struct GivenFile final : WalkTaken {
  explicit GivenFile(const WalkFile& f) : f(f) {}
  WalkFile file() const override { return f; }
  WalkFile f;
};

// Sorts gathered files into walk order and hands them over; false when the visitor ended the walk.
bool take_sorted(std::vector<Found>& found, int base_fd, size_t base_prefix_len, WalkVisitor& visitor) {
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.rel != b.rel ? a.rel < b.rel : a.full < b.full; });
  for (const auto& f : found) {
    const WalkFile wf{f.rel, f.full.c_str(), f.type, base_fd, f.full.c_str() + base_prefix_len};
    WalkResult r;
    visitor.inspect(wf, r, 0);
    if (!visitor.take(GivenFile(wf), r)) return false;
  }
  return true;
}

struct Node {
  std::string dir;     // relative to the base, with a trailing "/"; "" for the base
  bool lossy = false;  // a name on the way here or in this folder is not UTF-8
  std::string names;
  std::vector<Item> items;        // walk order
  std::vector<uint32_t> file_at;  // file slot -> item index
  std::unique_ptr<WalkResult[]> results;
  std::unique_ptr<std::atomic<uint32_t>[]> chunks;  // per batch of files: 0 waiting, 1 running, 2 done
  std::vector<std::unique_ptr<Node>> kids;
  std::vector<std::vector<std::string>> groups;  // sub-folders whose shown names coincide
  std::atomic<uint32_t> state{0};                // 0 waiting, 1 being listed, 2 listed
  std::string_view name(const Item& it) const { return {names.data() + it.off, it.len}; }
};

struct Task {
  Node* node;
  int64_t chunk;  // -1: list the folder
};

struct alignas(64) TaskQueue {
  std::mutex m;
  std::deque<Task> q;
};

struct Scratch {
  std::string full, rel, decoded;
};

class Walker {
 public:
  Walker(const WalkOptions& o, WalkVisitor& v, int base_fd, std::string base_prefix, std::string rel_prefix,
         bool rel_lossy, unsigned threads)
      : visitor_(v),
        open_dir_(o.open_dir != nullptr ? o.open_dir : default_open_dir),
        per_task_(o.files_per_task),
        base_fd_(base_fd),
        base_prefix_(std::move(base_prefix)),
        rel_prefix_(std::move(rel_prefix)),
        threads_(threads),
        queues_(threads),
        scratch_(threads) {
    root_.lossy = rel_lossy;
  }

  void run() {
    std::vector<std::jthread> workers;
    if (threads_ > 1) {
      workers.reserve(threads_ - 1);
      for (unsigned w = 1; w < threads_; ++w) workers.emplace_back([this, w] { work_loop(w); });
    }
    take_all();
    done_.store(true);
    wake();
  }

 private:
  // ---- the calling thread: everything in order
  void take_all() {
    struct Frame {
      Node* node;
      size_t next;
    };
    ensure_listed(&root_);
    std::vector<Frame> stack{{&root_, 0}};
    while (!stack.empty()) {
      Node* n = stack.back().node;
      if (stack.back().next == n->items.size()) {
        n->results.reset();
        stack.pop_back();
        continue;
      }
      const Item it = n->items[stack.back().next++];
      if (it.kind == kDir) {
        Node* kid = n->kids[it.slot].get();
        ensure_listed(kid);
        stack.push_back({kid, 0});
        continue;
      }
      if (it.kind == kGroup) {
        if (!take_group(*n, n->groups[it.off])) return;
        continue;
      }
      if (per_task_ > 0) ensure_inspected(*n, it.slot);
      if (!visitor_.take(NodeFile(*this, *n, it), n->results[it.slot])) return;
      n->results[it.slot].text = std::string();
    }
  }

  void ensure_listed(Node* n) {
    uint32_t s = 0;
    if (n->state.compare_exchange_strong(s, 1)) return list(n, 0);
    while ((s = n->state.load()) != 2) n->state.wait(s);
  }

  void ensure_inspected(Node& n, uint32_t slot) {
    auto& st = n.chunks[slot / per_task_];
    uint32_t s = 0;
    if (st.compare_exchange_strong(s, 1)) return inspect_chunk(n, slot / per_task_, 0);
    while ((s = st.load()) != 2) st.wait(s);
  }

  // Folders whose names differ only in bytes that are not UTF-8 show the same name; their files
  // interleave in the order, so they are gathered, sorted and taken here.
  bool take_group(const Node& n, const std::vector<std::string>& dirs) {
    std::vector<std::string> stack;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) stack.push_back(n.dir + *it + "/");
    std::vector<Found> found;
    each_file_below(base_fd_, std::move(stack), open_dir_, done_, [&](std::string from_base, unsigned char type) {
      found.push_back({decode_utf8_lossy(rel_prefix_ + from_base), base_prefix_ + from_base, type});
    });
    return take_sorted(found, base_fd_, base_prefix_.size(), visitor_);
  }

  // A file of a listed folder, named on demand in the calling thread's scratch.
  struct NodeFile final : WalkTaken {
    NodeFile(Walker& w, const Node& n, const Item& it) : w(w), n(n), it(it) {}
    WalkFile file() const override { return w.file_of(n, it, 0); }
    Walker& w;
    const Node& n;
    const Item& it;
  };

  // ---- any thread
  WalkFile file_of(const Node& n, const Item& it, unsigned worker) {
    Scratch& s = scratch_[worker];
    const std::string_view name = n.name(it);
    s.full.assign(base_prefix_).append(n.dir).append(name);
    s.rel.assign(rel_prefix_).append(n.dir).append(name);
    std::string_view rel = s.rel;
    if (n.lossy) {
      s.decoded = decode_utf8_lossy(s.rel);
      rel = s.decoded;
    }
    return {rel, s.full.c_str(), it.type, base_fd_, s.full.c_str() + base_prefix_.size()};
  }

  void list(Node* n, unsigned worker) {
    std::vector<Item> raw;
    list_folder(base_fd_, n->dir, open_dir_, n->names, raw);
    order(*n, raw);
    for (auto& it : n->items) {
      if (it.kind == kFile) {
        it.slot = static_cast<uint32_t>(n->file_at.size());
        n->file_at.push_back(static_cast<uint32_t>(&it - n->items.data()));
      } else if (it.kind == kDir) {
        it.slot = static_cast<uint32_t>(n->kids.size());
        auto kid = std::make_unique<Node>();
        kid->dir.reserve(n->dir.size() + it.len + 1);
        kid->dir.append(n->dir).append(n->name(it)).push_back('/');
        kid->lossy = n->lossy;
        n->kids.push_back(std::move(kid));
      }
    }
    const size_t files = n->file_at.size();
    n->results = std::make_unique<WalkResult[]>(files);
    if (per_task_ == 0) {
      for (size_t i = 0; i < files && !done_.load(std::memory_order_relaxed); ++i)
        visitor_.inspect(file_of(*n, n->items[n->file_at[i]], worker), n->results[i], worker);
    } else if (files > 0) {
      n->chunks = std::make_unique<std::atomic<uint32_t>[]>((files + per_task_ - 1) / per_task_);
    }
    if (threads_ > 1) offer(*n, worker);
    n->state.store(2);
    n->state.notify_all();
  }

  // Sorts the listed names into walk order. Names that are not UTF-8 are shown decoded, and the
  // order is that of the shown names, so such a folder sorts by them and groups the sub-folders that
  // coincide.
  void order(Node& n, std::vector<Item>& raw) {
    bool all_utf8 = true;
    for (const auto& it : raw) {
      if (!is_valid_utf8(n.name(it))) {
        all_utf8 = false;
        break;
      }
    }
    if (all_utf8) {
      std::sort(raw.begin(), raw.end(), [&](const Item& a, const Item& b) {
        return name_before(n.name(a), a.kind == kDir, n.name(b), b.kind == kDir);
      });
      n.items = std::move(raw);
      return;
    }
    n.lossy = true;
    std::vector<std::string> shown(raw.size());
    std::vector<size_t> idx(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      shown[i] = decode_utf8_lossy(n.name(raw[i]));
      idx[i] = i;
    }
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      const bool ad = raw[a].kind == kDir, bd = raw[b].kind == kDir;
      if (name_before(shown[a], ad, shown[b], bd)) return true;
      if (name_before(shown[b], bd, shown[a], ad)) return false;
      return n.name(raw[a]) < n.name(raw[b]);
    });
    for (size_t i = 0; i < idx.size();) {
      const Item& it = raw[idx[i]];
      size_t j = i + 1;
      if (it.kind == kDir)
        while (j < idx.size() && raw[idx[j]].kind == kDir && shown[idx[j]] == shown[idx[i]]) ++j;
      if (j - i == 1) {
        n.items.push_back(it);
      } else {
        std::vector<std::string> dirs;
        for (size_t k = i; k < j; ++k) dirs.emplace_back(n.name(raw[idx[k]]));
        n.items.push_back({static_cast<uint32_t>(n.groups.size()), 0, 0, kGroup, DT_DIR});
        n.groups.push_back(std::move(dirs));
      }
      i = j;
    }
  }

  void inspect_chunk(Node& n, size_t chunk, unsigned worker) {
    const size_t end = std::min(n.file_at.size(), (chunk + 1) * per_task_);
    for (size_t i = chunk * per_task_; i < end && !done_.load(std::memory_order_relaxed); ++i)
      visitor_.inspect(file_of(n, n.items[n.file_at[i]], worker), n.results[i], worker);
    n.chunks[chunk].store(2);
    n.chunks[chunk].notify_all();
  }

  // ---- the other threads
  // Offers a listed folder's work, the earliest in walk order on top of the lister's own queue.
  void offer(Node& n, unsigned worker) {
    TaskQueue& tq = queues_[worker];
    {
      std::lock_guard lock(tq.m);
      for (size_t i = n.items.size(); i-- > 0;) {
        const Item& it = n.items[i];
        if (it.kind == kDir) tq.q.push_back({n.kids[it.slot].get(), -1});
        else if (it.kind == kFile && per_task_ > 0 && it.slot % per_task_ == 0)
          tq.q.push_back({&n, static_cast<int64_t>(it.slot / per_task_)});
      }
    }
    wake();
  }

  void wake() {
    epoch_.fetch_add(1);
    if (sleepers_.load() > 0) epoch_.notify_all();
  }

  bool next_task(unsigned worker, Task& t) {
    {
      TaskQueue& own = queues_[worker];
      std::lock_guard lock(own.m);
      if (!own.q.empty()) {
        t = own.q.back();
        own.q.pop_back();
        return true;
      }
    }
    for (unsigned k = 1; k < threads_; ++k) {
      TaskQueue& other = queues_[(worker + k) % threads_];
      std::lock_guard lock(other.m);
      if (!other.q.empty()) {
        t = other.q.front();
        other.q.pop_front();
        return true;
      }
    }
    return false;
  }

  void work_loop(unsigned worker) {
    while (!done_.load()) {
      const uint32_t seen = epoch_.load();
      Task t{};
      if (next_task(worker, t)) {
        uint32_t s = 0;
        if (t.chunk < 0) {
          if (t.node->state.compare_exchange_strong(s, 1)) list(t.node, worker);
        } else if (t.node->chunks[t.chunk].compare_exchange_strong(s, 1)) {
          inspect_chunk(*t.node, static_cast<size_t>(t.chunk), worker);
        }
        continue;
      }
      sleepers_.fetch_add(1);
      if (!done_.load()) epoch_.wait(seen);
      sleepers_.fetch_sub(1);
    }
  }

  WalkVisitor& visitor_;
  WalkDirOpener open_dir_;
  size_t per_task_;
  int base_fd_;
  std::string base_prefix_;  // joined before a path relative to the base to give the full path
  std::string rel_prefix_;   // joined before it to give the shown name
  unsigned threads_;
  Node root_;
  std::vector<TaskQueue> queues_;
  std::vector<Scratch> scratch_;
  std::atomic<bool> done_{false};
  std::atomic<uint32_t> epoch_{0};
  std::atomic<uint32_t> sleepers_{0};
};

// The serial walk of a base above the working folder: some files show relative names and others
// full paths, so everything is gathered and sorted at once.
void walk_sorted(const fs::path& work, WalkDirOpener open_dir, int base_fd, const std::string& base_prefix,
                 WalkVisitor& visitor) {
  std::vector<Found> found;
  const std::atomic<bool> never{false};
  each_file_below(base_fd, {""}, open_dir, never, [&](std::string from_base, unsigned char type) {
    std::string full = base_prefix + from_base;
    found.push_back({rel_of(fs::path(full), work), std::move(full), type});
  });
  take_sorted(found, base_fd, base_prefix.size(), visitor);
}

}  // namespace

void walk_files(const fs::path& workdir, const fs::path& base, const WalkOptions& options, WalkVisitor& visitor) {
  const fs::path work = collapse_path(workdir);
  struct stat st {};
  if (::lstat(base.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    const std::string rel = rel_of(base, work);
    const WalkFile f{rel, base.c_str(), static_cast<unsigned char>(IFTODT(st.st_mode)), AT_FDCWD, base.c_str()};
    WalkResult r;
    visitor.inspect(f, r, 0);
    visitor.take(GivenFile(f), r);
    return;
  }
  const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return;
  std::string base_prefix = base.native();
  if (base_prefix.empty() || base_prefix.back() != '/') base_prefix += '/';
  const WalkDirOpener open_dir = options.open_dir != nullptr ? options.open_dir : default_open_dir;

  std::string rel_prefix;
  if (path_within(base, work)) {
    // Below the working folder: the shown name is the base's own relative part, then the rest.
    auto p = base.begin();
    for (auto w = work.begin(); w != work.end(); ++w)
      if (!w->empty()) ++p;
    for (; p != base.end(); ++p) {
      if (p->empty()) continue;
      rel_prefix += p->native();
      rel_prefix += '/';
    }
  } else if (!path_within(work, base)) {
    rel_prefix = base_prefix;  // outside it: the full path
  } else {
    walk_sorted(work, open_dir, base_fd, base_prefix, visitor);
    ::close(base_fd);
    return;
  }
  const unsigned threads = options.threads == 0 ? walk_cores() : options.threads;
  {
    Walker walker(options, visitor, base_fd, std::move(base_prefix), rel_prefix, !is_valid_utf8(rel_prefix),
                  std::max(1u, threads));
    walker.run();
  }
  ::close(base_fd);
}

std::vector<WalkEntry> walk_workspace(const fs::path& workdir, const fs::path& base) {
  struct Collect final : WalkVisitor {
    std::vector<WalkEntry> out;
    void inspect(const WalkFile&, WalkResult&, unsigned) override {}
    bool take(const WalkTaken& taken, WalkResult&) override {
      const WalkFile f = taken.file();
      out.push_back({std::string(f.rel), f.full});
      return true;
    }
  } collect;
  walk_files(workdir, base, {}, collect);
  return std::move(collect.out);
}

}  // namespace velmo
