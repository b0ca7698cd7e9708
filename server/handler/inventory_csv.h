#pragma once
// The inventory as CSV for spreadsheets (RFC 4180): a header line, then one line per machine, each
// ended by CRLF. Each value the machine has now stands beside its initial one; times are UTC
// "YYYY-MM-DDTHH:MM:SSZ", an absent value an empty field. A field holding a comma, a double quote,
// CR or LF is quoted, its quotes doubled. Pure functions.

#include <string>
#include <vector>

#include "db/queries/models.h"

namespace vmledger::server::handler {

// The header line.
std::string InventoryCsvHeader();

// Appends one line for `row`.
void AppendInventoryCsv(std::string& out, const db::queries::Inventory& row);

}  // namespace vmledger::server::handler
