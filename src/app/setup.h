#pragma once
#include <string>
#include <vector>

namespace velmo {

struct App;

// The set-up hook's folders: completes the data root, creates the standard folders and the history
// buckets; problems are written to stderr. Never fails.
void prepare_app_folders();

// The set-up hook: title, data root, standard folders and history buckets, the data-root line, a
// background sweep of stale temporary files in app-data, checkpoints and logs, then the boot stage
// "rust_ready". Never fails; problems are written to the console.
void setup_app(App& app);

// A later start of the program: un-minimise, show and focus the main window.
void focus_main_window(App& app);

}  // namespace velmo
