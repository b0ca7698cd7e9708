// The group-commit writer on a migrated database file: what each write learns, what is stored.
#include "db/group_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "platform/sync/mutex.h"
#include "tests/support/temp_dir.h"

namespace vmledger::db {
namespace {

using platform::Context;
using platform::Error;
using queries::CreateEventParams;
using queries::Events;

CreateEventParams Params(const std::string& cloud_id) {
  CreateEventParams p;
  p.CloudId = cloud_id;
  p.Source = "https://vc.example/sdk";
  p.EventTime = {1726279311, true};
  p.ChainId = "7";
  p.VmId = {"vm-" + cloud_id, true};
  p.VmName = {"name-" + cloud_id, true};
  p.EventKey = {"11", true};
  return p;
}

// One insert: the op stores the row it got back in `row`.
Writer::Op Insert(const std::string& cloud_id, std::shared_ptr<Events> row = std::make_shared<Events>()) {
  return [params = Params(cloud_id), row](queries::Queries& tx) {
    auto created = tx.CreateEvent(Context::Background(), params);
    if (!created.ok()) return created.error();
    *row = std::move(*created);
    return Error();
  };
}

// Holds the writer's thread inside a write of its own until Open, so that whatever is submitted
// meanwhile waits in the queue and goes into the next transaction together.
class Gate final {
 public:
  explicit Gate(Writer& writer) {
    writer.Submit(
        [this](queries::Queries&) {
          entered_.count_down();
          open_.wait();
          return Error();
        },
        [](Error) {});
    entered_.wait();
  }
  void Open() { open_.count_down(); }

 private:
  std::latch entered_{1};
  std::latch open_{1};
};

// The outcome of one submitted write, filled in by its completion.
struct Outcome {
  std::shared_ptr<Events> row = std::make_shared<Events>();
  std::promise<Error> error;
  std::future<Error> settled = error.get_future();
};

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::New(logger_, dir_ / "db.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    ASSERT_TRUE(db::RunMigrations(*db_).ok());
  }

  void Exec(const std::string& sql) {
    auto done = db_->DB().ExecContext(Context::Background(), sql);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }

  // Submits every id while the writer is held, so that all of them make one group.
  std::vector<std::unique_ptr<Outcome>> SubmitAsOneGroup(const std::vector<std::string>& ids) {
    Gate gate(db_->Writer());
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (const std::string& id : ids) {
      auto& o = outcomes.emplace_back(std::make_unique<Outcome>());
      db_->Writer().Submit(Insert(id, o->row), [o = o.get()](Error e) { o->error.set_value(std::move(e)); });
    }
    gate.Open();
    for (auto& o : outcomes) o->settled.wait();
    return outcomes;
  }

  // CloudId -> Eid of every stored row, read on a connection of the test's own.
  std::map<std::string, std::int64_t> Stored() {
    std::map<std::string, std::int64_t> rows;
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2((dir_ / "db.sqlite3").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, R"(SELECT "CloudId", "Eid" FROM "Events")", -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return rows;
  }

  // The lines the database logged, in order.
  std::vector<std::string> Logged() {
    platform::sync::MutexLock lock(log_mu_);
    return log_;
  }

  testing::TempDir dir_;
  platform::sync::Mutex log_mu_;
  std::vector<std::string> log_ GUARDED_BY(log_mu_);
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText,
                      [this](std::string_view line) {
                        platform::sync::MutexLock lock(log_mu_);
                        log_.emplace_back(line);
                      },
                      [] { return log::Time{}; }};
  std::unique_ptr<Database> db_;
};

TEST_F(WriterTest, ConcurrentWritersEachGetTheirOwnRowInCommitOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  platform::sync::Mutex mu;
  std::vector<std::int64_t> eids_in_completion_order;  // guarded by mu
  std::map<std::string, Events> answered;              // guarded by mu
  std::vector<std::string> errors;                     // guarded by mu
  std::set<std::thread::id> completing_threads;        // guarded by mu
  std::latch all_settled(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto row = std::make_shared<Events>();
        db_->Writer().Submit(Insert(id, row), [&, id, row](Error e) {
          {
            platform::sync::MutexLock lock(mu);
            completing_threads.insert(std::this_thread::get_id());
            if (e) {
              errors.push_back(id + ": " + e.message());
            } else {
              eids_in_completion_order.push_back(row->Eid);
              answered.emplace(id, *row);
            }
          }
          all_settled.count_down();
        });
      }
    });
  }
  std::set<std::thread::id> submitting_threads;
  for (auto& t : threads) {
    submitting_threads.insert(t.get_id());
    t.join();
  }
  all_settled.wait();

  platform::sync::MutexLock lock(mu);
  EXPECT_EQ(errors, std::vector<std::string>{});
  // Every completion is called by the writer's one thread, right after its commit.
  ASSERT_EQ(completing_threads.size(), 1u);
  EXPECT_EQ(submitting_threads.count(*completing_threads.begin()), 0u);
  ASSERT_EQ(answered.size(), static_cast<size_t>(kThreads * kPerThread));
  for (size_t i = 1; i < eids_in_completion_order.size(); ++i) {
    ASSERT_LT(eids_in_completion_order[i - 1], eids_in_completion_order[i]) << "completion " << i;
  }
  const std::map<std::string, std::int64_t> stored = Stored();
  ASSERT_EQ(stored.size(), answered.size());
  for (const auto& [id, row] : answered) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row.CloudId, id);  // its own row, not a neighbour's
    EXPECT_EQ(row.VmName.String, "name-" + id);
    EXPECT_EQ(stored.at(id), row.Eid);
  }
}

