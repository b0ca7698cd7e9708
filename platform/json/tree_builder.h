#pragma once
// Builds a Value tree from a document's events: the handler behind Parse(), and what a typed
// reader hands a free-form value to. Not thread-safe; one document (or one value) at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/document_handler.h"
#include "platform/json/value.h"

namespace vmledger::platform::json {

// Containers under construction wait on a stack of their own, so building does not recurse
// however deep the document nests. Their elements and members gather on two stacks shared by
// every open container, so each container is allocated once, at its final size, when it closes,
// rather than grown member by member. The stacks keep their storage from one value to the next.
class TreeBuilder final : public DocumentHandler {
 public:
  enum class Members {
    kAsWritten,    // in document order, repeated keys included (Parse)
    kSortedByKey,  // as a map keeps them: sorted by key byte by byte, of a repeated key the last (DecodeAny)
  };

  explicit TreeBuilder(Members members = Members::kAsWritten) : members_order_(members) {}
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // The value completed last, moved out; null before any. Ready for the next value after.
  Value Take();

  void BeginObject() override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;
  void Key(std::string_view key) override;
  void String(std::string_view text) override;
  void Number(double value, std::string_view text) override;
  void Bool(bool value) override;
  void Null() override;

 private:
  struct Open {
    bool is_array;
    std::size_t first;  // where its elements (or members) begin on their stack
    std::string key;    // the key it stands under in its parent, when that is an object
  };

  void Add(Value v);
  void Close(Value container);
  // The members of the innermost object, from `first` on the stack, in the builder's order.
  Object TakeMembers(std::size_t first);

  Members members_order_;
  Value root_;
  std::vector<Open> open_;
  Array elements_;  // of the open arrays, innermost last
  Object members_;  // of the open objects, innermost last
  std::string key_;
  std::vector<std::size_t> order_;  // scratch of TakeMembers: positions on the members' stack
};

}  // namespace vmledger::platform::json
