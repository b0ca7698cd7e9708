/*
 * Checks how the text of a setting becomes an inventory mode: an exact word is accepted, and
 * anything else gives an error that quotes it.
 */
#include "internal/tasks/inventory_mode.h"

#include <gtest/gtest.h>

namespace vmledger::tasks {
namespace {

TEST(ParseInventoryMode, KnownValues) {
  // The empty text selects simulation, so recording has to be asked for by name.
  const struct {
    const char* value;
    InventoryMode mode;
  } cases[] = {{"", InventoryMode::kSimulate}, {"simulate", InventoryMode::kSimulate}, {"record", InventoryMode::kRecord}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto mode = ParseInventoryMode(c.value);
    ASSERT_TRUE(mode.ok()) << mode.error().message();
    EXPECT_EQ(*mode, c.mode);
  }
}

TEST(ParseInventoryMode, AnyOtherValueNamesTheVariableTheValueAndTheChoices) {
  // Nothing is trimmed or case-folded: " record" and "RECORD" are refused just like an unrelated
  // word.
  for (const char* value : {"Record", "RECORD", " record", "record ", "simulated", "yes", "1"}) {
    SCOPED_TRACE(value);
    auto mode = ParseInventoryMode(value);
    ASSERT_FALSE(mode.ok());
    EXPECT_EQ(mode.error().message(),
              std::string("INVENTORY_MODE is \"") + value + "\"; allowed values: simulate, record");
  }
}

}  // namespace
}  // namespace vmledger::tasks
