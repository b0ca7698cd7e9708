/*
 * Checks the ledger's HTML by rendering components into a string and searching it for exact
 * fragments, so a change to markup or class names shows up here as a missing piece of text. The
 * page and section tests build LedgerData from small inventory rows, and the history test passes a
 * machine with its updates. The page embeds the section, the section replaces itself on a timer,
 * and the history panel and filter form sit outside it, which is why some tests compare positions
 * as well as text. LedgerFilterQuery, VcenterHost and UtcTime are called directly on edge values.
 */
#include "components/views/ledger.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/context/context.h"

namespace vmledger::components::views {
namespace {

// Runs the component under the background context and returns what it wrote. A render error is
// recorded as a non-fatal failure, so the caller still gets the text and its own checks report
// too.
std::string Render(const core::Component& component) {
  std::string out;
  const platform::Error err = component(platform::Context::Background(), out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

// CurrentName is set along with Name, so a machine built here shows no earlier name. The nullable
// fields stay unset until a test fills in the ones it needs.
db::queries::Inventory Machine(std::int64_t iid, std::string name) {
  db::queries::Inventory m;
  m.Iid = iid;
  m.Name = std::move(name);
  m.Vcenter = "https://vc.example.com/sdk";
  m.CurrentName = m.Name;
  return m;
}

// A machine nothing has happened to since it was recorded: its values now are the initial ones,
// as the inventory's reads give them.
db::queries::Inventory Unchanged(db::queries::Inventory m) {
  // The nullable fields are copied with their flags, so an absent initial value stays absent now.
  // Call this after the initial fields are set and before any Current field is altered, or the
  // alteration is overwritten.
  m.CurrentName = m.Name;
  m.CurrentVcpus = m.InitialVcpus;
  m.CurrentRam = m.InitialRam;
  m.CurrentProvisionedDisk = m.ProvisionedDisk;
  m.CurrentResourcePool = m.ResourcePool;
  m.CurrentCluster = m.Cluster;
  m.CurrentFolder = m.Folder;
  return m;
}

TEST(Ledger, EmptyStateAndCounts) {
  // With no machines the ledger-empty element takes the table's place, while the waiting count
  // still comes from its own field.
  const LedgerData data{.machines = {}, .recorded = 0, .waiting = 3, .filter = {}, .matching = 0};
  const std::string page = Render(Ledger(data, "dev"));
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"en\"><head>"));
  EXPECT_TRUE(page.ends_with("</footer></body></html>"));
  EXPECT_NE(page.find("<link href=\"/assets/css/ledger@dev.css\" rel=\"stylesheet\">"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/assets/js/user@example.com\"></script>"), std::string::npos);
  EXPECT_NE(page.find("id=\"ledger-empty\""), std::string::npos);
  EXPECT_EQ(page.find("<table"), std::string::npos);
  EXPECT_NE(page.find("<span id=\"recorded-count\" class=\"font-semibold\">0</span> machines recorded"),
            std::string::npos);
  EXPECT_NE(page.find("<span id=\"waiting-count\" class=\"font-semibold\">3</span> events waiting"),
            std::string::npos);
  // The section fetches a fresh copy of itself and puts it in its own place.
  EXPECT_NE(page.find("<section id=\"ledger\" class=\"mt-6\" hx-get=\"/ledger/rows\" hx-trigger=\"every 2s\" "
                      "hx-swap=\"outerHTML\">"),
            std::string::npos);
}

TEST(Ledger, SectionAloneIsWhatThePageEmbeds) {
  // Counts of one check the singular nouns; the test before expects the plural for 0 and 3.
  LedgerData data{.machines = {Machine(1, "a")}, .recorded = 1, .waiting = 1, .filter = {}, .matching = 0};
  const std::string section = Render(LedgerSection(data));
  EXPECT_TRUE(section.starts_with("<section id=\"ledger\""));
  EXPECT_TRUE(section.ends_with("</section>"));
  // The section must occur in the page byte for byte, because the refresh swaps the whole element:
  // a different fragment would alter the page at the first refresh.
  EXPECT_NE(Render(Ledger(data, "dev")).find(section), std::string::npos);
  EXPECT_NE(section.find("1</span> machine recorded"), std::string::npos);
  EXPECT_NE(section.find("1</span> event waiting"), std::string::npos);
}

TEST(Ledger, EveryValueIsEscapedAndAbsentOnesShowADash) {
  db::queries::Inventory m = Machine(1, "<script>alert(1)</script>");
  // The user part is dropped before the host is escaped, so the cell shows vc, an escaped
  // ampersand and co, without the "u@" or the path.
  m.Vcenter = "https://u@vc&co/sdk";
  m.Datacenter = {"\"><img src=x>", true};
  m.Cluster = {"C'0", true};
  m.Folder = {"/vm/<b>", true};
  // The text is set but the flag is false, so this cell must show the dash: the flag decides, not
  // whether the string is empty.
  m.ResourcePool = {"ignored", false};
  m.InitialVcpus = {4, true};
  m.InitialRam = {8192, true};
  m.ProvisionedDisk = {2.5, true};
  m.CreationTime = {1726221601, true};
  const LedgerData data{.machines = {Unchanged(m)}, .recorded = 1, .waiting = 0, .filter = {}, .matching = 0};
  const std::string section = Render(LedgerSection(data));
  EXPECT_NE(section.find(">&lt;script&gt;alert(1)&lt;/script&gt;</td>"), std::string::npos) << section;
  EXPECT_EQ(section.find("(was"), std::string::npos);
  EXPECT_NE(section.find(">vc&amp;co</td>"), std::string::npos);
  EXPECT_NE(section.find(">&#34;&gt;&lt;img src=x&gt;</td>"), std::string::npos);
  EXPECT_NE(section.find(">C&#39;0</td>"), std::string::npos);
  EXPECT_NE(section.find(">/vm/&lt;b&gt;</td>"), std::string::npos);
  // Searching for the raw tags over the whole section also catches a value that is escaped in its
  // cell but written as it is somewhere else.
  EXPECT_EQ(section.find("<script"), std::string::npos);
  EXPECT_EQ(section.find("<img"), std::string::npos);
  EXPECT_EQ(section.find("ignored"), std::string::npos);
  EXPECT_NE(section.find("text-gray-400\">&mdash;</td>"), std::string::npos);
  for (const char* cell : {">4</td>", ">8192</td>", ">2.5</td>", ">2024-09-13 10:00:01 UTC</td>"}) {
    EXPECT_NE(section.find(cell), std::string::npos) << cell;
  }
}

TEST(Ledger, ValuesNowWithTheInitialOnesWhereTheyDifferAndRemovedMachinesMarked) {
  db::queries::Inventory m = Machine(1, "web01");
  m.InitialVcpus = {2, true};
  m.InitialRam = {4096, true};
  m.ResourcePool = {"Resources", true};
  m.Folder = {"/vm", true};
  // Unchanged runs before the edits below, so only the name, vCPUs and pool differ from their
  // initial values. Memory and folder must then appear with no "was" part.
  m = Unchanged(m);
  m.CurrentName = "web<02>";
  m.CurrentVcpus = {4, true};
  m.CurrentResourcePool = {};  // moved out of every pool
  m.DeletionTime = {1726308000, true};
  db::queries::Inventory active = Unchanged(Machine(2, "db01"));
  const std::string section = Render(
      LedgerSection({.machines = {m, active}, .recorded = 2, .waiting = 0, .filter = {}, .matching = 0}));
  // The removed machine is given first, so the text before the first active marker holds its row,
  // and the text from there on holds db01's. Splitting here ties each cell to its machine.
  const std::size_t second = section.find("data-state=\"active\"");
  ASSERT_NE(second, std::string::npos);
  const std::string removed = section.substr(0, second);
  EXPECT_NE(removed.find("data-state=\"removed\""), std::string::npos);
  for (const char* cell : {">web&lt;02&gt;<span class=\"ml-1 text-xs text-gray-500\"> (was web01)</span></td>",
                           ">4<span class=\"ml-1 text-xs text-gray-500\"> (was 2)</span></td>",
                           ">&mdash;<span class=\"ml-1 text-xs text-gray-500\"> (was Resources)</span></td>",
                           ">4096</td>", ">/vm</td>", ">2024-09-14 10:00:00 UTC</td>"}) {
    EXPECT_NE(removed.find(cell), std::string::npos) << cell << "\n" << removed;
  }
  // Totals over the active machines only: db01 has no figures, web01 is removed.
  EXPECT_NE(section.find("Active machines shown: <span id=\"total-machines\" class=\"font-semibold\">1</span>"),
            std::string::npos);
  // web01 has 4 vCPUs now but is removed, and db01's absent figure adds nothing, so the total is 0
  // and not a dash.
  EXPECT_NE(section.find("<span id=\"total-vcpus\" class=\"font-semibold\">0</span> vCPUs"), std::string::npos);
  // The active machine: no removal date, nothing "was".
  const std::string rest = section.substr(second);
  EXPECT_EQ(rest.find("(was"), std::string::npos);
  EXPECT_EQ(rest.find("UTC"), std::string::npos);
}

TEST(Ledger, TotalsAddWhatTheActiveMachinesShownHoldNow) {
  std::vector<db::queries::Inventory> shown;
  for (std::int64_t i = 1; i <= 3; ++i) {
    db::queries::Inventory m = Machine(i, "m" + std::to_string(i));
    m.InitialVcpus = {1, true};
    m.InitialRam = {1024, true};
    m.ProvisionedDisk = {10.5, true};
    m = Unchanged(m);
    shown.push_back(m);
  }
  shown[0].CurrentVcpus = {4, true};  // resized: the value now counts
  // A valid deletion time is enough to count as removed, even one second after the epoch.
  shown[2].DeletionTime = {1, true};  // removed: not counted
  const std::string section =
      Render(LedgerSection({.machines = shown, .recorded = 3, .waiting = 0, .filter = {}, .matching = 0}));
  // The first machine gives 4 vCPUs and the second 1, so 5. Memory is 2 x 1024 = 2048 and disk 2 x
  // 10.5 = 21, printed without a decimal point.
  for (const char* total : {"total-machines\" class=\"font-semibold\">2<", "total-vcpus\" class=\"font-semibold\">5<",
                            "total-ram\" class=\"font-semibold\">2048<", "total-disk\" class=\"font-semibold\">21<"}) {
    EXPECT_NE(section.find(total), std::string::npos) << total << "\n" << section;
  }
}

TEST(LedgerHistory, CreationThenEachUpdateWithTheValuesItLeft) {
  db::queries::Inventory m = Machine(4, "web<01>");
  m.InitialVcpus = {2, true};
  m.InitialRam = {4096, true};
  m.ResourcePool = {"Resources", true};
  m.CreationTime = {1726221600, true};
  m = Unchanged(m);
  // The heading takes the name the machine has now, web02, while the creation row keeps the
  // recorded web<01>. Different names show which one is read where.
  m.CurrentName = "web02";
  // Fills only what the updates share. The New fields stay unset, so a row describes just the
  // values the test adds below, and the remove row has none to describe.
  const auto update = [](std::int64_t uid, std::int64_t time, std::string type) {
    db::queries::Updates u;
    u.Uid = uid;
    u.InventoryId = {4, true};
    u.UpdateTime = {time, true};
    u.UpdateType = std::move(type);
    return u;
  };
  std::vector<db::queries::Updates> updates = {update(1, 1726221660, "reconfigure"), update(2, 1726221720, "rename"),
                                               update(3, 1726221780, "remove")};
  updates[0].NewVcpus = {4, true};
  updates[0].NewRam = {8192, true};
  updates[0].NewResourcePool = {"Resources", true};
  updates[1].NewName = {"web02", true};
  const std::string history = Render(LedgerHistory(m, updates));
  EXPECT_TRUE(history.starts_with("<div id=\"history\" class=\"mt-8\"><h2 class=\"text-xl font-semibold\">History of "
                                  "web02</h2>"))
      << history;
  std::vector<std::string> rows;
  // Starts at the table body to pass over the header row, then cuts the text from each row's
  // opening tag up to its closing one. The increment moves past the match just found; without it
  // the loop would find the same row for ever.
  for (std::size_t at = history.find("<tbody>"); (at = history.find("<tr ", at)) != std::string::npos; ++at) {
    rows.push_back(history.substr(at, history.find("</tr>", at) - at));
  }
  // One creation row made from the machine itself, then one row for each of the three updates.
  ASSERT_EQ(rows.size(), 4u) << history;
  EXPECT_NE(rows[0].find(">2024-09-13 10:00:00 UTC</td>"), std::string::npos);
  // Disk, cluster and folder were never set, so the creation text leaves them out instead of
  // listing them with a dash.
  EXPECT_NE(rows[0].find(">create</td><td class=\"px-3 py-2 whitespace-nowrap\">name web&lt;01&gt;, vCPUs 2, memory "
                         "4096 MB, pool Resources</td>"),
            std::string::npos)
      << rows[0];
  EXPECT_NE(rows[1].find(">reconfigure</td><td class=\"px-3 py-2 whitespace-nowrap\">vCPUs 4, memory 8192 MB, pool "
                         "Resources</td>"),
            std::string::npos)
      << rows[1];
  EXPECT_NE(rows[2].find(">rename</td><td class=\"px-3 py-2 whitespace-nowrap\">name web02</td>"), std::string::npos);
  EXPECT_NE(rows[3].find(">2024-09-13 10:03:00 UTC</td>"), std::string::npos);
  EXPECT_NE(rows[3].find(">remove</td>"), std::string::npos);
  EXPECT_EQ(history.find("<script"), std::string::npos);
}

TEST(Ledger, EachRowOpensItsHistoryIntoThePanelOutsideTheRefreshingSection) {
  const LedgerData data{
      .machines = {Unchanged(Machine(42, "web01"))}, .recorded = 1, .waiting = 0, .filter = {}, .matching = 0};
  const std::string page = Render(Ledger(data, "dev"));
  EXPECT_NE(page.find("hx-get=\"/ledger/history/42\" hx-target=\"#history\" hx-swap=\"outerHTML\">History</button>"),
            std::string::npos);
  // The panel follows the section's end because the section replaces itself every 2 seconds; a
  // history opened inside it would vanish at the next refresh. The fetched history has the same
  // id, so the next click finds its target again.
  EXPECT_GT(page.find("<div id=\"history\"></div>"), page.find("</section>"));
}

TEST(Ledger, RowsInTheOrderGivenAndTheShareShownWhenCut) {
  // The component keeps the caller's order. With 2 rows given and 700 recorded, the note about the
  // newest 2 must appear; matching stays 0 because no filter is set.
  const LedgerData data{.machines = {Machine(9, "newest"), Machine(3, "older")},
                        .recorded = 700,
                        .waiting = 0,
                        .filter = {},
                        .matching = 0};
  const std::string section = Render(LedgerSection(data));
  EXPECT_LT(section.find("newest"), section.find("older"));
  EXPECT_NE(section.find("showing the newest 2"), std::string::npos);
}

// The form shows the filter given, escaped; the refresh asks for the same filter, percent-encoded
// and then escaped for the attribute; the count says how many machines it takes.
TEST(Ledger, TheFilterIsShownEscapedAndKeptByTheRefresh) {
  // The datacenter needs both encodings: the form field only escapes it for HTML, while the
  // refresh address percent-encodes it first. The empty vCenter and cluster keep their form fields
  // but are left out of the address.
  const LedgerData data{.machines = {Machine(1, "web 01")},
                        .recorded = 700,
                        .waiting = 0,
                        .filter = {.vcenter = "", .datacenter = "DC&\"<x>", .cluster = "", .name = "web 01"},
                        .matching = 1};
  const std::string page = Render(Ledger(data, "dev"));
  EXPECT_NE(page.find("<form id=\"ledger-filter\" class=\"mt-4 flex flex-wrap items-end gap-3\" method=\"get\" "
                      "action=\"/ledger\">"),
            std::string::npos);
  EXPECT_NE(page.find("name=\"vcenter\" value=\"\">"), std::string::npos);
  EXPECT_NE(page.find("name=\"datacenter\" value=\"DC&amp;&#34;&lt;x&gt;\">"), std::string::npos) << page;
  EXPECT_NE(page.find("name=\"name\" value=\"web 01\">"), std::string::npos);
  // The form stands before the section, so a refresh does not replace the fields while someone is
  // typing in them.
  EXPECT_LT(page.find("id=\"ledger-filter\""), page.find("<section id=\"ledger\""));
  EXPECT_NE(page.find("hx-get=\"/ledger/rows?datacenter=DC%26%22%3Cx%3E&amp;name=web%2001\" hx-trigger="),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<span id=\"matching-count\" class=\"font-semibold\">1</span> matches the filter"),
            std::string::npos);
  EXPECT_EQ(page.find("showing the newest"), std::string::npos) << "all the machines the filter takes are shown";

