#pragma once
// The coding CLI's output pumps give every line the {kind, sub} of `classify_stream_line`. The
// classifier itself lives in history/, whose session-log reader files CLI log lines the same way and
// which cannot reach this library; both use that one definition.
#include "history/stream_line.h"
