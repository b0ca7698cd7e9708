#include "version/version.h"

// Brings in the standard library's configuration macros (__GLIBCXX__, _LIBCPP_VERSION).
#include <version>

#define VMLEDGER_STRINGIFY_(x) #x
#define VMLEDGER_STRINGIFY(x) VMLEDGER_STRINGIFY_(x)

// __VERSION__ is the bare release number on GCC but a vendor banner on clang, so clang's
// version is put together from its parts.
#if defined(__clang__)
#define VMLEDGER_COMPILER                                                            \
  "clang++ " VMLEDGER_STRINGIFY(__clang_major__) "." VMLEDGER_STRINGIFY(__clang_minor__) "." \
      VMLEDGER_STRINGIFY(__clang_patchlevel__)
#elif defined(__GNUC__)
#define VMLEDGER_COMPILER "g++ " __VERSION__
#else
#define VMLEDGER_COMPILER "c++"
#endif

#if defined(_LIBCPP_VERSION)
#define VMLEDGER_STDLIB " / libc++ " VMLEDGER_STRINGIFY(_LIBCPP_VERSION)
#elif defined(__GLIBCXX__)
#define VMLEDGER_STDLIB " / libstdc++ " VMLEDGER_STRINGIFY(__GLIBCXX__)
#else
#define VMLEDGER_STDLIB ""
#endif

namespace vmledger::version {

extern const std::string_view RuntimeVersion = VMLEDGER_COMPILER VMLEDGER_STDLIB;

}  // namespace vmledger::version
