/*
 * Reads a stored procedure's parameter list from the ODBC catalog, checks text arguments against
 * the declared types, and runs the procedure as a CALL with one marker per parameter. Non-LOB
 * parameters are bound as UTF-16 text; non-empty input values of the CLOB family are sent in
 * pieces once the driver asks for them. Every bound buffer lives in a ProcParamBuffer owned by the
 * returned ProcCursor, which frees its statement before those buffers. The cursor then walks the
 * result sets that have columns, skipping the others. When SQLMoreResults reports no more data,
 * finish_out reads the OUT and INOUT buffers into out_values_.
 */
#include "core/proc.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/bind.h"
#include "core/catalog.h"
#include "core/odbc/diag.h"
#include "core/odbc/utf16.h"
#include "core/text_limits.h"

namespace vantorel {
namespace {

using odbc::succeeded;

// Binding larger values would give every call a buffer of the catalog's
// size, up to gigabytes for a long VARCHAR; longer texts go as Clobs.
constexpr std::uint64_t kMaxBindUnits = 65536;
// Size of each SQLPutData piece before piece_end moves it back to a character start: a 2.5 MiB
// text goes as pieces of about 1 MiB, 1 MiB and 0.5 MiB.
constexpr std::size_t kLobPieceBytes = 1048576;
// Reads the statement's current diagnostics, so it must run before anything that clears them, such
// as SQLCancel.
CoreError statement_error(SQLHSTMT statement) { return odbc::error_from(SQL_HANDLE_STMT, statement); }

// The W functions take their input strings as non-const SQLWCHAR*; this cast lets u16string data
// be passed in place, without a copy.
SQLWCHAR* wide(const char16_t* units) noexcept {
    return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(units));
}

// Messages are joined in one buffer; GCC 12 also misreads the inlined
// operator+ chains (a false -Wrestrict).
template <class... Parts>
std::string concat(const Parts&... parts) {
    // Each part must convert to std::string_view (std::string, string_view or a literal); the fold
    // appends them left to right into one string.
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

// Named wrapper so it can also be handed to std::any_of as a predicate.
bool is_digit(char c) noexcept { return is_ascii_digit(c); }

// Only a to z change; other bytes, including those of UTF-8 sequences, are copied unchanged.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equals_ignoring_case(std::string_view text, std::string_view upper) {
    // Comparing sizes first skips building the upper-case copy when the lengths already differ.
    return text.size() == upper.size() && ascii_upper(text) == upper;
}

// Optional sign, digits with an optional point (at least one digit),
// optional exponent; or inf, infinity, nan in any case.
bool is_float_literal(std::string_view text) {
    // The sign is removed first so "-inf" and "+NaN" reach the named forms; "+-1" then fails, as
    // '-' is not a digit.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    const std::string upper = ascii_upper(text);
    if (upper == "INF" || upper == "INFINITY" || upper == "NAN") return true;
    // `digits` counts integer and fraction digits together, so "5." and ".5" pass while "." alone
    // does not. Trace of "1.5e-3": i ends at 1, then 3 after the point, the exponent starts at 5,
    // and i ends at 6, the size, so the text is accepted.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        // An exponent marker with no digits after it, as in "1e" or "1e+", rejects the text.
        if (i == exponent_start) return false;
    }
    // Any trailing character rejects the text, as in "1.5x".
    return i == text.size();
}

