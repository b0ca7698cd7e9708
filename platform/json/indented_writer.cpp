/*
 * Lays out JSON as its caller drives it, using a stack of open containers whose counts decide
 * commas and line breaks. A value first goes through BeforeValue, which places it unless Key has
 * already done so; after_key_ carries that fact from one to the other. Write walks a tree by
 * recursion through the same public calls.
 */
#include "platform/json/indented_writer.h"

#include <cassert>

#include "platform/json/encode.h"

namespace vmledger::platform::json {

void IndentedWriter::NewLine(std::size_t depth) {
  // A line break and the tabs of the usual depths in one append.
  static constexpr std::string_view kBreak = "\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
  if (depth < kBreak.size()) {
    // The extra one is the line break itself: depth 2 takes "\n\t\t". The test above keeps the
    // slice inside kBreak.
    out_.append(kBreak.substr(0, depth + 1));
    return;
  }
  out_ += '\n';
  out_.append(depth, '\t');
}

void IndentedWriter::BeforeValue() {
  if (after_key_) {  // the member's key has placed it already
    after_key_ = false;
    return;
  }
  // A top-level value has no container, so it gets no comma or line break.
  if (open_.empty()) return;
  assert(!open_.back().is_object && "a member value needs its Key first");
  if (open_.back().count++ > 0) out_ += ',';
  NewLine(open_.size());
}

void IndentedWriter::Key(std::string_view key) {
  assert(!open_.empty() && open_.back().is_object && !after_key_);
  // Members are counted here because BeforeValue returns early after a key.
  if (open_.back().count++ > 0) out_.push_back(',');
  NewLine(open_.size());
  AppendJsonString(out_, key, /*html_escape=*/true);
  out_.append(": ", 2);
  after_key_ = true;
}

void IndentedWriter::Begin(bool is_object, char open) {
  BeforeValue();
  out_ += open;
  // Pushed only after BeforeValue, which must count this container in its parent's level.
  open_.push_back(Level{.is_object = is_object});
}

void IndentedWriter::End(char close) {
  assert(!open_.empty() && !after_key_);
  const bool empty = open_.back().count == 0;
  open_.pop_back();
  // With the level popped, the closing bracket is indented like the line that opened it.
  if (!empty) NewLine(open_.size());
  out_ += close;
}

void IndentedWriter::BeginObject() { Begin(true, '{'); }
void IndentedWriter::EndObject() { End('}'); }
void IndentedWriter::BeginArray() { Begin(false, '['); }
void IndentedWriter::EndArray() { End(']'); }

void IndentedWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text, /*html_escape=*/true);
}

void IndentedWriter::Int(std::int64_t value) {
  BeforeValue();
  AppendInt(out_, value);
}

void IndentedWriter::Float(double value) {
  BeforeValue();
  AppendJsonFloat(out_, value);
}

void IndentedWriter::Bool(bool value) {
  BeforeValue();
  AppendBool(out_, value);
}

void IndentedWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void IndentedWriter::Write(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: return Null();
    case Value::Kind::kBool: return Bool(*value.if_bool());
    // Written from the double, so 1.0 comes out as 1.
    case Value::Kind::kNumber: return Float(value.if_number()->value);
    case Value::Kind::kString: return String(*value.if_string());
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& element : *value.if_array()) Write(element);
      return EndArray();
    case Value::Kind::kObject:
      BeginObject();
      for (const auto& [key, member] : *value.if_object()) {
        Key(key);
        Write(member);
      }
      return EndObject();
  }
}

}  // namespace vmledger::platform::json