TEST_F(WriterTest, AFailingWriteFailsAloneInItsGroup) {
  Exec(R"(CREATE TRIGGER refuse BEFORE INSERT ON "Events" WHEN NEW."CloudId" GLOB 'refused*'
          BEGIN SELECT RAISE(ABORT, 'refused by the test'); END)");
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  } cases[] = {
      {"first", {"refused-a", "b", "c"}},
      {"middle", {"d", "refused-e", "f"}},
      {"last", {"g", "h", "refused-i"}},
      {"every one", {"refused-j", "refused-k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::int64_t> before = Stored();
    auto outcomes = SubmitAsOneGroup(c.ids);
    const std::map<std::string, std::int64_t> after = Stored();
    std::int64_t last_eid = before.empty() ? 0 : std::prev(before.end())->second;
    size_t stored = 0;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      SCOPED_TRACE(c.ids[i]);
      const Error e = outcomes[i]->settled.get();
      if (c.ids[i].starts_with("refused")) {
        EXPECT_NE(e.message().find("refused by the test"), std::string::npos) << e.message();
        EXPECT_EQ(after.count(c.ids[i]), 0u);
      } else {
        ASSERT_TRUE(e.ok()) << e.message();
        EXPECT_GT(outcomes[i]->row->Eid, last_eid);
        last_eid = outcomes[i]->row->Eid;
        EXPECT_EQ(after.at(c.ids[i]), last_eid);
        ++stored;
      }
    }
    EXPECT_EQ(after.size(), before.size() + stored);
  }
}

TEST_F(WriterTest, AFailingOpIsUndoneWholeAndAlone) {
  Exec(R"(CREATE TRIGGER refuse BEFORE INSERT ON "Events" WHEN NEW."CloudId" = 'refused'
          BEGIN SELECT RAISE(ABORT, 'refused by the test'); END)");
  Gate gate(db_->Writer());
  std::promise<Error> a, pair, b;
  db_->Writer().Submit(Insert("a"), [&](Error e) { a.set_value(e); });
  // Two statements in one write: the second fails, so the first must go too.
  db_->Writer().Submit(
      [first = Insert("pair-first"), second = Insert("refused")](queries::Queries& tx) {
        if (Error e = first(tx)) return e;
        return second(tx);
      },
      [&](Error e) { pair.set_value(e); });
  db_->Writer().Submit(Insert("b"), [&](Error e) { b.set_value(e); });
  gate.Open();
  EXPECT_TRUE(a.get_future().get().ok());
  EXPECT_NE(pair.get_future().get().message().find("refused by the test"), std::string::npos);
  EXPECT_TRUE(b.get_future().get().ok());
  EXPECT_EQ(Stored(), (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
}

// What an op or a completion throws stays with its own write: the writer's threads go on.
TEST_F(WriterTest, ThrowingOpsAndCompletionsFailAlone) {
  Gate gate(db_->Writer());
  std::promise<Error> before, thrown_op, after;
  std::promise<void> thrower_called;
  db_->Writer().Submit(Insert("before"), [&](Error e) { before.set_value(e); });
  db_->Writer().Submit([](queries::Queries&) -> Error { throw std::runtime_error("op boom"); },
                       [&](Error e) { thrown_op.set_value(e); });
  db_->Writer().Submit([](queries::Queries&) -> Error { throw 42; }, [](Error) {});
  db_->Writer().Submit(Insert("completion-throws"), [&](Error) {
    thrower_called.set_value();
    throw std::runtime_error("completion boom");
  });
  db_->Writer().Submit(Insert("after"), [&](Error e) { after.set_value(e); });
  gate.Open();
  EXPECT_TRUE(before.get_future().get().ok());
  EXPECT_EQ(thrown_op.get_future().get().message(), "write failed: op boom");
  thrower_called.get_future().wait();
  EXPECT_TRUE(after.get_future().get().ok());
  // A later group is still taken and answered.
  std::promise<Error> later;
  db_->Writer().Submit(Insert("later"), [&](Error e) { later.set_value(e); });
  EXPECT_TRUE(later.get_future().get().ok());

  const auto stored = Stored();
  EXPECT_EQ(stored.count("before") + stored.count("completion-throws") + stored.count("after") + stored.count("later"),
            4u);
  const std::vector<std::string> lines = Logged();
  const auto faults = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("level=ERROR ") != std::string::npos &&
           line.find("msg=\"database writer: a completion failed\" error=\"completion boom\"") != std::string::npos;
  });
  EXPECT_EQ(faults, 1) << ::testing::PrintToString(lines);
}

