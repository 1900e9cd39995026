#pragma once
#include "core/modes.h"

namespace velmo {

// The mode table of the shipped executable.
ModeTable real_mode_table();

}  // namespace velmo