// Columns are read in increasing order: SQLGetData may refuse to go back.
Result<ProcParam> read_catalog_row(SQLHSTMT statement, CellBuffer& buffer) {
    // Column numbers follow the SQLProcedureColumns result layout: 4 name, 5 direction, 6 data
    // type, 7 type name, 8 size, 10 decimal digits, 18 ordinal position.
    ProcParam param;
    auto name = catalog_text(statement, 4, buffer);
    if (!name) return std::unexpected(std::move(name.error()));
    auto direction = catalog_number<std::int16_t>(statement, 5, buffer);
    if (!direction) return std::unexpected(std::move(direction.error()));
    auto data_type = catalog_number<std::int16_t>(statement, 6, buffer);
    if (!data_type) return std::unexpected(std::move(data_type.error()));
    auto type_name = catalog_text(statement, 7, buffer);
    if (!type_name) return std::unexpected(std::move(type_name.error()));
    auto column_size = catalog_number<std::uint64_t>(statement, 8, buffer);
    if (!column_size) return std::unexpected(std::move(column_size.error()));
    auto decimal_digits = catalog_number<std::int16_t>(statement, 10, buffer);
    if (!decimal_digits) return std::unexpected(std::move(decimal_digits.error()));
    auto ordinal = catalog_number<std::int32_t>(statement, 18, buffer);
    if (!ordinal) return std::unexpected(std::move(ordinal.error()));

    // NULL catalog cells become empty strings or zeros, while the ordinal keeps its optional so a
    // missing one sorts last in proc_columns_on.
    param.name = name->value_or(std::string());
    param.type_name = type_name->value_or(std::string());
    param.column_size = column_size->value_or(0);
    param.direction = direction->value_or(0);
    param.data_type = data_type->value_or(0);
    param.decimal_digits = decimal_digits->value_or(0);
    param.ordinal = *ordinal;
    return param;
}

// Only the three direction codes from proc.h become markers in the CALL.
bool is_parameter_row(std::int16_t direction) noexcept {
    return direction == kParamIn || direction == kParamInOut || direction == kParamOut;
}

// OUT parameters send nothing; bind_wide leaves their indicator at SQL_NULL_DATA.
bool sends_input(const ProcParam& param) noexcept {
    return param.direction == kParamIn || param.direction == kParamInOut;
}

// `number` is the 1-based marker number; an empty name gives "parametro 3 ()".
std::string param_label(std::size_t number, const ProcParam& param) {
    return concat("parametro ", std::to_string(number), " (", param.name, ")");
}

// The text of a large value, bound with its length and sent in pieces once
// the driver asks for it; the token it hands back is the marker number.
Result<void> bind_lob(SQLHSTMT statement, std::size_t number, const ProcParam& param, std::string text,
                      ProcParamBuffer& buffer) {
    const std::size_t length = text.size();
    // The indicator is -100 - length, and it is a signed 64-bit value.
    constexpr auto kMaxLength = static_cast<std::size_t>(std::numeric_limits<SQLLEN>::max() - 99);
    if (length > kMaxLength) {
        return std::unexpected(
            CoreError::parameter(concat(param_label(number, param), ": tamano de LOB fuera de rango")));
    }
    *buffer.indicator = SQL_LEN_DATA_AT_EXEC(static_cast<SQLLEN>(length));
    // The text moves into the buffer so that it lives as long as the statement;
    // send_requested_lobs reads it from there when the driver asks for this marker.
    buffer.lob_text = std::move(text);
    // OUT never reaches this function, since bind_proc_params sends only input parameters here.
    const SQLSMALLINT io = param.direction == kParamInOut ? SQL_PARAM_INPUT_OUTPUT : SQL_PARAM_INPUT;
    // The parameter value pointer carries the marker number instead of an address: SQLParamData
    // hands it back as the token, so marker 3 comes back as pointer value 3.
    const SQLRETURN rc =
        SQLBindParameter(statement, static_cast<SQLUSMALLINT>(number), io, SQL_C_CHAR, SQL_LONGVARCHAR,
                         static_cast<SQLULEN>(param.column_size), param.decimal_digits,
                         reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(number)),
                         static_cast<SQLLEN>(length), buffer.indicator.get());
    if (!succeeded(rc)) return std::unexpected(statement_error(statement));
    return {};
}