TEST_F(WriterTest, AFailingCommitFailsTheWholeGroupAndStoresNoneOfIt) {
  // A deferred foreign key is checked at COMMIT: the poisoned write succeeds on its own, and
  // its group's commit fails.
  Exec(R"(CREATE TABLE parent (id INTEGER PRIMARY KEY);
          CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);
          CREATE TRIGGER poison AFTER INSERT ON "Events" WHEN NEW."CloudId" = 'poison'
          BEGIN INSERT INTO child VALUES (42); END)");
  auto outcomes = SubmitAsOneGroup({"a", "poison", "b", "c"});
  for (auto& o : outcomes) {
    EXPECT_EQ(o->settled.get().message(), "constraint failed: FOREIGN KEY constraint failed (787)");
  }
  EXPECT_TRUE(Stored().empty());

  auto row = std::make_shared<Events>();
  ASSERT_TRUE(db_->Writer().Run(Insert("after", row)).ok());
  EXPECT_EQ(row->Eid, 1);  // nothing of the failed group was kept, not even its keys
  EXPECT_EQ(Stored(), (std::map<std::string, std::int64_t>{{"after", 1}}));
}

TEST_F(WriterTest, ARollbackByTheEngineFailsTheWritesBeforeItAndTheRestGoOn) {
  Exec(R"(CREATE TRIGGER undo BEFORE INSERT ON "Events" WHEN NEW."CloudId" = 'undo'
          BEGIN SELECT RAISE(ROLLBACK, 'rolled back by the test'); END)");
  auto outcomes = SubmitAsOneGroup({"a", "b", "undo", "c", "d"});
  for (int i : {0, 1, 2}) {
    const Error e = outcomes[i]->settled.get();
    EXPECT_NE(e.message().find("rolled back by the test"), std::string::npos) << i << ": " << e.message();
  }
  for (int i : {3, 4}) {
    const Error e = outcomes[i]->settled.get();
    EXPECT_TRUE(e.ok()) << i << ": " << e.message();
  }
  EXPECT_EQ(Stored(), (std::map<std::string, std::int64_t>{{"c", 1}, {"d", 2}}));
}

TEST_F(WriterTest, AFullDatabaseFailsEachWriteAndStoringResumesWithRoom) {
  auto pages = db_->DB().QueryRowContext(Context::Background(), "PRAGMA page_count");
  std::int64_t page_count = 0;
  ASSERT_TRUE(pages.Read(0, page_count).ok());
  ASSERT_TRUE(pages.Close().ok());
  Exec("PRAGMA max_page_count = " + std::to_string(page_count));
  // Rows that still fit the last pages go in; then the file is full.
  Error full;
  for (int i = 0; i < 1000 && full.ok(); ++i) full = db_->Writer().Run(Insert("fill-" + std::to_string(i)));
  ASSERT_EQ(full.message(), "database or disk is full (13)");
  const std::map<std::string, std::int64_t> filled = Stored();

  auto outcomes = SubmitAsOneGroup({"x", "y", "z"});
  for (auto& o : outcomes) EXPECT_EQ(o->settled.get().message(), "database or disk is full (13)");
  EXPECT_EQ(Stored(), filled);

  Exec("PRAGMA max_page_count = 1000000");
  auto row = std::make_shared<Events>();
  const Error again = db_->Writer().Run(Insert("room", row));
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(Stored().at("room"), row->Eid);
}

// Waits until a write submitted with SubmitOrCommitHere is committed on the calling thread: the
// writer's thread needs a moment after its last commit before it sleeps.
void CommitOneHere(Writer& writer) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread::id ran_on;
    writer.SubmitOrCommitHere(
        [&ran_on](queries::Queries&) {
          ran_on = std::this_thread::get_id();
          return Error();
        },
        [](Error) {});
    if (ran_on == std::this_thread::get_id()) return;
  }
  ADD_FAILURE() << "an idle writer never committed on the caller's thread";
}

