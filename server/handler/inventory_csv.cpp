/*
 * Writes inventory rows as CSV text appended to a caller's string. AppendInventoryCsv builds one
 * Line per row and chains a call for each column; Line places the commas, quotes where needed and
 * ends the record when it is destroyed. Null values become empty fields, so the columns keep their
 * places.
 */
#include "server/handler/inventory_csv.h"

#include <ctime>
#include <string_view>

#include "server/handler/api_json.h"

namespace vmledger::server::handler {
namespace {

namespace queries = db::queries;

// The order must match the chain of calls in AppendInventoryCsv, since nothing but position ties a
// value to its heading. A new column needs an entry in both places.
constexpr std::string_view kColumns[] = {
    "Iid",          "Vcenter",         "VmId",         "State",           "Name",
    "CurrentName",  "InitialVcpus",    "CurrentVcpus", "InitialRam",      "CurrentRam",
    "ProvisionedDisk", "CurrentProvisionedDisk", "ResourcePool", "CurrentResourcePool", "Cluster",
    "CurrentCluster", "Folder",        "CurrentFolder", "Datacenter",     "CreationTime",
    "DeletionTime",
};

// One record, open for as long as the object lives: the destructor writes the line ending. Copying
// is deleted because a copy would end the same line twice. The string it writes to must outlive
// it.
class Line final {
 public:
  explicit Line(std::string& out) : out_(out) {}
  ~Line() { out_ += "\r\n"; }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& Text(std::string_view v) {
    Separate();
    // A field without special characters goes out as it is; otherwise a"b becomes "a""b".
    if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
      out_ += v;
      return *this;
    }
    out_ += '"';
    for (char c : v) {
      if (c == '"') out_ += '"';
      out_ += c;
    }
    out_ += '"';
    return *this;
  }
  Line& Text(const queries::NullableString& v) { return v.Valid ? Text(v.String) : Empty(); }
  Line& Number(std::int64_t v) { return Text(std::to_string(v)); }
  Line& Number(const queries::NullableInt64& v) { return v.Valid ? Number(v.Int64) : Empty(); }
  Line& Number(const queries::NullableFloat64& v) {
    if (!v.Valid) return Empty();
    std::string real;
    AppendRealJson(real, v.Float64);
    return Text(real);
  }
  // A valid 0 is written as "1970-01-01T00:00:00Z"; only null gives an empty field.
  Line& Time(const queries::NullableInt64& v) {
    if (!v.Valid) return Empty();
    const std::time_t t = static_cast<std::time_t>(v.Int64);
    std::tm utc{};
    char text[32];
    // gmtime_r fills the local `utc` rather than a shared buffer, so concurrent exports do not
    // disturb each other.
    if (gmtime_r(&t, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
      return Number(v.Int64);  // a year out of the calendar's range: the seconds as they are
    }
    return Text(text);
  }

 private:
  // Still writes the separator, without which every later value would move one column to the left.
  Line& Empty() {
    Separate();
    return *this;
  }
  void Separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string InventoryCsvHeader() {
  std::string out;
  Line line(out);
  for (std::string_view column : kColumns) line.Text(column);
  return out;
}

void AppendInventoryCsv(std::string& out, const queries::Inventory& row) {
  // The temporary Line lives until the end of this whole statement, so the line ending follows
  // DeletionTime.
  Line(out)
      .Number(row.Iid)
      .Text(row.Vcenter)
      .Text(row.VmId)
      .Text(InventoryStateName(row))
      .Text(row.Name)
      .Text(row.CurrentName)
      .Number(row.InitialVcpus)
      .Number(row.CurrentVcpus)
      .Number(row.InitialRam)
      .Number(row.CurrentRam)
      .Number(row.ProvisionedDisk)
      .Number(row.CurrentProvisionedDisk)
      .Text(row.ResourcePool)
      .Text(row.CurrentResourcePool)
      .Text(row.Cluster)
      .Text(row.CurrentCluster)
      .Text(row.Folder)
      .Text(row.CurrentFolder)
      .Text(row.Datacenter)
      .Time(row.CreationTime)
      .Time(row.DeletionTime);
}

}  // namespace vmledger::server::handler
