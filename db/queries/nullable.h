#pragma once
// Values that may be SQL NULL: the value and a validity flag. Written to the database, an
// invalid value becomes NULL whatever its member holds; NULL reads back as the zero value with
// Valid false.

#include <cstdint>
#include <string>

namespace vmledger::db::queries {

struct NullableString {
  std::string String;
  bool Valid = false;
  bool operator==(const NullableString&) const = default;
};

struct NullableInt64 {
  std::int64_t Int64 = 0;
  bool Valid = false;
  bool operator==(const NullableInt64&) const = default;
};

struct NullableFloat64 {
  double Float64 = 0;
  bool Valid = false;
  bool operator==(const NullableFloat64&) const = default;
};

}  // namespace vmledger::db::queries