Result<void> bind_wide(SQLHSTMT statement, std::size_t number, const ProcParam& param,
                       const std::optional<std::string>& text, ProcParamBuffer& buffer) {
    // A size of 0 becomes one unit, and large sizes are capped: VARCHAR(20) gives 20 units,
    // VARCHAR(1000000) gives 65536.
    const std::size_t units = param.column_size == 0
                                  ? 1
                                  : static_cast<std::size_t>(std::min(param.column_size, kMaxBindUnits));
    // One extra unit holds the terminator; make_unique value-initialises the array, so it starts
    // zero-filled, which finish_out relies on to find the end.
    buffer.wide = std::make_unique<char16_t[]>(units + 1);
    buffer.wide_units = units + 1;
    *buffer.indicator = SQL_NULL_DATA;
    if (sends_input(param) && text) {
        const std::u16string value = odbc::to_utf16(*text);
        // A value longer than the bind buffer is refused rather than cut, so the driver never
        // receives a truncated value.
        if (value.size() > units) {
            return std::unexpected(CoreError::parameter(
                concat(param_label(number, param), ": el valor (", std::to_string(value.size()),
                       " unidades) excede el buffer de ", std::to_string(units), " del bind")));
        }
        // Copying at most `units` units leaves the final zero in place; the indicator is in bytes,
        // so 5 units give 10.
        std::copy(value.begin(), value.end(), buffer.wide.get());
        *buffer.indicator = static_cast<SQLLEN>(value.size() * sizeof(char16_t));
    }
    const SQLSMALLINT io = param.direction == kParamInOut ? SQL_PARAM_INPUT_OUTPUT
                           : param.direction == kParamOut ? SQL_PARAM_OUTPUT
                                                          : SQL_PARAM_INPUT;
    // Every non-LOB parameter, whatever its declared type, is bound as wide text to SQL_VARCHAR;
    // numbers and dates reach the driver as text.
    const SQLRETURN rc = SQLBindParameter(statement, static_cast<SQLUSMALLINT>(number), io, SQL_C_WCHAR, SQL_VARCHAR,
                                          units, 0, buffer.wide.get(),
                                          static_cast<SQLLEN>((units + 1) * sizeof(char16_t)), buffer.indicator.get());
    if (!succeeded(rc)) return std::unexpected(statement_error(statement));
    return {};
}

// Buffers are appended in parameter order, so buffers[i] belongs to marker i + 1;
// send_requested_lobs maps tokens to buffers through that order. On failure the buffers bound so
// far stay in `buffers`.
Result<void> bind_proc_params(SQLHSTMT statement, std::span<const ProcParam> params,
                              std::span<const std::optional<ParamValue>> values,
                              std::vector<ProcParamBuffer>& buffers) {
    buffers.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ProcParam& param = params[i];
        const std::size_t number = i + 1;
        // Values shorter than `params`, or empty optionals, give a null pointer, which
        // param_value_to_text receives.
        const ParamValue* value = i < values.size() && values[i].has_value() ? &*values[i] : nullptr;
        std::optional<std::string> text = param_value_to_text(value);
        ProcParamBuffer& buffer = buffers.emplace_back();
        // An empty large value needs no pieces: it goes as ordinary text.
        const bool at_execution =
            sends_input(param) && classify_proc_param(param) == SqlTypeFamily::Clob && text && !text->empty();
        // The text is moved only on the LOB path; bind_wide takes it by reference.
        auto bound = at_execution ? bind_lob(statement, number, param, std::move(*text), buffer)
                                  : bind_wide(statement, number, param, text, buffer);
        if (!bound) return bound;
    }
    return {};
}

// Where the piece starting at `start` ends: at most a piece further, moved
// back so that no character is split (the driver may convert each piece on
// its own).
std::size_t piece_end(std::string_view text, std::size_t start) noexcept {
    // Trace: for start 0 in a 3 MiB text, limit is 1048576; if that byte is a UTF-8 continuation
    // byte (10xxxxxx), end steps back to the lead byte, so the character starts the next piece.
    const std::size_t limit = std::min(text.size(), start + kLobPieceBytes);
    std::size_t end = limit;
    while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // If stepping back reaches `start`, the cut falls back to `limit`, so each call still
    // advances.
    return end > start ? end : limit;
}

