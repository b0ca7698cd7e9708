#pragma once
// The static assets served under "/assets/": the home page's and the ledger page's style sheets,
// each in its compact and readable forms, and the htmx script, as one embedded tree whose top
// directory is "assets":
//   assets/css/output@0.0.1.css   assets/css/output@dev.css   assets/js/user@example.com
//   assets/css/ledger@0.0.1.css   assets/css/ledger@dev.css
// A build whose version is neither "dev" nor "0.0.1" also holds the compact sheets under its own
// version's names (assets/css/output@<version>.css, assets/css/ledger@<version>.css), which the
// pages link.
// The tree lives in static storage for the life of the process and is immutable, so it may be
// read from any thread.

#include "platform/embed/embed.h"

namespace vmledger::assets {

const platform::embed::Tree& Files();

}  // namespace vmledger::assets
