#pragma once
// What the build fixed about this executable. Each value is a constant with static storage that
// is initialised before any dynamic initialisation, so it may be read from any thread at any time.

#include <string_view>

namespace vmledger::version {

// The build version text (CMake cache variable VMLEDGER_VERSION, "dev" by default). It picks the
// assets' cache policy and names the style sheet that the home page links.
extern const std::string_view Value;

// When this build tree first compiled the current source revision, as UTC in RFC 3339 form
// ("2026-12-20T06:39:29Z"). Held steady while the revision stays the same, so that a rebuild
// with nothing changed compiles nothing; SOURCE_DATE_EPOCH, when set, fixes it.
extern const std::string_view BuildTime;

// The source revision that was built (`git rev-parse HEAD`: 40 hexadecimal digits); empty when
// the sources were not a git checkout.
extern const std::string_view SHA1Ver;

// The compiler and C++ standard library the program was built with
// ("g++ 12.2.0 / libstdc++ 20220819").
extern const std::string_view RuntimeVersion;

}  // namespace vmledger::version
