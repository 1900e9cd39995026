#pragma once
// The window's handler for the preview host: each request is answered on the task pool, so a slow
// disk never stalls the main loop.
#include "platform/desktop/shell.h"

namespace velmo {

struct App;

desktop::SchemeHandler preview_scheme_handler(App& app);

}  // namespace velmo
