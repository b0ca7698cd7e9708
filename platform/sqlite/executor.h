#pragma once
// The four operations every statement runs through: on the connection itself, or inside a
// transaction on it. Each takes a context that can stop the statement: a cancelled context makes
// the call (or the next row) fail with "context canceled".

#include <memory>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sqlite/rows.h"
#include "platform/sqlite/value.h"

namespace vmledger::platform::sqlite {

class Statement;

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs every statement of `query` in turn; "?" placeholders take `args` in order across them.
  virtual Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, Args args = {}) = 0;

  // Prepares one statement for repeated use. It must not outlive the connection (or the
  // transaction it was prepared in).
  virtual Result<std::unique_ptr<Statement>> PrepareContext(const Context& ctx, std::string_view query) = 0;

  // Runs one statement and returns its rows; the rows hold the connection until closed.
  virtual Result<Rows> QueryContext(const Context& ctx, std::string_view query, Args args = {}) = 0;

  // Runs one statement and keeps its first row; errors show on the Row.
  virtual Row QueryRowContext(const Context& ctx, std::string_view query, Args args = {}) = 0;
};

}  // namespace vmledger::platform::sqlite
