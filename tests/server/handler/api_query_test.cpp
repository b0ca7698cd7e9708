/*
 * Checks the query string parser with tables of accepted and refused inputs, run against one
 * declared set of parameters. A successful parse gives a map from name to integer, in which a
 * keyword parameter is represented by its position in the list of allowed words. A refused query
 * is judged by its full message, since that text tells the client which parameter to correct.
 */
#include "server/handler/api_query.h"

#include <gtest/gtest.h>

namespace vmledger::server::handler {
namespace {

platform::Result<QueryValues> Parse(std::string_view query) {
  // The order matters to callers: the parsed value is the index, so removed comes back as 2 and
  // reordering the words would change its meaning.
  static constexpr std::string_view kStates[] = {"all", "active", "removed"};
  // Both bounds are inclusive. The limit for after is eighteen nines, which fits a signed 64-bit
  // integer.
  return ParseQuery(query, {{"after", 0, 999'999'999'999'999'999}, {"limit", 1, 1000}, {"processed", 0, 1}},
                    {{"state", kStates}});
}

TEST(ParseQuery, AcceptedQueries) {
  const struct {
    std::string_view query;
    QueryValues want;
  } cases[] = {
      {"", {}},
      {"after=5", {{"after", 5}}},
      {"after=0&limit=1000&processed=1", {{"after", 0}, {"limit", 1000}, {"processed", 1}}},
      {"limit=007", {{"limit", 7}}},
      {"&after=3&&", {{"after", 3}}},
      {"%61fter=%34%32", {{"after", 42}}},
      {"after=999999999999999999", {{"after", 999'999'999'999'999'999}}},
      {"state=all", {{"state", 0}}},
      {"state=removed&limit=2", {{"state", 2}, {"limit", 2}}},
      {"state=%61ctive", {{"state", 1}}},
  };
  // Names and values are percent-decoded before they are matched, so %61fter=%34%32 reads as
  // after=42. Empty pieces between ampersands are skipped, and parameters that are not given are
  // absent from the map, not filled with defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    auto got = Parse(c.query);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseQuery, RejectedQueriesNameTheParameter) {
  const struct {
    std::string_view query;
    std::string_view message;
  } cases[] = {
      {"after=-1", "query parameter \"after\" must be a whole number from 0 to 999999999999999999"},
      {"after=", "query parameter \"after\" must be a whole number from 0 to 999999999999999999"},
      {"after", "query parameter \"after\" must be a whole number from 0 to 999999999999999999"},
      {"after=1.0", "query parameter \"after\" must be a whole number from 0 to 999999999999999999"},
      {"after=+1", "query parameter \"after\" must be a whole number from 0 to 999999999999999999"},
      {"after=%201", "query parameter \"after\" must be a whole number from 0 to 999999999999999999"},
      {"after=1000000000000000000", "query parameter \"after\" must be a whole number from 0 to 999999999999999999"},
      {"after=99999999999999999999999", "query parameter \"after\" must be a whole number from 0 to 999999999999999999"},
      {"limit=0", "query parameter \"limit\" must be a whole number from 1 to 1000"},
      {"limit=1001", "query parameter \"limit\" must be a whole number from 1 to 1000"},
      {"processed=2", "query parameter \"processed\" must be a whole number from 0 to 1"},
      {"processed=%zz", "query parameter \"processed\" must be a whole number from 0 to 1"},
      {"after=1&after=1", "query parameter \"after\" given twice"},
      {"state=Active", "query parameter \"state\" must be one of all, active, removed"},
      {"state=", "query parameter \"state\" must be one of all, active, removed"},
      {"state", "query parameter \"state\" must be one of all, active, removed"},
      {"state=1", "query parameter \"state\" must be one of all, active, removed"},
      {"state=active&state=active", "query parameter \"state\" given twice"},
      {"Limit=5", "unknown query parameter \"Limit\""},
      {"after=1&x=", "unknown query parameter \"x\""},
      {"%zz=1", "malformed query parameter name \"%zz\""},
  };
  // The two oversized numbers fail differently inside but must read the same: 1000000000000000000
  // fits 64 bits and is merely out of range, while the 23-digit one does not fit at all. A
  // repeated name is refused even when both values agree, and state=1 is refused because the index
  // is not an accepted spelling.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    auto got = Parse(c.query);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ParseQuery, AnEndpointWithoutParametersRejectsEveryName) {
  // An empty query is valid even where nothing is declared.
  EXPECT_TRUE(ParseQuery("", {}).ok());
  EXPECT_EQ(ParseQuery("limit=5", {}).error().message(), "unknown query parameter \"limit\"");
}

}  // namespace
}  // namespace vmledger::server::handler
