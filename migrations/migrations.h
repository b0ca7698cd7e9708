#pragma once
// The schema migrations, compiled into the executable: the tree holds "migrations/<version>_<name>.sql".

#include "platform/embed/embed.h"

namespace vmledger::embedded {

const platform::embed::Tree& Migrations();

}  // namespace vmledger::embedded
