// The protocol library is mostly headers; this unit keeps it a real library target.
#include "protocol/event_sink.h"
#include "protocol/session_event.h"
#include "protocol/tool_definition.h"
