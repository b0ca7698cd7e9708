#pragma once
// What a vCenter event of a machine's life carries beyond the fields of the creation model, kept
// so that a later step still knows it when vCenter has forgotten the machine. Plain values; the
// readers are pure functions that never throw.

#include <cstdint>
#include <string>

#include "platform/error/error.h"
#include "platform/json/decode.h"
#include "platform/json/value.h"

namespace vmledger::server::models {

struct CarriedValues {
  std::string NewName;        // "NewName" of a VmRenamedEvent
  std::int64_t NumCPUs = 0;   // "ConfigSpec.NumCPUs" of a VmReconfiguredEvent; 0: unchanged
  std::int64_t MemoryMB = 0;  // "ConfigSpec.MemoryMB" of a VmReconfiguredEvent; 0: unchanged

  bool operator==(const CarriedValues&) const = default;
};

// The rename's new name from `data`, the event's JSON object as DecodeEventData left it (which
// reads no "NewName"); keys match as DecodeEventData matches them. A value of the wrong kind is an
// error naming `at` and the key.
platform::Error ReadNewName(platform::json::Value& data, const platform::json::Path& at, CarriedValues& out);

// The change's figures from `config_spec`, the "ConfigSpec" DecodeEventData kept (any value; null
// when absent). A figure that is not a whole number is an error naming `at` and the keys.
platform::Error ReadConfigSpec(const platform::json::Value& config_spec, const platform::json::Path& at,
                               CarriedValues& out);

}  // namespace vmledger::server::models
