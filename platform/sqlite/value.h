#pragma once
// Statement arguments and results.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

namespace vmledger::platform::sqlite {

// One positional argument: NULL, INTEGER, REAL or TEXT. A text is copied by the engine when it is
// bound, so it need only live for the call that binds it.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

// Positional arguments for "?" placeholders, in order.
using Args = std::span<const Value>;

// What an executed statement did.
struct ExecResult {
  std::int64_t last_insert_id = 0;
  std::int64_t rows_affected = 0;
};

}  // namespace vmledger::platform::sqlite
