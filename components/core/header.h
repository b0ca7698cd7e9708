#pragma once
// The page head: character set, viewport, description, title, the htmx script and the style
// sheet. The style sheet's address is "/assets/css/output@" + version + ".css", escaped.

#include <string_view>

#include "components/core/component.h"
#include "version/version.h"

namespace vmledger::components::core {

// Renders "<head>...</head>". `style_version` names the style sheet; it must outlive the
// component. The default is this build's version text, whose sheet the build embeds when it is
// "dev" (the readable sheet).
Component Header(std::string_view style_version = version::Value);

}  // namespace vmledger::components::core
