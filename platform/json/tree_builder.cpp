#include "platform/json/tree_builder.h"

#include <iterator>
#include <utility>

namespace vmledger::platform::json {

Value TreeBuilder::Take() { return std::exchange(root_, Value()); }

void TreeBuilder::BeginArray() {
  open_.push_back(Open{.is_array = true, .first = elements_.size(), .key = std::move(key_)});
}

void TreeBuilder::EndArray() {
  const auto begin = elements_.begin() + static_cast<std::ptrdiff_t>(open_.back().first);
  Array array(std::make_move_iterator(begin), std::make_move_iterator(elements_.end()));
  elements_.erase(begin, elements_.end());
  Close(Value(std::move(array)));
}

void TreeBuilder::BeginObject() {
  open_.push_back(Open{.is_array = false, .first = members_.size(), .key = std::move(key_)});
}

void TreeBuilder::EndObject() {
  const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(open_.back().first);
  Object object(std::make_move_iterator(begin), std::make_move_iterator(members_.end()));
  members_.erase(begin, members_.end());
  Close(Value(std::move(object)));
}

void TreeBuilder::Key(std::string_view key) { key_.assign(key); }
void TreeBuilder::String(std::string_view text) { Add(Value(std::string(text))); }
void TreeBuilder::Number(double value, std::string_view text) {
  Add(Value(json::Number{.value = value, .text = std::string(text)}));
}
void TreeBuilder::Bool(bool value) { Add(Value(value)); }
void TreeBuilder::Null() { Add(Value()); }

void TreeBuilder::Add(Value v) {
  if (open_.empty()) {
    root_ = std::move(v);
  } else if (open_.back().is_array) {
    elements_.push_back(std::move(v));
  } else {
    members_.emplace_back(std::move(key_), std::move(v));
  }
}

void TreeBuilder::Close(Value container) {
  key_ = std::move(open_.back().key);
  open_.pop_back();
  Add(std::move(container));
}

}  // namespace vmledger::platform::json
