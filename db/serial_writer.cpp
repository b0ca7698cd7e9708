#include "db/serial_writer.h"

namespace vmledger::db {

platform::Error SerialWriter::Run(Op op) {
  auto tx = db_.BeginTx(platform::Context::Background());
  if (!tx) return tx.error();
  queries::Queries queries = queries::New(**tx);
  if (platform::Error failed = op(queries)) {
    (*tx)->Rollback().IgnoreError();  // the write's own error is the one to report
    return failed;
  }
  return (*tx)->Commit();
}

}  // namespace vmledger::db