TEST_F(WriterTest, AnIdleWriterCommitsHereWhileWritesMeanwhileQueueForItsThread) {
  Writer& writer = db_->Writer();
  CommitOneHere(writer);

  // A write committed here is answered here, before the call returns.
  std::thread::id op_thread;
  std::thread::id completion_thread;
  std::latch entered(1);
  std::latch open(1);
  auto here_row = std::make_shared<Events>();
  std::thread caller([&] {
    writer.SubmitOrCommitHere(
        [&, insert = Insert("here", here_row)](queries::Queries& tx) {
          op_thread = std::this_thread::get_id();
          entered.count_down();
          open.wait();
          return insert(tx);
        },
        [&](Error e) {
          EXPECT_TRUE(e.ok()) << e.message();
          completion_thread = std::this_thread::get_id();
        });
  });
  const std::thread::id caller_id = caller.get_id();
  entered.wait();
  ASSERT_EQ(op_thread, caller_id);

  // While the caller holds the connection, other writes queue; Stop waits for all of them.
  std::vector<std::unique_ptr<Outcome>> queued;
  std::vector<std::thread::id> queued_threads(3);
  for (int i = 0; i < 3; ++i) {
    auto& o = queued.emplace_back(std::make_unique<Outcome>());
    writer.Submit(Insert("queued-" + std::to_string(i), o->row), [&, o = o.get(), i](Error e) {
      queued_threads[i] = std::this_thread::get_id();
      o->error.set_value(std::move(e));
    });
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    writer.Stop();
    stopped = true;
  });
  // Time for a Stop that would not wait to return; one that waits cannot return before `open`.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped) << "Stop returned while a caller was committing";
  open.count_down();
  caller.join();
  stopper.join();
  EXPECT_EQ(completion_thread, caller_id);

  const std::map<std::string, std::int64_t> stored = Stored();
  ASSERT_EQ(stored.count("here"), 1u);
  EXPECT_EQ(stored.at("here"), here_row->Eid);
  std::int64_t previous = here_row->Eid;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Settled before Stop returned, on the writer's own thread, after the caller's commit.
    ASSERT_EQ(queued[i]->settled.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(queued[i]->settled.get().ok());
    EXPECT_NE(queued_threads[i], caller_id);
    EXPECT_NE(queued_threads[i], std::this_thread::get_id());
    EXPECT_GT(queued[i]->row->Eid, previous);
    previous = queued[i]->row->Eid;
    EXPECT_EQ(stored.at("queued-" + std::to_string(i)), queued[i]->row->Eid);
  }
}

TEST_F(WriterTest, StopCommitsWhatItAcceptedAndRefusesTheRest) {
  constexpr int kThreads = 6;
  platform::sync::Mutex mu;
  std::map<std::string, std::string> outcomes;  // guarded by mu; "" when stored
  // Stop comes once some writes are in, while the others keep coming.
  std::atomic<int> committed{0};
  std::promise<void> some_committed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Keeps submitting until a write is refused: everything after that is refused too.
      for (int i = 0;; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::promise<Error> settled;
        db_->Writer().Submit(Insert(id), [&](Error e) { settled.set_value(std::move(e)); });
        const Error e = settled.get_future().get();
        {
          platform::sync::MutexLock lock(mu);
          outcomes[id] = e.message();
        }
        if (e) return;
        if (++committed == 50) some_committed.set_value();
      }
    });
  }
  some_committed.get_future().wait();
  db_->Writer().Stop();
  for (auto& t : threads) t.join();

  const std::map<std::string, std::int64_t> stored = Stored();
  platform::sync::MutexLock lock(mu);
  size_t refused = 0;
  for (const auto& [id, error] : outcomes) {
    SCOPED_TRACE(id);
    if (error.empty()) {
      EXPECT_EQ(stored.count(id), 1u) << "answered as stored, but not in the file";
    } else {
      EXPECT_EQ(error, "database writer has stopped");
      EXPECT_EQ(stored.count(id), 0u);
      ++refused;
    }
  }
  EXPECT_EQ(refused, static_cast<size_t>(kThreads));
  EXPECT_EQ(stored.size(), outcomes.size() - refused);

  // Once stopped, a write is refused on the caller's own thread, before Submit returns.
  bool called = false;
  db_->Writer().Submit(Insert("late"), [&](Error e) {
    called = true;
    EXPECT_EQ(e.message(), "database writer has stopped");
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(db_->Writer().Run(Insert("late")).message(), "database writer has stopped");
}

}  // namespace
}  // namespace vmledger::db
