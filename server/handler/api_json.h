#pragma once
// The JSON of the read API: a table row as an object whose keys are the column names in table
// order, with SQL NULL as null, texts as strings, INTEGER columns as whole numbers and REAL
// columns as numbers that always show they are reals ("2.0", "1.5e+21"); a page of rows as
// {"items": [...], "next": key-or-null}; an error as {"error": "..."}. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries/models.h"

namespace vmledger::server::handler {

// An inventory row ends with "State": "active", or "removed" once it has a DeletionTime.
void AppendRowJson(std::string& out, const db::queries::Inventory& row);
void AppendRowJson(std::string& out, const db::queries::Events& row);
void AppendRowJson(std::string& out, const db::queries::Updates& row);

std::string_view InventoryStateName(const db::queries::Inventory& row);

// One inventory item with its "updates", oldest first.
std::string ItemJson(const db::queries::Inventory& row, const std::vector<db::queries::Updates>& updates);

template <typename Row>
std::string PageJson(const std::vector<Row>& items, std::optional<std::int64_t> next) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    AppendRowJson(out, items[i]);
  }
  out += "],\"next\":";
  out += next ? std::to_string(*next) : "null";
  out += "}";
  return out;
}

std::string ErrorJson(std::string_view message);

// A REAL value: the shortest JSON number that reads back exactly, with ".0" added where that
// form would read as a whole number.
void AppendRealJson(std::string& out, double value);

}  // namespace vmledger::server::handler
