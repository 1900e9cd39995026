#pragma once

namespace velmo {

// The window application. Returns the process exit code.
int run_app();

}  // namespace velmo
