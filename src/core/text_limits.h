// The longest texts the wide ODBC entry points take. Their length arguments
// are SQLSMALLINT (SQLDriverConnectW) and SQLINTEGER (SQLExecDirectW): a
// longer text cannot be passed whole, and passing a prefix of it would run
// or log in with something other than what the caller wrote.
#pragma once

#include <cstddef>

#include "core/error.h"

namespace vantorel {

inline constexpr std::size_t kMaxConnectionStringUnits = 32767;
inline constexpr std::size_t kMaxSqlUnits = 2147483647;

// A Config error for a connection string of more than 32,767 UTF-16 units.
Result<void> check_connection_string_length(std::size_t units);

// An Interface error for an SQL text of more than 2^31-1 UTF-16 units.
// Cheap: callers may check at argument-parsing time as well.
Result<void> check_sql_length(std::size_t units);

}  // namespace vantorel
