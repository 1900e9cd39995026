#include "tools/file_turns.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace velmo {

namespace {

// Folder device and inode and the name in it; a path for files without a folder yet (device and
// inode 0, no folder has those).
using TurnKey = std::tuple<uint64_t, uint64_t, std::string>;

}  // namespace

struct FileTurn::Slot {
  TurnKey key;
  std::recursive_mutex turn;
  size_t users = 0;  // guarded by the table's mutex
};

namespace {

struct TurnTable {
  std::mutex mu;
  std::map<TurnKey, std::shared_ptr<FileTurn::Slot>> slots;  // only slots someone holds or waits for
};

TurnTable& turn_table() {
  static TurnTable* table = new TurnTable();  // never destroyed: tools may run at exit
  return *table;
}

FileTurn take(TurnKey key) {
  std::shared_ptr<FileTurn::Slot> slot;
  {
    TurnTable& t = turn_table();
    std::lock_guard hold(t.mu);
    auto& s = t.slots[key];
    if (!s) {
      s = std::make_shared<FileTurn::Slot>();
      s->key = std::move(key);
    }
    ++s->users;
    slot = s;
  }
  slot->turn.lock();
  return FileTurn(std::move(slot));
}

}  // namespace

FileTurn::FileTurn(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

FileTurn& FileTurn::operator=(FileTurn&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

FileTurn::~FileTurn() { release(); }

void FileTurn::release() {
  if (!slot_) return;
  slot_->turn.unlock();
  TurnTable& t = turn_table();
  std::lock_guard hold(t.mu);
  if (--slot_->users == 0) t.slots.erase(slot_->key);
  slot_.reset();
}

FileTurn take_file_turn(int dir_fd, std::string_view name) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return take(TurnKey{0, 0, std::string(name)});
  return take(TurnKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), std::string(name)});
}

FileTurn take_file_turn(std::string_view path) { return take(TurnKey{0, 0, std::string(path)}); }

}  // namespace velmo
