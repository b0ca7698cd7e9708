/*
 * Covers the two steps that turn vCenter's figures into an inventory record. ProvisionedDiskGiB
 * reduces a device list to whole GiB, and InventoryRecord pairs each figure with a flag telling
 * whether it counts as known.
 */
#include "internal/tasks/inventory.h"

#include <gtest/gtest.h>

#include <vector>

namespace vmledger::tasks {
namespace {

using platform::vim25::VirtualDevice;

constexpr std::int64_t kGiB = 1073741824;

// Rounding down happens per disk: two disks of 1.5 GiB give 1 + 1 = 2, not 3. Only devices whose
// type is exactly "VirtualDisk" add to the sum, so 3 GiB of disk beside an 8 GiB CD-ROM stays 3.
TEST(ProvisionedDiskGiB, TruncatesEachDiskBeforeTheSum) {
  const struct {
    const char* name;
    std::vector<VirtualDevice> devices;
    double want;
  } cases[] = {
      {"no devices", {}, 0},
      {"one byte short of a GiB", {{"VirtualDisk", kGiB - 1}}, 0},
      {"exactly one GiB", {{"VirtualDisk", kGiB}}, 1},
      {"two disks of 1.5 GiB", {{"VirtualDisk", kGiB + kGiB / 2}, {"VirtualDisk", kGiB + kGiB / 2}}, 2},
      {"a disk without capacity", {{"VirtualDisk", 0}}, 0},
      {"other devices pass over", {{"VirtualCdrom", 8 * kGiB}, {"VirtualDisk", 3 * kGiB}, {"VirtualE1000", kGiB}}, 3},
      {"type names match exactly", {{"VirtualDiskX", 4 * kGiB}, {"virtualdisk", 4 * kGiB}}, 0},
      {"a terabyte disk", {{"VirtualDisk", 1024 * kGiB + kGiB - 1}}, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProvisionedDiskGiB(c.devices), c.want);
  }
}

TEST(InventoryRecord, FiguresAboveZeroAreValidAndOthersKeptButAbsent) {
  db::queries::Events event;
  event.CloudId = "c1";
  const struct {
    VmSizing sizing;
    bool disk_valid, vcpus_valid, ram_valid;
  } cases[] = {
      {{.vcpus = 2, .ram_mb = 4096, .disk_gib = 40}, true, true, true},
      {{.vcpus = 0, .ram_mb = 4096, .disk_gib = 0}, false, false, true},
      {{.vcpus = -1, .ram_mb = 0, .disk_gib = -1}, false, false, false},
  };
  for (const auto& c : cases) {
    const auto record = InventoryRecord(event, "vm", c.sizing);
    // The raw figure stays in the value even when the flag is false: a disk of -1 is expected as
    // -1 with Valid false, not as 0.
    EXPECT_EQ(record.ProvisionedDisk, (db::queries::NullableFloat64{c.sizing.disk_gib, c.disk_valid}));
    EXPECT_EQ(record.InitialVcpus, (db::queries::NullableInt64{c.sizing.vcpus, c.vcpus_valid}));
    EXPECT_EQ(record.InitialRam, (db::queries::NullableInt64{c.sizing.ram_mb, c.ram_valid}));
  }
}

}  // namespace
}  // namespace vmledger::tasks
