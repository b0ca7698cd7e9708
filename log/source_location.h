#pragma once
// The source location of a call, as std::source_location gives it. Clang 14 with the GCC 12
// standard library lacks std::source_location (it needs __builtin_source_location), so there a
// stand-in with the same members is built on the older builtins, which also evaluate at the
// call site when used as default arguments.

#include <cstdint>
#include <source_location>

namespace vmledger::log {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation final {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    return SourceLocation(file, function, line);
  }
  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  constexpr SourceLocation(const char* file, const char* function, std::uint_least32_t line) noexcept
      : file_(file), function_(function), line_(line) {}

  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

}  // namespace vmledger::log