  // Same single row, but now 900 matches: the noun turns plural and the note about the newest 1
  // appears, measured against matching because a filter is set.
  LedgerData cut = data;
  cut.matching = 900;
  EXPECT_NE(Render(LedgerSection(cut)).find("900</span> match the filter &middot; showing the newest 1"),
            std::string::npos);
}

TEST(LedgerFilterQuery, NonEmptyFieldsInOrderEachByteButUnreservedOnesEncoded) {
  EXPECT_EQ(LedgerFilterQuery({}), "");
  // The empty datacenter leaves no stray separator. A space becomes %20 and not a plus sign, a
  // real plus becomes %2B, and the two UTF-8 bytes of "é" are encoded one by one as %C3%A9.
  EXPECT_EQ(LedgerFilterQuery({.vcenter = "vc-1.example_com~", .datacenter = "", .cluster = "C 0", .name = "é+/"}),
            "vcenter=vc-1.example_com~&cluster=C%200&name=%C3%A9%2B%2F");
}

TEST(Ledger, ACancelledContextRendersNothing) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Cancelled before the component is called, so it must return an error without having written
  // even the start of the page.
  cancel();
  const LedgerData data;
  std::string out;
  EXPECT_TRUE(Ledger(data, "dev")(ctx, out));
  EXPECT_TRUE(out.empty());
}

