#include "webassets/testhost_assets.h"

namespace velmo {

namespace ui_generated {
// Defined in the generated source file of the test-host build of the page.
std::span<const AssetEntry> testhost_asset_entries();
}  // namespace ui_generated

const AssetTable& testhost_assets() {
  static const AssetTable table(ui_generated::testhost_asset_entries());
  return table;
}

}  // namespace velmo
