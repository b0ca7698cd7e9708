#pragma once
// Reads one sample out of a registry's exposition, for tests that check what was counted.

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/metrics/registry.h"

namespace vmledger::testing {

// The value of the sample whose name and labels are exactly `series` (`name{a="x"}`), or -1
// when the exposition has no such line.
inline double SampleValue(const platform::metrics::Registry& registry, std::string_view series) {
  const std::string text = "\n" + registry.Render();
  const std::string key = "\n" + std::string(series) + " ";
  const auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

}  // namespace vmledger::testing