Result<void> put_pieces(SQLHSTMT statement, std::string_view text) {
    // An empty text sends no piece.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = piece_end(text, start);
        // SQLPutData takes a non-const pointer, hence the const_cast on data that is only read.
        const SQLRETURN rc = SQLPutData(statement, const_cast<char*>(text.data() + start),
                                        static_cast<SQLLEN>(end - start));
        if (!succeeded(rc)) return std::unexpected(statement_error(statement));
        start = end;
    }
    return {};
}

// Each SQL_NEED_DATA from SQLParamData names one data-at-execution parameter; after its pieces are
// sent, the next SQLParamData call either asks for another parameter or runs the statement.
Result<void> send_requested_lobs(SQLHSTMT statement, std::span<ProcParamBuffer> buffers) {
    for (;;) {
        SQLPOINTER token = nullptr;
        const SQLRETURN rc = SQLParamData(statement, &token);
        if (succeeded(rc) || rc == SQL_NO_DATA) return {};
        if (rc != SQL_NEED_DATA) return std::unexpected(statement_error(statement));
        const auto number = reinterpret_cast<std::uintptr_t>(token);
        // A token of 0, out of range, or naming a buffer without LOB text ends the exchange with
        // an error instead of sending the wrong data.
        if (number == 0 || number > buffers.size() || !buffers[number - 1].lob_text) {
            return std::unexpected(CoreError::parameter(
                concat("el driver pidio data-at-execution de un parametro no registrado como LOB (token ",
                       std::to_string(number), ")")));
        }
        if (auto sent = put_pieces(statement, *buffers[number - 1].lob_text); !sent) return sent;
    }
}

Result<void> execute_with_lobs(SQLHSTMT statement, std::u16string_view sql, std::span<ProcParamBuffer> buffers) {
    // The length is checked before it is narrowed to SQLINTEGER.
    if (auto fits = check_sql_length(sql.size()); !fits) return fits;
    const SQLRETURN rc = SQLExecDirectW(statement, wide(sql.data()), static_cast<SQLINTEGER>(sql.size()));
    if (succeeded(rc) || rc == SQL_NO_DATA) return {};
    // SQL_NEED_DATA is the expected answer when a parameter was bound for data at execution; any
    // other failure reads the diagnostics here.
    if (rc != SQL_NEED_DATA) return std::unexpected(statement_error(statement));
    auto sent = send_requested_lobs(statement, buffers);
    // A statement still waiting for data cannot be freed (the driver
    // manager answers HY010 and keeps it): the sequence is ended first. The
    // error was read before, as SQLCancel clears the diagnostics.
    if (!sent) SQLCancel(statement);
    return sent;
}

}  // namespace

// ---- catalog ------------------------------------------------------------------

