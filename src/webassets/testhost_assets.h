#pragma once
// The browser test host's asset table: the page built in its "testhost" mode, which adds the code
// that only the browser tests and the pane benchmark drive. Linked by the test host alone; the
// application serves embedded_assets().
#include "webassets/assets.h"

namespace velmo {

const AssetTable& testhost_assets();

}  // namespace velmo
