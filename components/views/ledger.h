#pragma once
// The ledger page: the machines the check recorded, newest first, with the count of machines
// recorded and of events waiting for a check. Its section of counts and rows asks the server for
// a fresh copy of itself every few seconds (htmx, "/ledger/rows"), so the page keeps up without
// a reload. Each machine shows its values now, with the initial one beside it where it differs
// ("4 (was 2)"); a removed machine's row is marked (data-state="removed") and shows its removal
// date. Below the counts, the totals of vCPUs, memory and disk that the active machines shown hold
// now. Above the section, a form filters the machines by vCenter, datacenter, cluster and name (a
// plain GET of the page, so it needs no script); the section's refresh asks for the same filter.
// Every value from the database or the request is escaped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/core/component.h"
#include "db/queries/db.h"
#include "db/queries/models.h"
#include "version/version.h"

namespace vmledger::components::views {

// Where the section gets its fresh copy from, and how often.
inline constexpr std::string_view kLedgerRowsPath = "/ledger/rows";
inline constexpr std::string_view kLedgerRefresh = "every 2s";
// Where a machine's history comes from: this path and its Iid. It replaces the page's
// "#history" element, which lies outside the refreshing section and so stays open.
inline constexpr std::string_view kLedgerHistoryPath = "/ledger/history/";

// The names of the filter's query parameters, as the form sends them.
inline constexpr std::string_view kLedgerFilterVcenter = "vcenter";
inline constexpr std::string_view kLedgerFilterDatacenter = "datacenter";
inline constexpr std::string_view kLedgerFilterCluster = "cluster";
inline constexpr std::string_view kLedgerFilterName = "name";

struct LedgerData {
  std::vector<db::queries::Inventory> machines;  // the newest ones the filter takes, in the order shown
  std::int64_t recorded = 0;                     // every row of the inventory
  std::int64_t waiting = 0;                      // events not yet processed
  db::queries::InventoryFilter filter;           // what the machines were chosen by
  std::int64_t matching = 0;                     // the rows the filter takes (all when it is empty)
};

// The filter's query string ("vcenter=vc1&name=web%2001"), of its non-empty fields only, every
// byte but letters, digits and "-._~" percent-encoded; empty for an empty filter.
std::string LedgerFilterQuery(const db::queries::InventoryFilter& filter);

// The whole page, "<!doctype html>" to "</html>". Its style sheet is
// "/assets/css/ledger@" + style_version + ".css". `data` and `style_version` must outlive the
// component. On an error (a cancelled context) part of the page may have been appended to `out`.
core::Component Ledger(const LedgerData& data, std::string_view style_version = version::Value);

// The refreshing section alone, as "/ledger/rows" answers it.
core::Component LedgerSection(const LedgerData& data);

// A machine's history, as kLedgerHistoryPath answers it: its creation with its initial values,
// then each of `updates` in the order given, with the values it left. Both must outlive the
// component.
core::Component LedgerHistory(const db::queries::Inventory& machine, const std::vector<db::queries::Updates>& updates);

// "vc.example.com" of "https://user@vc.example.com/sdk": the authority of a source URL without
// its user part (a port stays); the text itself when it has no "://".
std::string_view VcenterHost(std::string_view source);

// "2024-09-13 10:00:02 UTC" for Unix seconds.
std::string UtcTime(std::int64_t unix_seconds);

}  // namespace vmledger::components::views
