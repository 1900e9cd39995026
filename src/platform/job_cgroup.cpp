// The cgroup of a job: where job folders can go, a pool of emptied folders for the next jobs, the
// cap on a job's tasks, and the kill of everything in a job's folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/job_parts.h"

namespace velmo::platform {

namespace fs = std::filesystem;

namespace {


struct CapPlace {
  enum class Kind { None, V1, V2 };
  Kind kind = Kind::None;
  std::string parent;  // where the job folders go
};

std::atomic<unsigned> g_task_limit{kDefaultJobTaskLimit};
std::atomic<unsigned> g_job_serial{0};
std::once_flag g_cap_once;
CapPlace g_cap;

bool write_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int e = errno;
  ::close(fd);
  errno = e;
  return n == static_cast<ssize_t>(text.size());
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Mount points of cgroup file systems from mountinfo: (mount point, super options, is v2).
struct CgroupMount {
  std::string point;
  std::string options;
  bool v2 = false;
};

std::vector<CgroupMount> cgroup_mounts() {
  std::vector<CgroupMount> mounts;
  std::istringstream in(read_small_file("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - type source super-options
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    head >> id >> parent >> dev >> root >> point;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    if (type == "cgroup2") mounts.push_back({point, options, true});
    else if (type == "cgroup") mounts.push_back({point, options, false});
  }
  return mounts;
}

bool has_option(const std::string& options, std::string_view name) {
  std::string_view rest = options;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool writable_folder(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

// v2: our cgroup must offer `pids`; we move into a leaf of it so that the controller can be
// enabled for its children, and the jobs become the leaf's siblings.
std::optional<CapPlace> try_v2(const std::string& mount, const std::string& own) {
  const std::string dir = mount + (own == "/" ? "" : own);
  if (!writable_folder(dir)) return std::nullopt;
  const std::string controllers = read_small_file(dir + "/cgroup.controllers");
  std::istringstream words(controllers);
  std::string word;
  bool pids = false;
  while (words >> word) pids = pids || word == "pids";
  if (!pids) return std::nullopt;
  const std::string subtree = read_small_file(dir + "/cgroup.subtree_control");
  if (subtree.find("pids") == std::string::npos) {
    const std::string leaf = dir + "/velmo-app";
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
    if (!write_file(leaf + "/cgroup.procs", "0")) return std::nullopt;
    if (!write_file(dir + "/cgroup.subtree_control", "+pids")) return std::nullopt;
  }
  return CapPlace{CapPlace::Kind::V2, dir};
}

CapPlace find_cap_place() {
  const auto mounts = cgroup_mounts();
  std::istringstream in(read_small_file("/proc/self/cgroup"));
  std::string line, v2_path, v1_path;
  bool have_v1 = false;
  while (std::getline(in, line)) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_path = path;
    else if (has_option(controllers, "pids")) {
      v1_path = path;
      have_v1 = true;
    }
  }
  if (!v2_path.empty()) {
    for (const auto& m : mounts)
      if (m.v2)
        if (auto place = try_v2(m.point, v2_path)) return *place;
  }
  if (have_v1) {
    for (const auto& m : mounts) {
      if (m.v2 || !has_option(m.options, "pids")) continue;
      const std::string dir = m.point + (v1_path == "/" ? "" : v1_path);
      if (writable_folder(dir)) return CapPlace{CapPlace::Kind::V1, dir};
    }
  }
  return {};
}

// Job folders of a process that died before it could remove them; empty once its keepers ended.
void remove_stale_job_cgroups(const std::string& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("velmo-job-")) continue;
    const std::string rest = name.substr(10);
    const pid_t owner = static_cast<pid_t>(std::strtol(rest.c_str(), nullptr, 10));
    if (owner <= 0 || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    ::rmdir(entry.path().c_str());
  }
}

const CapPlace& cap_place() {
  std::call_once(g_cap_once, [] {
    g_cap = find_cap_place();
    if (g_cap.kind != CapPlace::Kind::None) remove_stale_job_cgroups(g_cap.parent);
    if (g_cap.kind == CapPlace::Kind::None) std::fputs("[sandbox] 进程数上限没设上（没有可写的 cgroup）\n", stderr);
    // There is no Linux form of the clipboard and display-settings limits of a job.
    std::fputs("[sandbox] 桌面交互限制没设上（不影响隔离，仅少一层保护）\n", stderr);
  });
  return g_cap;
}

// A job's cgroup can be removed only a moment after its last task was reaped. Folders that are still
// busy wait in a list and are tried again whenever a job starts or ends, so no caller waits for them;
// what a process leaves at its end, the next one removes (remove_stale_job_cgroups).
std::mutex g_busy_mu;
std::vector<std::string> g_busy_cgroups;

void remove_job_cgroup(const std::string& dir) {
  std::lock_guard lk(g_busy_mu);
  std::erase_if(g_busy_cgroups, [](const std::string& d) { return ::rmdir(d.c_str()) == 0 || errno != EBUSY; });
  if (dir.empty()) return;
  if (::rmdir(dir.c_str()) != 0 && errno == EBUSY) g_busy_cgroups.push_back(dir);
}

// Emptied job cgroups wait here for the next job, so that starting and ending a job needs no mkdir
// and no rmdir. Each remembers the cap written into it; the cap of the moment is written when a job
// takes one.
constexpr size_t kCgroupPoolSize = 16;
std::mutex g_pool_mu;
std::vector<jobs::JobCgroup> g_cgroup_pool;

}  // namespace



unsigned job_task_limit() { return g_task_limit.load(); }
void set_job_task_limit(unsigned limit) { g_task_limit.store(limit); }
bool job_cap_available() { return cap_place().kind != CapPlace::Kind::None; }

namespace jobs {

bool cgroups_available() { return job_cap_available(); }
bool cgroups_have_kill() { return cap_place().kind == CapPlace::Kind::V2; }

std::expected<JobCgroup, std::string> take_job_cgroup() {
  const CapPlace& place = cap_place();
  if (place.kind == CapPlace::Kind::None) return JobCgroup{};
  JobCgroup cg;
  {
    std::lock_guard lk(g_pool_mu);
    if (!g_cgroup_pool.empty()) {
      cg = std::move(g_cgroup_pool.back());
      g_cgroup_pool.pop_back();
    }
  }
  if (cg.dir.empty()) {
    remove_job_cgroup({});  // folders of ended jobs that were still busy
    cg.dir = fmt::format("{}/velmo-job-{}-{}", place.parent, ::getpid(), g_job_serial.fetch_add(1) + 1);
    if (::mkdir(cg.dir.c_str(), 0755) != 0) return std::unexpected(last_os_error_with_context("创建 Job Object"));
  }
  return cg;
}

void return_job_cgroup(JobCgroup cg, bool empty) {
  if (cg.dir.empty()) return;
  if (empty) {
    std::lock_guard lk(g_pool_mu);
    if (g_cgroup_pool.size() < kCgroupPoolSize) {
      g_cgroup_pool.push_back(std::move(cg));
      return;
    }
  }
  remove_job_cgroup(cg.dir);
}


std::expected<void, std::string> cap_job_cgroup(JobCgroup& cgroup) {
  const unsigned limit = g_task_limit.load();
  if (cgroup.dir.empty() || cgroup.limit == std::optional(limit)) return {};
  if (!write_file(cgroup.dir + "/pids.max", fmt::format("{}", limit)))
    return std::unexpected(last_os_error_with_context("设置进程数上限"));
  cgroup.limit = limit;
  return {};
}

namespace {

std::vector<pid_t> listed_processes(const std::string& dir) {
  std::istringstream in(read_small_file(dir + "/cgroup.procs"));
  std::vector<pid_t> pids;
  pid_t pid = 0;
  while (in >> pid)
    if (pid > 0) pids.push_back(pid);
  return pids;
}

}  // namespace

size_t job_cgroup_processes(const std::string& dir) { return dir.empty() ? 0 : listed_processes(dir).size(); }

void kill_job_cgroup(const std::string& dir) {
  if (dir.empty()) return;
  if (cgroups_have_kill() && write_file(dir + "/cgroup.kill", "1")) return;
  for (pid_t pid : listed_processes(dir)) ::kill(pid, SIGKILL);
}

bool sweep_job_cgroup(const std::string& dir, std::chrono::milliseconds patience) {
  if (dir.empty()) return true;
  // No task of the job forks any more: what a kill of the list misses cannot grow back meanwhile.
  write_file(dir + "/pids.max", "0");
  size_t fewest = SIZE_MAX;
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    const size_t left = listed_processes(dir).size();
    if (left == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (left < fewest) {
      fewest = left;
      since = now;
    } else if (now - since > patience) {
      return false;
    }
    kill_job_cgroup(dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void forget_job_cgroups() {
  std::lock_guard pool(g_pool_mu);
  g_cgroup_pool.clear();
  std::lock_guard busy(g_busy_mu);
  g_busy_cgroups.clear();
}

}  // namespace jobs

}  // namespace velmo::platform
