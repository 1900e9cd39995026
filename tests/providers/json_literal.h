#pragma once
// JSON written inline in the provider tests.
#include "core/json.h"

namespace velmo::providers {

inline Json J(const char* s) { return Json::parse(s); }

}  // namespace velmo::providers
