#pragma once
// A component is one piece of the HTML page. Rendering appends the piece's bytes to `out` under
// the request's context: a component checks the context before it writes, and once the context
// is cancelled it appends nothing and returns the context's error. Otherwise it returns none.
//
// Components are cheap values made per rendering; whatever texts a component was made from must
// outlive its calls. Rendering touches no shared state, so components on different threads never
// meet; one `out` buffer must not be rendered into by two threads at once.

#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace vmledger::components::core {

using Component = std::function<platform::Error(const platform::Context& ctx, std::string& out)>;

}  // namespace vmledger::components::core
