#pragma once
// The step of the folder-path walk shared by the per-event and the batched lookup. Pure function.

#include <string>
#include <string_view>

namespace vmledger::vcenter {

// The lexical join of "/", `name` and `rest`, cleaned: empty and "." parts drop out, ".." removes
// the part before it (and nothing at the root). Always begins with "/".
std::string JoinFolderPath(std::string_view name, std::string_view rest);

}  // namespace vmledger::vcenter