Result<std::vector<ProcParam>> proc_columns_on(SQLHDBC connection, std::string_view schema, std::string_view proc) {
    // The catalog statement is local and freed on every return.
    auto statement = odbc::RawStatement::allocate(connection);
    if (!statement) return std::unexpected(std::move(statement.error()));
    const SQLHSTMT stmt = statement->handle();
    const std::u16string schema_units = odbc::to_utf16(schema);
    const std::u16string proc_units = odbc::to_utf16(proc);
    // Names go as given: the catalog is case-sensitive and the caller knows
    // how the system stored them.
    SQLRETURN rc = SQLProcedureColumnsW(stmt, nullptr, 0, wide(schema_units.c_str()), catalog_name_length(schema_units),
                                        wide(proc_units.c_str()), catalog_name_length(proc_units), nullptr, 0);
    if (!succeeded(rc)) return std::unexpected(statement_error(stmt));

    // One cell buffer serves every column of every row; it is left uninitialised, as each read
    // writes it first.
    const auto buffer = std::make_unique_for_overwrite<CellBuffer>();
    std::vector<ProcParam> params;
    for (;;) {
        rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) return std::unexpected(statement_error(stmt));
        auto param = read_catalog_row(stmt, *buffer);
        if (!param) return std::unexpected(std::move(param.error()));
        // Result columns and return values take no marker.
        if (is_parameter_row(param->direction)) params.push_back(std::move(*param));
    }
    // Both ordinals present: numeric order. Only one present: it goes first. Neither: false, so
    // stable_sort keeps catalog order. Ordinals [2, none, 1] become [1, 2, none].
    std::stable_sort(params.begin(), params.end(), [](const ProcParam& a, const ProcParam& b) {
        if (!a.ordinal || !b.ordinal) return a.ordinal.has_value() && !b.ordinal.has_value();
        return *a.ordinal < *b.ordinal;
    });
    return params;
}

Result<void> check_single_signature(std::span<const ProcParam> params, std::string_view method,
                                    std::string_view schema, std::string_view proc) {
    // Parameters without an ordinal are not counted. Ordinals 1, 2, 1, 2 sort to 1, 1, 2, 2, and
    // the repeated 1 is found; an empty list passes.
    std::vector<std::int32_t> ordinals;
    ordinals.reserve(params.size());
    for (const ProcParam& param : params)
        if (param.ordinal) ordinals.push_back(*param.ordinal);
    std::sort(ordinals.begin(), ordinals.end());
    if (std::adjacent_find(ordinals.begin(), ordinals.end()) == ordinals.end()) return {};
    return std::unexpected(CoreError::parameter(
        concat(method, ": ", schema, ".", proc,
               " tiene varias firmas en el catalogo (sobrecarga); no se puede elegir una")));
}

// Only the Text family is looked at again; every other family is kept as classify_sql_type gives
// it.
SqlTypeFamily classify_proc_param(const ProcParam& param) noexcept {
    const SqlTypeFamily family = classify_sql_type(param.data_type);
    if (family != SqlTypeFamily::Text) return family;
    // Some drivers report large objects with a plain character type code;
    // the type name still tells them apart.
    std::string_view name = param.type_name;
    // Case-insensitive substring search: each name character is upper-cased and compared with
    // `what`, which is already upper case. "dbclob" holds "CLOB"; a name shorter than `what` never
    // matches.
    const auto contains = [name](std::string_view what) {
        for (std::size_t i = 0; i + what.size() <= name.size(); ++i) {
            bool match = true;
            for (std::size_t j = 0; j < what.size() && match; ++j) {
                char c = name[i + j];
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                match = c == what[j];
            }
            if (match) return true;
        }
        return false;
    };
    if (contains("CLOB")) return SqlTypeFamily::Clob;
    if (contains("BLOB")) return SqlTypeFamily::Binary;
    return SqlTypeFamily::Text;
}

// ---- argument checks ------------------------------------------------------------

std::string declared_type(const ProcParam& param) {
    // With no type name from the catalog, the family's name stands in, and a size of 0 adds
    // nothing.
    const SqlTypeFamily family = classify_proc_param(param);
    std::string declared = param.type_name.empty() ? std::string(family_name(family)) : param.type_name;
    if (param.column_size == 0) return declared;
    switch (family) {
        case SqlTypeFamily::Decimal:
            // Decimal with size 9 and 2 digits gives "DECIMAL(9, 2)"; text and Clob get only the
            // size; other families none.
            return concat(declared, "(", std::to_string(param.column_size), ", ",
                          std::to_string(param.decimal_digits), ")");
        case SqlTypeFamily::Clob:
        case SqlTypeFamily::Text:
            return concat(declared, "(", std::to_string(param.column_size), ")");
        default:
            return declared;
    }
}

