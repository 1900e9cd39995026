// Every agent test process fixes its data root from the private VELMO_DATA_DIR of the test support
// before the first test runs, so nothing lands in the working folder.
#include <gtest/gtest.h>

#include "core/data_root.h"

namespace {

class DataRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { velmo::choose_data_root(); }
};

[[maybe_unused]] ::testing::Environment* const kDataRoot =
    ::testing::AddGlobalTestEnvironment(new DataRootEnvironment);

}  // namespace