TEST(VcenterHost, AuthorityWithoutTheUserPart) {
  // The port stays, while the scheme, user part, path, query and fragment go. The colons inside an
  // IPv6 address's brackets must not be taken for the port's, and text without a scheme comes back
  // as it is.
  const struct {
    std::string_view source, host;
  } cases[] = {{"https://vc.example.com/sdk", "vc.example.com"}, {"http://127.0.0.1:8989/sdk", "127.0.0.1:8989"},
               {"https://admin@vc:443", "vc:443"},               {"https://[::1]:9/sdk?x#y", "[::1]:9"},
               {"vc.example.com", "vc.example.com"},             {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(VcenterHost(c.source), c.host) << c.source;
}

TEST(UtcTime, Forms) {
  EXPECT_EQ(UtcTime(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(UtcTime(1726221601), "2024-09-13 10:00:01 UTC");
  // 2000 is a leap year although it is divisible by 100, because it is also divisible by 400.
  EXPECT_EQ(UtcTime(951782400), "2000-02-29 00:00:00 UTC");
  // Times before the epoch must round down to the day before; rounding toward zero would put -1 on
  // 1970-01-01.
  EXPECT_EQ(UtcTime(-1), "1969-12-31 23:59:59 UTC");
}

}  // namespace
}  // namespace vmledger::components::views