std::optional<std::string> check_proc_arg(const ProcParam& param, std::string_view text) {
    const SqlTypeFamily family = classify_proc_param(param);
    // Spaces are trimmed for the number, boolean and date checks; the Text length check below uses
    // the untrimmed text.
    const std::string_view trimmed = trim_space(text);
    const auto quoted = [text] { return concat("'", truncate_for_msg(text), "'"); };
    switch (family) {
        case SqlTypeFamily::Decimal: {
            // The check is on characters alone: "-12.50" passes, "abc" and "1e3" fail.
            const bool allowed = std::all_of(trimmed.begin(), trimmed.end(),
                                             [](char c) { return is_digit(c) || c == '-' || c == '.'; });
            const bool has_digit = std::any_of(trimmed.begin(), trimmed.end(), is_digit);
            if (!trimmed.empty() && allowed && has_digit) return std::nullopt;
            return concat(quoted(), " no es un numero valido para ", declared_type(param));
        }
        case SqlTypeFamily::Integer:
            // Passes when parse_integer accepts the trimmed text as a 64-bit integer.
            if (parse_integer<std::int64_t>(trimmed)) return std::nullopt;
            return concat(quoted(), " no es un entero valido para ", declared_type(param));
        case SqlTypeFamily::Float:
            if (is_float_literal(trimmed)) return std::nullopt;
            return concat(quoted(), " no es un numero valido para ", declared_type(param));
        case SqlTypeFamily::Bit:
            if (trimmed == "0" || trimmed == "1" || equals_ignoring_case(trimmed, "TRUE") ||
                equals_ignoring_case(trimmed, "FALSE")) {
                return std::nullopt;
            }
            return concat(quoted(), " no es un booleano valido para ", declared_type(param), " (0/1 o true/false)");
        case SqlTypeFamily::Date:
        case SqlTypeFamily::Time:
        case SqlTypeFamily::Timestamp:
            // Only emptiness is checked here; the format is not.
            if (!trimmed.empty()) return std::nullopt;
            return concat("valor vacio no valido para ", declared_type(param));
        case SqlTypeFamily::Text:
            // The length is measured with utf16_length against column_size: for VARCHAR(5),
            // "héllo" passes and "héllo!" fails.
            if (odbc::utf16_length(text) <= param.column_size) return std::nullopt;
            return concat("el valor ", quoted(), " excede el largo maximo ", std::to_string(param.column_size), " de ",
                          declared_type(param));
        case SqlTypeFamily::Clob:
        case SqlTypeFamily::Binary:
            return std::nullopt;
    }
    // Reached only for a family value outside those listed above.
    return std::nullopt;
}

std::string proc_validation_message(std::string_view schema, std::string_view proc,
                                    std::span<const ProcParamError> failures) {
    // Pointers are sorted so `failures` stays untouched; stable_sort keeps input order among equal
    // positions.
    std::vector<const ProcParamError*> ordered;
    ordered.reserve(failures.size());
    for (const ProcParamError& failure : failures) ordered.push_back(&failure);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ProcParamError* a, const ProcParamError* b) { return a->position < b->position; });
    std::string message = concat("call_proc_args: ", std::to_string(failures.size()),
                                 " parametro(s) invalido(s) para ", schema, ".", proc, ": ");
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const ProcParamError& f = *ordered[i];
        if (i != 0) message += "; ";
        // Positions are shown 1-based, as in "[2] p_name (VARCHAR(5)): ...".
        message += concat("[", std::to_string(f.position + 1), "] ", f.name, " (", f.declared, "): ", f.message);
    }
    // The messages quote argument values, so the joined text goes through scrub_password last.
    return scrub_password(message);
}

// ---- the call -------------------------------------------------------------------

