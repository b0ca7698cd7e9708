#pragma once
// A Writer that runs each write as a transaction of its own, on the caller's thread, one at a
// time (the connection serialises them). The completion runs before Submit returns.

#include "db/writer.h"
#include "platform/sqlite/connection.h"

namespace vmledger::db {

class SerialWriter final : public Writer {
 public:
  // `db` must outlive the writer.
  explicit SerialWriter(platform::sqlite::Connection& db) : db_(db) {}
  SerialWriter(const SerialWriter&) = delete;
  SerialWriter& operator=(const SerialWriter&) = delete;

  void Submit(Op op, Completion done) override { done(Run(std::move(op))); }
  platform::Error Run(Op op) override;

 private:
  platform::sqlite::Connection& db_;
};

}  // namespace vmledger::db
