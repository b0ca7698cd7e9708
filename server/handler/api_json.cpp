/*
 * Writes table rows as JSON objects by appending to a caller's string. A row's VisitFields calls
 * RowWriter once per column with name and value; the overloads of Value choose the JSON form by
 * C++ type. ItemJson nests update rows inside an inventory object, and ErrorJson stands apart from
 * the rows.
 */
#include "server/handler/api_json.h"

#include "platform/json/encode.h"

namespace vmledger::server::handler {
namespace {

namespace json = platform::json;
namespace queries = db::queries;

// Good for one object only: first_ is not reset by Close, so a second row through the same writer
// would begin with a comma.
class RowWriter final {
 public:
  explicit RowWriter(std::string& out) : out_(out) {}

  template <typename Row>
  void Write(const Row& row) {
    Open(row);
    Close();
  }
  // The row's fields, the object left open for more.
  template <typename Row>
  void Open(const Row& row) {
    out_ += '{';
    row.VisitFields(*this);
  }
  void Close() { out_ += '}'; }
  // An event's columns, its classification after the fourteen of the record.
  void Write(const queries::Events& row) {
    // Overload resolution prefers this non-template function to the generic Write for an Events
    // row. Both visits share first_, so the comma between the two groups comes by itself.
    out_ += '{';
    row.VisitFields(*this);
    row.VisitClassFields(*this);
    out_ += '}';
  }

  template <typename T>
  void operator()(std::string_view column, const T& value) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendJsonString(out_, column);
    out_ += ':';
    Value(value);
  }

 private:
  void Value(std::int64_t v) { json::AppendInt(out_, v); }
  void Value(const std::string& v) { json::AppendJsonString(out_, v); }
  void Value(std::string_view v) { json::AppendJsonString(out_, v); }
  // Valid alone decides: an empty but valid string is written as "", not as null.
  void Value(const queries::NullableString& v) { v.Valid ? Value(v.String) : Null(); }
  void Value(const queries::NullableInt64& v) { v.Valid ? Value(v.Int64) : Null(); }
  void Value(const queries::NullableFloat64& v) { v.Valid ? AppendRealJson(out_, v.Float64) : Null(); }
  void Null() { out_ += "null"; }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

void AppendRealJson(std::string& out, double value) {
  // The search starts at the new number, as earlier text in `out` may hold a dot or a quote. 2 is
  // written "2" and becomes "2.0"; "1.5" and "1e+21" stay.
  const std::size_t start = out.size();
  json::AppendJsonFloat(out, value);
  // NaN and the infinities come out as strings; they have nothing to add.
  if (out.find_first_of(".e\"", start) == std::string::npos) out += ".0";
}

void AppendRowJson(std::string& out, const queries::Inventory& row) {
  RowWriter writer(out);
  writer.Open(row);
  // State is computed, not a column; going through the writer gives it the comma and escaping of a
  // column.
  writer("State", InventoryStateName(row));
  writer.Close();
}

void AppendRowJson(std::string& out, const queries::Updates& row) { RowWriter(out).Write(row); }

std::string_view InventoryStateName(const queries::Inventory& row) {
  return row.DeletionTime.Valid ? "removed" : "active";
}

std::string ItemJson(const queries::Inventory& row, const std::vector<queries::Updates>& updates) {
  std::string out;
  AppendRowJson(out, row);
  // Removes the closing brace so "updates" joins the same object. The leading comma is valid
  // because State is always there before it.
  out.pop_back();
  out += ",\"updates\":[";
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (i > 0) out += ',';
    AppendRowJson(out, updates[i]);
  }
  out += "]}";
  return out;
}
void AppendRowJson(std::string& out, const queries::Events& row) { RowWriter(out).Write(row); }

std::string ErrorJson(std::string_view message) {
  std::string out = "{\"error\":";
  // Quotes and escapes the message, so it may hold any quotes or control characters.
  json::AppendJsonString(out, message);
  out += "}";
  return out;
}

}  // namespace vmledger::server::handler