std::string call_text(std::string_view schema, std::string_view proc, std::size_t markers) {
    // Schema "S", proc "P" and 3 markers give "{CALL S.P(?,?,?)}"; 0 markers give "{CALL S.P()}".
    // Names are inserted as given, without quoting.
    std::string text = "{CALL ";
    text.append(schema).append(".").append(proc).append("(");
    for (std::size_t i = 0; i < markers; ++i) text.append(i == 0 ? "?" : ",?");
    text.append(")}");
    return text;
}

Result<ProcCursor> call_proc_cursor_on(SQLHDBC connection, std::string_view schema, std::string_view proc,
                                       std::span<const ProcParam> params,
                                       std::span<const std::optional<ParamValue>> values) {
    if (params.size() > std::numeric_limits<SQLUSMALLINT>::max()) {
        // Marker numbers are 16-bit: more would wrap onto the first markers.
        return std::unexpected(CoreError::parameter(
            concat("demasiados parametros para una sentencia: ", std::to_string(params.size()), " (maximo 65535)")));
    }
    // Built before the statement exists, so a failure here allocates nothing.
    const std::u16string sql = odbc::to_utf16(call_text(schema, proc, params.size()));
    // The cursor owns the statement and the buffers from here on, so every
    // early return frees the statement before the buffers bound to it.
    ProcCursor cursor;
    auto statement = odbc::RawStatement::allocate(connection);
    if (!statement) return std::unexpected(std::move(statement.error()));
    // The statement moves into the cursor before binding, so any return below destroys the cursor
    // and frees the statement before the buffers it points into.
    cursor.statement_ = std::move(*statement);
    const SQLHSTMT stmt = cursor.statement_.handle();

    if (auto bound = bind_proc_params(stmt, params, values, cursor.buffers_); !bound)
        return std::unexpected(std::move(bound.error()));
    // Any buffer holding LOB text means the execution needs the SQLParamData exchange.
    const bool has_lobs = std::any_of(cursor.buffers_.begin(), cursor.buffers_.end(),
                                      [](const ProcParamBuffer& b) { return b.lob_text.has_value(); });
    if (has_lobs) {
        if (auto executed = execute_with_lobs(stmt, sql, cursor.buffers_); !executed)
            return std::unexpected(std::move(executed.error()));
    } else {
        if (auto executed = odbc::exec_direct(stmt, sql); !executed)
            return std::unexpected(std::move(executed.error()));
    }

    // Positions are recorded in parameter order; finish_out reads these buffers once the result
    // sets have run out.
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].direction == kParamOut || params[i].direction == kParamInOut) cursor.out_indices_.push_back(i);
    cursor.cell_ = std::make_unique_for_overwrite<CellBuffer>();

    // Results without columns, such as row counts, are skipped. If none has columns,
    // SQLMoreResults reaches SQL_NO_DATA, the OUT values are collected, and the cursor comes back
    // finished.
    if (cursor.take_columns_of_current()) return cursor;
    for (;;) {
        const SQLRETURN rc = SQLMoreResults(stmt);
        if (rc == SQL_NO_DATA) {
            cursor.finish_out();
            return cursor;
        }
        if (!succeeded(rc)) return std::unexpected(statement_error(stmt));
        if (cursor.take_columns_of_current()) return cursor;
    }
}

// This cursor's statement is freed first, since the driver holds addresses in its old buffers.
// Moving the vector keeps the other's heap blocks in place, so its statement still points at live
// memory.
ProcCursor& ProcCursor::operator=(ProcCursor&& other) noexcept {
    if (this != &other) {
        // The statement goes first: the driver holds addresses in the buffers.
        statement_.reset();
        buffers_ = std::move(other.buffers_);
        out_indices_ = std::move(other.out_indices_);
        statement_ = std::move(other.statement_);
        columns_ = std::move(other.columns_);
        families_ = std::move(other.families_);
        cell_ = std::move(other.cell_);
        out_values_ = std::move(other.out_values_);
        // Plain counters and flags are copied; the moved-from cursor keeps its own copies.
        set_index_ = other.set_index_;
        exhausted_ = other.exhausted_;
        finished_ = other.finished_;
    }
    return *this;
}

