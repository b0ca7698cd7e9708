/*
 * Builds the ledger page, the section of it that htmx replaces, and one machine's history, each as
 * HTML appended to a string. Ledger puts the head, the filter form and an empty history
 * placeholder around the section, which is also a component of its own because it asks to be
 * replaced whole. The section writes counts, totals and a table; the button in each row fetches a
 * history to put in the placeholder's stead. Names and filter texts pass through AppendEscaped,
 * while fixed markup is appended raw. The components hold references to their data, which must
 * stay alive until they have run.
 */
#include "components/views/ledger.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <type_traits>
#include <utility>

#include "components/core/escape.h"
#include "components/core/footer.h"
#include "platform/json/encode.h"

// The class names below are also the content that the ledger's style sheet is generated from
// (assets/tailwind.ledger.config.js reads them from the class attributes of this file).

namespace vmledger::components::views {
namespace {

namespace queries = db::queries;
using core::AppendEscaped;

// Ends inside an open href attribute: the escaped style sheet address has to follow, and then
// kHeadEnd, which closes the quote. The htmx settings are JSON with double quotes, hence the
// single quotes around that attribute.
constexpr std::string_view kHeadStart =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
    "<meta name=\"description\" content=\"The virtual machines recorded from vCenter\">"
    "<title>Ledger</title>"
    // htmx would add an inline <style> for its request indicators, which the page's
    // Content-Security-Policy refuses; the page shows no indicator.
    "<meta name=\"htmx-config\" content='{\"includeIndicatorStyles\":false}'>"
    "<script src=\"/assets/js/user@example.com\"></script>"
    "<link href=\"";
constexpr std::string_view kHeadEnd = "\" rel=\"stylesheet\"></head>";
constexpr std::string_view kBodyStart =
    "<body class=\"flex flex-col min-h-screen bg-white text-gray-900\">"
    "<main class=\"flex-grow px-6 pt-6 pb-24\">"
    "<h1 class=\"text-3xl font-bold\">Ledger</h1>"
    "<p class=\"mt-1 text-sm text-gray-600\">Virtual machines recorded from vCenter, newest first.</p>";
// Closes only the main element, so that the footer can be written between this and kDocumentEnd
// and still lie inside the body.
constexpr std::string_view kBodyEnd = "</main>";
constexpr std::string_view kDocumentEnd = "</body></html>";

// The order must match the order in which AppendRow writes its cells; nothing else ties a heading
// to its column.
constexpr std::string_view kColumns[] = {"Name",         "vCenter",    "Datacenter",  "Cluster",
                                         "Folder",       "Resource pool", "vCPUs",   "Memory (MB)",
                                         "Disk (GiB)",   "Created (UTC)", "Removed (UTC)", "History"};

void AppendCell(std::string& out, std::string_view text) {
  out += "<td class=\"px-3 py-2 whitespace-nowrap\">";
  AppendEscaped(out, text);
  out += "</td>";
}
void AppendNumberCell(std::string& out, std::string_view text) {
  out += "<td class=\"px-3 py-2 text-right tabular-nums\">";
  AppendEscaped(out, text);
  out += "</td>";
}
void AppendAbsentCell(std::string& out) { out += "<td class=\"px-3 py-2 text-gray-400\">&mdash;</td>"; }

// A value that is present but empty gives an empty cell; only an absent one gives the dash.
void AppendCell(std::string& out, const queries::NullableString& v) {
  v.Valid ? AppendCell(out, v.String) : AppendAbsentCell(out);
}

// A value as the table shows it; none when absent.
std::optional<std::string> Shown(const queries::NullableString& v) {
  return v.Valid ? std::optional<std::string>(v.String) : std::nullopt;
}
std::optional<std::string> Shown(const queries::NullableInt64& v) {
  return v.Valid ? std::optional<std::string>(std::to_string(v.Int64)) : std::nullopt;
}
std::optional<std::string> Shown(const queries::NullableFloat64& v) {
  if (!v.Valid) return std::nullopt;
  std::string text;
  // AppendTotals uses the same formatter, so a disk size is written alike in a row and in the
  // total.
  platform::json::AppendTextFloat(text, v.Float64);
  return text;
}

// The machine's value now, and the initial one beside it where it differs.
void AppendNowAndThen(std::string& out, const std::optional<std::string>& now, const std::optional<std::string>& then,
                      bool number) {
  // Compares the texts as shown, and two absent values count as equal. A change from 4 to 8 reads
  // "8 (was 4)"; a value that has since gone missing shows a dash before "(was 4)".
  if (now == then) {
    if (!now) return AppendAbsentCell(out);
    return number ? AppendNumberCell(out, *now) : AppendCell(out, *now);
  }
  // Unlike the plain number cell, this one forbids wrapping in both styles, since the "(was ...)"
  // part brings spaces at which the line could break.
  out += number ? "<td class=\"px-3 py-2 text-right tabular-nums whitespace-nowrap\">"
                : "<td class=\"px-3 py-2 whitespace-nowrap\">";
  if (now) {
    AppendEscaped(out, *now);
  } else {
    out += "&mdash;";
  }
  out += "<span class=\"ml-1 text-xs text-gray-500\"> (was ";
  if (then) {
    AppendEscaped(out, *then);
  } else {
    out += "&mdash;";
  }
  out += ")</span></td>";
}
// Takes the alignment from the type: NullableString is text, the other nullable types are numbers.
// The call inside has four arguments, so it reaches the function above and not this template
// again.
template <typename Nullable>
void AppendNowAndThen(std::string& out, const Nullable& now, const Nullable& then) {
  AppendNowAndThen(out, Shown(now), Shown(then), !std::is_same_v<Nullable, queries::NullableString>);
}

void AppendTimeCell(std::string& out, const queries::NullableInt64& t) {
  t.Valid ? AppendCell(out, UtcTime(t.Int64)) : AppendAbsentCell(out);
}

// A valid DeletionTime is the one sign of a removed machine, here as in AppendTotals.
void AppendRow(std::string& out, const queries::Inventory& m) {
  out += m.DeletionTime.Valid ? "<tr class=\"border-t border-gray-200 bg-gray-50 text-gray-500\" data-state=\"removed\">"
                              : "<tr class=\"border-t border-gray-200\" data-state=\"active\">";
  // Both names are plain strings that cannot be absent, so they are wrapped to fit the
  // four-argument form; false aligns them as text.
  AppendNowAndThen(out, std::optional<std::string>(m.CurrentName), std::optional<std::string>(m.Name), false);
  AppendCell(out, VcenterHost(m.Vcenter));
  AppendCell(out, m.Datacenter);
  AppendNowAndThen(out, m.CurrentCluster, m.Cluster);
  AppendNowAndThen(out, m.CurrentFolder, m.Folder);
  AppendNowAndThen(out, m.CurrentResourcePool, m.ResourcePool);
  AppendNowAndThen(out, m.CurrentVcpus, m.InitialVcpus);
  AppendNowAndThen(out, m.CurrentRam, m.InitialRam);
  // ProvisionedDisk holds the initial size, although its name doesn't say so; LedgerHistory reads
  // it the same way for the "create" line.
  AppendNowAndThen(out, m.CurrentProvisionedDisk, m.ProvisionedDisk);
  AppendTimeCell(out, m.CreationTime);
  AppendTimeCell(out, m.DeletionTime);
  // The text of a number holds no character special to HTML, so it goes into the two attributes
  // below unescaped.
  const std::string iid = std::to_string(m.Iid);
  // The reply replaces the whole element with the id "history", so it must bring that id again, as
  // LedgerHistory does. Otherwise the next click would find no target.
  out += "<td class=\"px-3 py-2\"><button type=\"button\" class=\"history-button text-blue-700 underline\" "
         "data-iid=\"" + iid + "\" hx-get=\"";
  out += kLedgerHistoryPath;
  out += iid + "\" hx-target=\"#history\" hx-swap=\"outerHTML\">History</button></td>";
  out += "</tr>";
}

// One line of a machine's history: when, what, and the values it left.
void AppendHistoryRow(std::string& out, const queries::NullableInt64& when, std::string_view what,
                      const std::string& details) {
  out += "<tr class=\"border-t border-gray-200\">";
  AppendTimeCell(out, when);
  AppendCell(out, what);
  // A step that set none of the values arrives here as an empty text and leaves the cell blank.
  AppendCell(out, details);
  out += "</tr>";
}

// "vCPUs 4, memory 8192 MB": the values given, in order; absent ones left out.
class Details final {
 public:
  // An absent value is skipped before the comma is written, so no separator is left dangling. The
  // unit follows the value directly and must bring its own leading space, as " MB" does.
  Details& Add(std::string_view name, const std::optional<std::string>& value, std::string_view unit = "") {
    if (!value) return *this;
    if (!text_.empty()) text_ += ", ";
    text_.append(name).append(" ").append(*value).append(unit);
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The values a machine took at one step of its life, as its history shows them.
struct LifeValues {
  // Designated initializers must follow the declaration order, so reordering these members breaks
  // the places that build a LifeValues. The order in which they are shown is set separately in
  // Text.
  std::optional<std::string> name, vcpus, memory_mb, disk_gib, pool, cluster, folder;

  std::string Text() const {
    Details d;
    d.Add("name", name)
        .Add("vCPUs", vcpus)
        .Add("memory", memory_mb, " MB")
        .Add("disk", disk_gib, " GiB")
        .Add("pool", pool)
        .Add("cluster", cluster)
        .Add("folder", folder);
    return d.text();
  }
};

// Only the fields valid in the update appear: one that set just the memory to 8192 gives "memory
// 8192 MB".
std::string UpdateDetails(const queries::Updates& u) {
  return LifeValues{.name = Shown(u.NewName),
                    .vcpus = Shown(u.NewVcpus),
                    .memory_mb = Shown(u.NewRam),
                    .disk_gib = Shown(u.NewProvisionedDisk),
                    .pool = Shown(u.NewResourcePool),
                    .cluster = Shown(u.NewCluster),
                    .folder = Shown(u.NewFolder)}
      .Text();
}

// Only exactly 1 takes the singular, so 0 reads "0 events waiting". The id and both wordings are
// appended unescaped and must be fixed texts.
void AppendCount(std::string& out, std::string_view id, std::int64_t n, std::string_view one,
                 std::string_view many) {
  out += "<span id=\"";
  out += id;
  out += "\" class=\"font-semibold\">";
  out += std::to_string(n);
  out += "</span> ";
  out += n == 1 ? one : many;
}

// What the active machines among those shown hold now; a figure a machine lacks counts as 0.
void AppendTotals(std::string& out, const std::vector<queries::Inventory>& machines) {
  std::int64_t active = 0, vcpus = 0, ram = 0;
  double disk = 0;
  for (const queries::Inventory& m : machines) {
    // The sums cover the rows handed in, not all recorded machines, so they shrink when a filter
    // or a row limit shortens the list.
    if (m.DeletionTime.Valid) continue;
    ++active;
    if (m.CurrentVcpus.Valid) vcpus += m.CurrentVcpus.Int64;
    if (m.CurrentRam.Valid) ram += m.CurrentRam.Int64;
    if (m.CurrentProvisionedDisk.Valid) disk += m.CurrentProvisionedDisk.Float64;
  }
  std::string disk_text;
  platform::json::AppendTextFloat(disk_text, disk);
  out += "<p id=\"ledger-totals\" class=\"mt-1 text-sm text-gray-700\">Active machines shown: ";
  out += "<span id=\"total-machines\" class=\"font-semibold\">" + std::to_string(active) + "</span>";
  out += " &middot; <span id=\"total-vcpus\" class=\"font-semibold\">" + std::to_string(vcpus) + "</span> vCPUs";
  out += " &middot; <span id=\"total-ram\" class=\"font-semibold\">" + std::to_string(ram) + "</span> MB memory";
  out += " &middot; <span id=\"total-disk\" class=\"font-semibold\">" + disk_text + "</span> GiB disk</p>";
}

// Only the value is escaped, because it is free text and a double quote in it would end the
// attribute. The name and label must be fixed texts.
void AppendFilterField(std::string& out, std::string_view name, std::string_view label, const std::string& value) {
  out += "<label class=\"flex flex-col text-sm text-gray-700\">";
  out += label;
  out += "<input type=\"search\" class=\"mt-1 rounded border border-gray-300 px-2 py-1\" name=\"";
  out += name;
  out += "\" value=\"";
  AppendEscaped(out, value);
  out += "\"></label>";
}

// A GET form puts its fields into the page address under the same names that LedgerFilterQuery
// writes, so page and section requests carry the filter alike. The Clear link drops it by leaving
// out the query.
void AppendFilterForm(std::string& out, const db::queries::InventoryFilter& filter) {
  out += "<form id=\"ledger-filter\" class=\"mt-4 flex flex-wrap items-end gap-3\" method=\"get\" action=\"/ledger\">";
  AppendFilterField(out, kLedgerFilterVcenter, "vCenter", filter.vcenter);
  AppendFilterField(out, kLedgerFilterDatacenter, "Datacenter", filter.datacenter);
  AppendFilterField(out, kLedgerFilterCluster, "Cluster", filter.cluster);
  AppendFilterField(out, kLedgerFilterName, "Name", filter.name);
  out += "<button type=\"submit\" class=\"rounded bg-blue-700 px-3 py-1 text-sm text-white\">Filter</button>"
         "<a id=\"ledger-filter-clear\" class=\"text-sm text-blue-700 underline\" href=\"/ledger\">Clear</a></form>";
}

void AppendSection(std::string& out, const LedgerData& data) {
  // The section replaces itself with the reply, so the reply must be a section with these same
  // attributes, or the refreshing would stop after one round.
  out += "<section id=\"ledger\" class=\"mt-6\" hx-get=\"";
  out += kLedgerRowsPath;
  // Without the filter in this address, the first refresh would swap the filtered table for an
  // unfiltered one.
  if (const std::string query = LedgerFilterQuery(data.filter); !query.empty()) {
    out += "?";
    // The query is already percent-encoded, but the & between its fields still has to become &amp;
    // inside an attribute; the browser turns it back before sending.
    AppendEscaped(out, query);
  }
  out += "\" hx-trigger=\"";
  out += kLedgerRefresh;
  out += "\" hx-swap=\"outerHTML\">";
  out += "<p class=\"text-sm text-gray-700\">";
  AppendCount(out, "recorded-count", data.recorded, "machine recorded", "machines recorded");
  out += " &middot; ";
  AppendCount(out, "waiting-count", data.waiting, "event waiting", "events waiting");
  if (!data.filter.empty()) {
    out += " &middot; ";
    AppendCount(out, "matching-count", data.matching, "matches the filter", "match the filter");
  }
  // The rows are compared with the count they were drawn from: all recorded machines, or the
  // matching ones under a filter. With 500 recorded and 200 rows given, the line ends in "showing
  // the newest 200".
  if (static_cast<std::int64_t>(data.machines.size()) < (data.filter.empty() ? data.recorded : data.matching)) {
    out += " &middot; showing the newest ";
    out += std::to_string(data.machines.size());
  }
  out += "</p>";
  AppendTotals(out, data.machines);

  if (data.machines.empty()) {
    out += "<div id=\"ledger-empty\" class=\"mt-6 rounded-lg border border-dashed border-gray-300 p-8 "
           "text-center text-gray-600\">"
           "<p class=\"font-semibold\">No machines recorded yet.</p>"
           "<p class=\"mt-2 text-sm\">With INVENTORY_MODE=record, each check adds the machines it finds "
           "in vCenter; they appear here by themselves.</p></div>";
  } else {
    out += "<div class=\"mt-4 overflow-x-auto\"><table id=\"ledger-table\" class=\"min-w-full text-sm\">"
           "<thead class=\"bg-gray-100\"><tr>";
    for (std::string_view column : kColumns) {
      out += "<th class=\"px-3 py-2 text-left font-semibold\">";
      out += column;
      out += "</th>";
    }
    out += "</tr></thead><tbody>";
    for (const queries::Inventory& m : data.machines) AppendRow(out, m);
    out += "</tbody></table></div>";
  }
  out += "</section>";
}

// Letters, digits and - . _ ~ stay as they are; every other byte becomes % and two hex digits. As
// & and = are among those, a value cannot run into the next field: "a b&c" becomes "a%20b%26c".
void AppendQueryEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative, and the shift below would then index
    // outside kHex. Text in UTF-8 is encoded byte by byte, so é gives %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

}  // namespace

// Returns the fields without a leading "?", and an empty string when no field is set, which is
// what AppendSection tests before adding the "?".
std::string LedgerFilterQuery(const db::queries::InventoryFilter& filter) {
  std::string query;
  // Pointers avoid copying the filter texts. The names are appended without encoding, so they must
  // hold only characters that a query allows.
  const std::pair<std::string_view, const std::string*> fields[] = {{kLedgerFilterVcenter, &filter.vcenter},
                                                                    {kLedgerFilterDatacenter, &filter.datacenter},
                                                                    {kLedgerFilterCluster, &filter.cluster},
                                                                    {kLedgerFilterName, &filter.name}};
  for (const auto& [name, value] : fields) {
    if (value->empty()) continue;
    if (!query.empty()) query += '&';
    query.append(name).append("=");
    AppendQueryEscaped(query, *value);
  }
  return query;
}

// The result is a view into `source` and lives no longer than that text. A source without "://"
// comes back whole; otherwise a port is kept, so vc:443/sdk after the scheme gives vc:443.
std::string_view VcenterHost(std::string_view source) {
  const std::size_t scheme = source.find("://");
  if (scheme == std::string_view::npos) return source;
  std::string_view rest = source.substr(scheme + 3);
  // The path and query are cut off first, so that an @ in them isn't taken for the end of the user
  // part. With none of these characters, the whole rest stays.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Searches from the end, so a user part that itself contains an @ is dropped completely and
  // never reaches the page.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

std::string UtcTime(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_seconds)};
  // floor goes to the earlier day even before 1970, which keeps the time of day from turning
  // negative: -1 gives 1969-12-31 23:59:59, and 90061 gives 1970-01-02 01:01:01.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> time(t - day);
  char text[48];
  // Variadic arguments aren't converted to fit the format, so each chrono value is cast to exactly
  // the type its specifier expects.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

core::Component Ledger(const LedgerData& data, std::string_view style_version) {
  // Captures a reference to the data and a view of the version, not copies, so a temporary passed
  // for either would be gone by the time the component runs.
  return [&data, style_version](const platform::Context& ctx, std::string& out) -> platform::Error {
    if (platform::Error err = ctx.Err()) return err;
    out.append(kHeadStart);
    AppendEscaped(out, "/assets/css/ledger@");
    AppendEscaped(out, style_version);
    AppendEscaped(out, ".css");
    out.append(kHeadEnd);
    out.append(kBodyStart);
    AppendFilterForm(out, data.filter);
    // The section checks the context again. If it was cancelled meanwhile, the head and the form
    // are already in `out`, and the caller is left with part of a page.
    if (platform::Error err = LedgerSection(data)(ctx, out)) return err;
    // Placed outside the section, so that a refresh of the section leaves an opened history in
    // place.
    out += "<div id=\"history\"></div>";
    out.append(kBodyEnd);
    if (platform::Error err = core::Footer()(ctx, out)) return err;
    out.append(kDocumentEnd);
    return {};
  };
}

core::Component LedgerHistory(const db::queries::Inventory& machine, const std::vector<db::queries::Updates>& updates) {
  return [&machine, &updates](const platform::Context& ctx, std::string& out) -> platform::Error {
    if (platform::Error err = ctx.Err()) return err;
    out += "<div id=\"history\" class=\"mt-8\"><h2 class=\"text-xl font-semibold\">History of ";
    // The heading has the current name, while the "create" line below shows the one the machine
    // started with.
    AppendEscaped(out, machine.CurrentName);
    out += "</h2><table id=\"history-table\" class=\"mt-2 min-w-full text-sm\"><thead class=\"bg-gray-100\"><tr>"
           "<th class=\"px-3 py-2 text-left font-semibold\">When (UTC)</th>"
           "<th class=\"px-3 py-2 text-left font-semibold\">What</th>"
           "<th class=\"px-3 py-2 text-left font-semibold\">Values</th></tr></thead><tbody>";
    // Filled from the initial values, so that the first line shows the machine as it was created.
    const LifeValues created{.name = machine.Name,
                             .vcpus = Shown(machine.InitialVcpus),
                             .memory_mb = Shown(machine.InitialRam),
                             .disk_gib = Shown(machine.ProvisionedDisk),
                             .pool = Shown(machine.ResourcePool),
                             .cluster = Shown(machine.Cluster),
                             .folder = Shown(machine.Folder)};
    AppendHistoryRow(out, machine.CreationTime, "create", created.Text());
    // The updates are written in the order given, without sorting; with none, the table holds just
    // the "create" line.
    for (const queries::Updates& u : updates) AppendHistoryRow(out, u.UpdateTime, u.UpdateType, UpdateDetails(u));
    out += "</tbody></table></div>";
    return {};
  };
}

core::Component LedgerSection(const LedgerData& data) {
  return [&data](const platform::Context& ctx, std::string& out) -> platform::Error {
    // The only check for this part: AppendSection doesn't see the context, so the section is
    // written either whole or not at all, and a later cancellation shows up at the footer's check
    // in Ledger.
    if (platform::Error err = ctx.Err()) return err;
    AppendSection(out, data);
    return {};
  };
}

}  // namespace vmledger::components::views
