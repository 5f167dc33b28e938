/*
 * Checks a text's length in UTF-16 units against the header's limits: at or below the limit it
 * succeeds, above it returns an error naming the length and the maximum, a config error for a
 * connection string and an interface error for SQL.
 */
#include "core/text_limits.h"

#include <string>

namespace vantorel {

Result<void> check_connection_string_length(std::size_t units) {
    if (units <= kMaxConnectionStringUnits) return {};
    return std::unexpected(CoreError::config("la cadena de conexion tiene " + std::to_string(units) +
                                             " unidades UTF-16 y el maximo es " +
                                             std::to_string(kMaxConnectionStringUnits)));
}

Result<void> check_sql_length(std::size_t units) {
    if (units <= kMaxSqlUnits) return {};
    return std::unexpected(CoreError::interface("el texto SQL tiene " + std::to_string(units) +
                                                " unidades UTF-16 y el maximo es " + std::to_string(kMaxSqlUnits)));
}

}  // namespace vantorel
