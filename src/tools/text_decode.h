#pragma once
// The decoders live in core so that every library can turn file bytes into text.
#include "core/text_decode.h"
