#pragma once
// The home page: the build information under the heading "Build Information", in one line of
// HTML with the head and footer of components/core.

#include <string_view>

#include "components/core/component.h"
#include "version/version.h"

namespace vmledger::components::views {

// Renders the whole page, "<!doctype html>" to "</html>", with the three build values escaped.
// Every text must outlive the component. `style_version` names the style sheet (see Header).
// On an error (the context was cancelled before or during rendering) part of the page may have
// been appended to `out`; the caller discards it.
core::Component Index(std::string_view build_time, std::string_view sha1_ver,
                      std::string_view runtime_version,
                      std::string_view style_version = version::Value);

}  // namespace vmledger::components::views
