// The write of a CloudEvents request on a real, migrated database file.
#include "server/handler/store_cloud_events.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "tests/support/temp_dir.h"

namespace vmledger::server::handler {
namespace {

using db::queries::CreateEventParams;
using platform::Context;

class StoreCloudEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::New(logger_, dir_ / "db.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error().message();
    database_ = std::move(*db);
    ASSERT_TRUE(db::RunMigrations(*database_).ok());
    // A row the table refuses, to make a write fail part of the way through.
    Exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON \"Events\" WHEN NEW.CloudId = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }

  void Exec(const std::string& sql) {
    auto done = database_->DB().ExecContext(Context::Background(), sql);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }

  static CreateEventParams Row(std::string id, std::string source = "https://vc/sdk") {
    CreateEventParams row;
    row.CloudId = std::move(id);
    row.Source = std::move(source);
    row.ChainId = "1";
    return row;
  }

  // Stores `rows` through the writer: (eid, duplicate) per row, or the write's error.
  platform::Result<std::vector<std::pair<std::int64_t, bool>>> Store(std::vector<CreateEventParams> rows) {
    auto out = std::make_shared<std::vector<StoredEvent>>();
    if (platform::Error e = database_->Writer().Run(StoreCloudEvents(std::move(rows), out))) return e;
    std::vector<std::pair<std::int64_t, bool>> answers;
    for (const StoredEvent& s : *out) answers.emplace_back(s.eid, s.duplicate);
    return answers;
  }

  std::int64_t Count() {
    auto rows = database_->Queries().ListUnprocessedEvents(Context::Background());
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? static_cast<std::int64_t>(rows->size()) : -1;
  }

  testing::TempDir dir_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText, [](std::string_view) {}, [] { return log::Time{}; }};
  std::unique_ptr<db::Database> database_;
};

using Answers = std::vector<std::pair<std::int64_t, bool>>;

TEST_F(StoreCloudEventsTest, RedeliveriesAnswerWithTheStoredRow) {
  auto first = Store({Row("a"), Row("b")});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, (Answers{{1, false}, {2, false}}));

  // Again, with a new one between, an id from another source, and a copy within the request.
  auto again = Store({Row("b"), Row("c"), Row("a", "https://other/sdk"), Row("c"), Row("a")});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, (Answers{{2, true}, {3, false}, {4, false}, {3, true}, {1, true}}));
  EXPECT_EQ(Count(), 4);

  auto empty = Store({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The older router gives every delivery a new id: the vCenter and the event key still tell it.
TEST_F(StoreCloudEventsTest, AnEventKeyOfOneVcenterIdentifiesTheEventWhateverItsId) {
  const auto keyed = [](std::string id, const char* vcenter, const char* key) {
    CreateEventParams row = Row(std::move(id));
    row.EventKey = {key, true};
    if (vcenter != nullptr) row.Vcenter = {vcenter, true};
    return row;
  };
  auto first = Store({keyed("u1", "vc.example", "9001"), keyed("u2", "vc.example", "0")});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, (Answers{{1, false}, {2, false}}));

  auto again = Store({
      keyed("u3", "vc.example", "9001"),   // a redelivery with a new id
      keyed("u4", "vc.other", "9001"),     // the same key of another vCenter
      keyed("u5", "vc.example", "0"),      // no key given: nothing to compare
      keyed("u6", nullptr, "9001"),        // no vCenter: nothing to compare
      keyed("u7", "vc.example", "9002"),
      keyed("u8", "vc.example", "9002"),   // a copy within the request
  });
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, (Answers{{1, true}, {3, false}, {4, false}, {5, false}, {6, false}, {6, true}}));
  EXPECT_EQ(Count(), 6);
}

TEST_F(StoreCloudEventsTest, AFailedInsertStoresNothingOfTheRequest) {
  auto failed = Store({Row("x"), Row("y"), Row("boom"), Row("z")});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("refused"), std::string::npos) << failed.error().message();
  EXPECT_EQ(Count(), 0);

  // The same events without the refused one are all new: nothing of the failed write stayed.
  auto stored = Store({Row("x"), Row("y"), Row("z")});
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  for (const auto& [eid, duplicate] : *stored) EXPECT_FALSE(duplicate) << eid;
  EXPECT_EQ(Count(), 3);
}

}  // namespace
}  // namespace vmledger::server::handler
