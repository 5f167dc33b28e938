// Reading the driver's catalog: text and numbers out of catalog result
// columns, a table's key columns and its declared column types.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/cursor.h"
#include "core/error.h"

namespace vantorel {

class Lease;

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string_view trim_space(std::string_view text) noexcept;

// A decimal integer: an optional single sign ("-" only for signed types),
// then one or more digits; nullopt when it does not fit T.
template <class T>
std::optional<T> parse_integer(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (!negative) {
        if (magnitude > kMax) return std::nullopt;
        return static_cast<T>(magnitude);
    }
    if constexpr (std::is_signed_v<T>) {
        if (magnitude == 0) return T{0};
        if (magnitude > kMax + 1) return std::nullopt;
        // -(magnitude - 1) - 1 stays in range for the most negative value.
        return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
    return std::nullopt;
}

// Catalog name arguments have SQLSMALLINT lengths.
SQLSMALLINT catalog_name_length(const std::u16string& units) noexcept;

// One catalog column as UTF-8 text; nullopt for NULL.
Result<std::optional<std::string>> catalog_text(SQLHSTMT statement, SQLUSMALLINT column, CellBuffer& buffer);

// A numeric catalog column: NULL or unparsable reads as nullopt.
template <class T>
Result<std::optional<T>> catalog_number(SQLHSTMT statement, SQLUSMALLINT column, CellBuffer& buffer) {
    auto text = catalog_text(statement, column, buffer);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::nullopt;
    return parse_integer<T>(trim_space(**text));
}

// A column of a table as the driver's catalog (SQLColumns) describes it.
struct TableColumn {
    std::u16string name;
    std::string type_name;
    std::int16_t data_type = 0;
    std::optional<std::uint64_t> column_size;
    std::optional<std::int16_t> decimal_digits;
};

// The table's columns in their catalog order. Names are matched as given.
Result<std::vector<TableColumn>> table_columns_on(SQLHDBC connection, std::u16string_view schema,
                                                  std::u16string_view table);

// The key columns of a table: its primary key in key order, else the
// columns of a unique index, each once; empty when it has neither. A
// failing catalog query is returned as it is.
Result<std::vector<std::u16string>> primary_key_columns(Lease& lease, std::u16string_view schema,
                                                        std::u16string_view table);

}  // namespace vantorel
