/*
 * Turns a record into text by letting it walk its own fields: VisitFields calls the printer once
 * per field, and overload resolution on the field's type picks the Value that writes it. Both
 * printers append straight to the caller's string and keep what it already holds. A nullable field
 * becomes a nested object of its member and its Valid flag, so 5 prints as {5 true}, {Int64:5
 * Valid:true} or {"Int64":5,"Valid":true}.
 */
#include "db/queries/models.h"

#include <string_view>

#include "platform/json/encode.h"

namespace vmledger::db::queries {
namespace {

namespace json = platform::json;

// Writes one value in the plain form, or, when `named`, in the named form.
class TextPrinter final {
 public:
  TextPrinter(std::string& out, bool named) : out_(out), named_(named) {}

  template <typename Record>
  void Print(const Record& r) {
    out_ += '{';
    first_ = true;
    r.VisitFields(*this);
    out_ += '}';
  }

  template <typename T>
  void operator()(std::string_view name, const T& value) {
    // The blank goes before every field but the first, so an empty text still leaves its place: 1,
    // "" and 7 give "{1  7}".
    if (!first_) out_ += ' ';
    first_ = false;
    if (named_) out_.append(name).append(":");
    Value(value);
  }

 private:
  void Value(std::int64_t v) { json::AppendInt(out_, v); }
  void Value(bool v) { json::AppendBool(out_, v); }
  void Value(double v) { json::AppendTextFloat(out_, v); }
  // Neither quoted nor escaped, so a blank or brace inside the text looks the same as the form's
  // own.
  void Value(const std::string& v) { out_ += v; }
  template <typename Member>
  void Nullable(std::string_view member, const Member& v, bool valid) {
    // The separator inside the braces is written directly, leaving first_ to the outer record.
    out_ += '{';
    if (named_) out_.append(member).append(":");
    Value(v);
    out_ += ' ';
    if (named_) out_ += "Valid:";
    Value(valid);
    out_ += '}';
  }
  void Value(const NullableString& v) { Nullable("String", v.String, v.Valid); }
  void Value(const NullableInt64& v) { Nullable("Int64", v.Int64, v.Valid); }
  void Value(const NullableFloat64& v) { Nullable("Float64", v.Float64, v.Valid); }

  std::string& out_;
  const bool named_;
  bool first_ = true;
};

class JsonPrinter final {
 public:
  explicit JsonPrinter(std::string& out) : out_(out) {}

  template <typename Record>
  void Print(const Record& r) {
    out_ += '{';
    first_ = true;
    r.VisitFields(*this);
    out_ += '}';
  }

  template <typename T>
  void operator()(std::string_view name, const T& value) {
    Key(name);
    Value(value);
  }

 private:
  void Key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendJsonString(out_, name);
    out_ += ':';
  }
  void Value(std::int64_t v) { json::AppendInt(out_, v); }
  void Value(bool v) { json::AppendBool(out_, v); }
  void Value(double v) { json::AppendJsonFloat(out_, v); }
  void Value(const std::string& v) { json::AppendJsonString(out_, v); }
  template <typename Member>
  void Nullable(std::string_view member, const Member& v, bool valid) {
    out_ += '{';
    // Key shares first_ with the enclosing record, whose own key has already cleared it; without
    // this reset the nested object would open with a comma.
    first_ = true;
    Key(member);
    Value(v);
    Key("Valid");
    Value(valid);
    out_ += '}';
    // The next field of the enclosing record needs its comma.
    first_ = false;
  }
  // The member is written even when Valid is false, so an absent text gives
  // {"String":"","Valid":false} rather than null.
  void Value(const NullableString& v) { Nullable("String", v.String, v.Valid); }
  void Value(const NullableInt64& v) { Nullable("Int64", v.Int64, v.Valid); }
  void Value(const NullableFloat64& v) { Nullable("Float64", v.Float64, v.Valid); }

  std::string& out_;
  bool first_ = true;
};

template <typename Record>
std::string Plain(const Record& r) {
  std::string out;
  // The printer holds a reference to out, which outlives this temporary.
  TextPrinter(out, false).Print(r);
  return out;
}

}  // namespace

void Events::AppendLogText(std::string& out) const { TextPrinter(out, true).Print(*this); }
void Events::AppendLogJson(std::string& out) const { JsonPrinter(out).Print(*this); }
void CreateEventParams::AppendLogText(std::string& out) const { TextPrinter(out, true).Print(*this); }
void CreateEventParams::AppendLogJson(std::string& out) const { JsonPrinter(out).Print(*this); }
void CreateInventoryParams::AppendLogText(std::string& out) const { TextPrinter(out, true).Print(*this); }
void CreateInventoryParams::AppendLogJson(std::string& out) const { JsonPrinter(out).Print(*this); }

std::string FormatPlain(const Events& record) { return Plain(record); }
std::string FormatPlain(const CreateEventParams& record) { return Plain(record); }
std::string FormatPlain(const CreateInventoryParams& record) { return Plain(record); }

}  // namespace vmledger::db::queries
