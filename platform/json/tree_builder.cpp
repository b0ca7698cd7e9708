/*
 * Turns the events of one document into a Value tree without recursion. A scalar goes straight to
 * Add(), which hands it to the innermost open container or, when none is open, makes it the root.
 * A Begin call records where its contents will start on the shared stack, and the matching End
 * call lifts everything from there upwards into a new container and passes it to Add() through
 * Close(). Events must therefore be properly nested, with Key() before each member's value.
 */
#include "platform/json/tree_builder.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <utility>

namespace vmledger::platform::json {
namespace {

constexpr std::size_t kInsertionSortMembers = 16;

}  // namespace

Value TreeBuilder::Take() { return std::exchange(root_, Value()); }

void TreeBuilder::BeginArray() {
  open_.push_back(Open{.is_array = true, .first = elements_.size(), .key = std::move(key_)});
}

// The elements must leave the stack before Close() runs: when the parent is an array too, Close()
// pushes the finished array onto this same stack, where it has to land right after the parent's
// earlier elements.
void TreeBuilder::EndArray() {
  const auto begin = elements_.begin() + static_cast<std::ptrdiff_t>(open_.back().first);
  Array array(std::make_move_iterator(begin), std::make_move_iterator(elements_.end()));
  elements_.erase(begin, elements_.end());
  Close(Value(std::move(array)));
}

void TreeBuilder::BeginObject() {
  open_.push_back(Open{.is_array = false, .first = members_.size(), .key = std::move(key_)});
}

void TreeBuilder::EndObject() { Close(Value(TakeMembers(open_.back().first))); }

Object TreeBuilder::TakeMembers(std::size_t first) {
  const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
  if (members_order_ == Members::kAsWritten) {
    Object object(std::make_move_iterator(begin), std::make_move_iterator(members_.end()));
    members_.erase(begin, members_.end());
    return object;
  }
  // The positions are sorted rather than the members, so each member moves once, into place.
  // Stable, so that among equal keys the last in the document stays last and is the one kept.
  // Objects of a few members, nearly all of them, are sorted in place by insertion.
  order_.resize(members_.size() - first);
  // For keys b, a, b at positions 5, 6, 7 the sorted order is 6, 5, 7. Position 5 is followed by
  // an equal key and is dropped, so the object gets a from 6 and b from 7.
  std::iota(order_.begin(), order_.end(), first);
  const auto by_key = [this](std::size_t a, std::size_t b) { return members_[a].first < members_[b].first; };
  if (order_.size() <= kInsertionSortMembers) {
    for (std::size_t i = 1; i < order_.size(); ++i) {
      const std::size_t moved = order_[i];
      std::size_t hole = i;
      // The strict comparison stops at an equal key, which keeps this sort stable like the one
      // below.
      for (; hole > 0 && by_key(moved, order_[hole - 1]); --hole) order_[hole] = order_[hole - 1];
      order_[hole] = moved;
    }
  } else {
    std::stable_sort(order_.begin(), order_.end(), by_key);
  }
  const auto repeated_later = [&](std::size_t i) {
    return i + 1 < order_.size() && members_[order_[i + 1]].first == members_[order_[i]].first;
  };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order_.size(); ++i) kept += repeated_later(i) ? 0 : 1;
  Object object;
  object.reserve(kept);
  for (std::size_t i = 0; i < order_.size(); ++i) {
    // A member is moved only after its key was compared with the next one, so no comparison reads
    // a moved-from key.
    if (!repeated_later(i)) object.push_back(std::move(members_[order_[i]]));
  }
  members_.erase(begin, members_.end());
  return object;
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

// While the container was open, key_ served its own members, so the key it stands under is brought
// back first. The pop must come before Add(), which would otherwise file the container inside
// itself.
void TreeBuilder::Close(Value container) {
  key_ = std::move(open_.back().key);
  open_.pop_back();
  Add(std::move(container));
}

}  // namespace vmledger::platform::json
