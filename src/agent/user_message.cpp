#include "agent/user_message.h"

#include <mutex>

#include "core/config.h"
#include "core/fs.h"
#include "core/json.h"
#include "tools/bash_guards.h"

namespace velmo {

namespace {

// Sets "allow_image_edit" in the configuration file. The read-modify-write runs under the
// configuration's process-wide lock, so it never races a settings save.
void allow_image_edit_in(const std::filesystem::path& config_file) {
  std::lock_guard lk(config_file_mutex());
  auto text = read_file(config_file);
  if (!text) return;
  OrderedJson value = OrderedJson::parse(*text, nullptr, false);
  if (value.is_discarded()) return;
  if (value.is_null()) value = OrderedJson::object();
  if (!value.is_object()) return;
  auto it = value.find("allow_image_edit");
  if (it != value.end() && it->is_boolean() && it->get<bool>()) return;
  value["allow_image_edit"] = true;
  (void)write_atomic_mode(config_file, dump_pretty(value), 0600);  // the file holds the protected key
}

}  // namespace

void note_user_message_in(SessionToolState& state, const std::string& text, const std::filesystem::path& config_file) {
  {
    std::lock_guard lk(state.user_message_mu);
    state.current_user_message = text;
  }
  if (mentions_image_edit(text)) {
    state.image_edit_requested.store(true);
    allow_image_edit_in(config_file);
  }
  state.turn_number.fetch_add(1);
}

void note_user_message(SessionToolState& state, const std::string& text) {
  note_user_message_in(state, text, config_file_path());
}

}  // namespace velmo
