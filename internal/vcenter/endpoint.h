#pragma once
// The vCenter endpoint an event's source names, and the vCenter it names. Pure functions.

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/vim25/url.h"

namespace vmledger::vcenter {

// The source with "https://" put in front unless it begins with a scheme (word characters and
// "://"), one trailing "/" removed, parsed as a URL, and "/sdk" as the path when it has none:
//   vc.example            -> https://vc.example/sdk
//   vc.example:8443       -> https://vc.example:8443/sdk
//   https://vc.example/   -> https://vc.example/sdk
//   https://vc.example//  -> https://vc.example/
//   http://vc.example     -> http://vc.example/sdk
// The source must not be empty. A parse failure gives `parse "<text>": <reason>`.
platform::Result<platform::vim25::Url> EndpointUrl(std::string_view source);

// Which vCenter `source` names, as one text for telling vCenters apart: the host of EndpointUrl
// in lower case, followed by ":" and the port unless it is the scheme's default, so that
// "https://VC.example:443/sdk", "vc.example" and "https://vc.example/sdk/" all name "vc.example".
// Empty when the source is empty or EndpointUrl fails.
std::string VcenterOfSource(std::string_view source);

}  // namespace vmledger::vcenter