// Members are destroyed in reverse order, so statement_ goes before buffers_.
ProcCursor::~ProcCursor() = default;

// A new set starts with exhausted_ cleared; set_index_ is left for advance to raise.
bool ProcCursor::take_columns_of_current() {
    // A result the driver cannot describe is passed over like a row count.
    auto described = describe_columns(statement_.handle());
    if (!described || described->empty()) return false;
    columns_ = std::move(*described);
    families_ = column_families(columns_);
    exhausted_ = false;
    return true;
}

// Indicator 10 means 10 bytes, or 5 units, capped at the buffer; a negative one takes the whole
// buffer. Trailing zeros are then trimmed off.
void ProcCursor::finish_out() {
    std::vector<OutValue> values;
    values.reserve(out_indices_.size());
    for (const std::size_t position : out_indices_) {
        if (position >= buffers_.size() || *buffers_[position].indicator == SQL_NULL_DATA) {
            values.emplace_back(position, std::nullopt);
            continue;
        }
        const ProcParamBuffer& buffer = buffers_[position];
        const SQLLEN indicator = *buffer.indicator;
        // A negative length (SQL_NO_TOTAL) says nothing of the size: the
        // zero-filled buffer ends the value.
        std::size_t units = indicator < 0 ? buffer.wide_units
                                          : std::min(buffer.wide_units,
                                                     static_cast<std::size_t>(indicator) / sizeof(char16_t));
        // Without a wide buffer (a parameter sent at execution), no units are read.
        if (!buffer.wide) units = 0;
        while (units > 0 && buffer.wide[units - 1] == 0) --units;
        values.emplace_back(position, odbc::from_utf16_lossy({buffer.wide.get(), units}));
    }
    // Columns are cleared so that columns() is empty once finished; out_values_ becomes present
    // only here.
    columns_.clear();
    families_.clear();
    finished_ = true;
    out_values_ = std::move(values);
}

// Delegates to fetch_batch_into so both share one path; on error no batch is returned.
Result<Batch> ProcCursor::fetch_batch(std::uint64_t n) {
    Batch rows;
    auto fetched = fetch_batch_into(n, rows);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return rows;
}

Result<void> ProcCursor::fetch_batch_into(std::uint64_t n, Batch& rows) {
    // A finished cursor gives an empty batch without calling the driver.
    if (finished_) {
        rows.clear();
        return {};
    }
    // families_ from take_columns_of_current tell fetch_rows_into how to read each column; cell_
    // is its scratch buffer.
    return fetch_rows_into(statement_.handle(), families_, *cell_, n, rows, exhausted_);
}

// Skips results without columns the same way call_proc_cursor_on does, so set_index_ counts only
// sets with columns; after finishing, later calls return false at once.
Result<bool> ProcCursor::advance() {
    if (finished_) return false;
    const SQLHSTMT stmt = statement_.handle();
    for (;;) {
        const SQLRETURN rc = SQLMoreResults(stmt);
        if (rc == SQL_NO_DATA) {
            finish_out();
            return false;
        }
        if (!succeeded(rc)) return std::unexpected(statement_error(stmt));
        if (take_columns_of_current()) {
            ++set_index_;
            return true;
        }
    }
}

// std::exchange leaves out_values_ present but empty, so a second call returns an empty vector.
std::vector<OutValue> ProcCursor::take_out_values() {
    if (!out_values_) return {};
    return std::exchange(*out_values_, {});
}

// On failure the error comes from the statement's diagnostics.
Result<void> ProcCursor::cancel() {
    const SQLHSTMT stmt = statement_.handle();
    if (!succeeded(SQLCancel(stmt))) return std::unexpected(statement_error(stmt));
    return {};
}

}  // namespace vantorel
