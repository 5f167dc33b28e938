// Fetched cells to Python objects. This runs for every cell of every fetch,
// so each column's converter is picked once per batch and text goes from
// UTF-16 units to its final object without intermediate strings.
#include "py/convert.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/odbc/utf16.h"
#include "py/convert_internal.h"
#include "py/errors.h"

namespace vantorel::py {

using detail::CellFn;
using detail::trim;
using detail::trim_end;

// ---- Text ---------------------------------------------------------------------

namespace {

// The 0xF800 mask keeps the top five bits, so any unit from 0xD800 to 0xDFFF matches. The two
// 0xFC00 tests split that range: 0xD800..0xDBFF is high and 0xDC00..0xDFFF is low. For example,
// 0xDE00 is a surrogate and a low one.
constexpr bool is_surrogate(char16_t u) noexcept { return (u & 0xF800) == 0xD800; }
constexpr bool is_high_surrogate(char16_t u) noexcept { return (u & 0xFC00) == 0xD800; }
constexpr bool is_low_surrogate(char16_t u) noexcept { return (u & 0xFC00) == 0xDC00; }

// The code point at units[i], advancing i past a valid pair; an unpaired
// surrogate reads as U+FFFD.
Py_UCS4 next_code_point(std::u16string_view units, std::size_t& i) noexcept {
    // The bounds test comes before reading units[i + 1], so a high surrogate in the last position
    // is never paired. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (is_high_surrogate(units[i]) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
        const Py_UCS4 cp = 0x10000 + ((static_cast<Py_UCS4>(units[i]) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        // This moves only past the high unit; the caller's loop increment then steps over the low
        // one.
        ++i;
        return cp;
    }
    // Both a lone low surrogate and a high surrogate without a following low one reach here.
    return is_surrogate(units[i]) ? 0xFFFD : units[i];
}

// Text with at least one surrogate: valid pairs combine, the rest become
// U+FFFD. Two passes (size and widest code point, then fill) so the str is
// created at its exact kind, as CPython requires.
PyObject* str_from_units_with_surrogates(std::u16string_view units) {
    // Both passes must walk the units through next_code_point in exactly the same way, or the
    // length and widest code point would not match what is written.
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Py_UCS4 cp = next_code_point(units, i);
        widest = std::max(widest, cp);
        ++length;
    }
    // PyUnicode_New picks the storage kind from `widest`, so a pair such as U+1F600 forces 4-byte
    // storage, while U+FFFD alone still fits 2 bytes.
    PyObject* str = PyUnicode_New(length, widest);
    if (str == nullptr) return nullptr;
    const int kind = PyUnicode_KIND(str);
    void* data = PyUnicode_DATA(str);
    Py_ssize_t out = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Py_UCS4 cp = next_code_point(units, i);
        PyUnicode_WRITE(kind, data, out++, cp);
    }
    return str;
}

PyObject* new_str(std::u16string_view units) {
    const std::size_t n = units.size();
    // OR of all units: below 0x80 iff all ASCII, below 0x100 iff all latin-1.
    char16_t any = 0;
    // Example: 'A' (0x41) | 'é' (0xE9) = 0xE9, which takes the latin-1 path with maxchar 0xFF.
    for (char16_t u : units) any |= u;
    if (any < 0x100) {
        PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(n), any < 0x80 ? 0x7F : 0xFF);
        if (str == nullptr) return nullptr;
        Py_UCS1* dst = PyUnicode_1BYTE_DATA(str);
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<Py_UCS1>(units[i]);
        return str;
    }
    // An OR of 0xD800 or more is needed for a surrogate to exist, but it is not proof of one:
    // 0x8000 | 0x5800 is 0xD800 with no surrogate present. The any_of scan settles the case.
    if (any >= 0xD800 && std::any_of(units.begin(), units.end(), is_surrogate)) {
        return str_from_units_with_surrogates(units);
    }
    // Here some unit is at least 0x100 and none is a surrogate, so 2-byte storage is the exact
    // kind and the UTF-16 units copy over byte for byte.
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(n), 0xFFFF);
    if (str == nullptr) return nullptr;
    std::memcpy(PyUnicode_2BYTE_DATA(str), units.data(), n * sizeof(char16_t));
    return str;
}

}  // namespace

// On failure the Ref is empty and the Python error from PyUnicode_New stays set.
Ref str_from_units(std::u16string_view units) { return Ref::steal(new_str(units)); }

// ---- Caches and errors ----------------------------------------------------------

namespace detail {

// The cached reference is never released; it lives for the rest of the process.
PyObject* decimal_type() {
    // Written once under the interpreter lock. The import may let another
    // thread in; whichever stores first wins and the other's copy is dropped.
    static PyObject* cached = nullptr;
    if (cached != nullptr) return cached;
    Ref module = Ref::steal(PyImport_ImportModule("decimal"));
    if (!module) return nullptr;
    Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "Decimal"));
    if (!type) return nullptr;
    if (cached == nullptr) cached = type.release();
    return cached;
}

// The message is `what`, then the quoted value (converted lossily to UTF-8), then `tail`. The
// result of raise is returned, so a cell converter can return it directly.
PyObject* raise_data_error(std::string_view what, std::u16string_view value, std::string_view tail) {
    std::string message(what);
    message += quote_for_msg(odbc::from_utf16_lossy(value));
    message += tail;
    return raise(CoreError::data(std::move(message)));
}

}  // namespace detail

// ---- Numbers ----------------------------------------------------------------------

namespace {

constexpr bool is_digit(char16_t u) noexcept { return u >= u'0' && u <= u'9'; }

// An optional sign and one or more ASCII digits, within signed 64 bits.
bool parse_i64(std::u16string_view s, long long& out) noexcept {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == u'+' || s[0] == u'-')) {
        negative = s[0] == u'-';
        i = 1;
    }
    // This rejects an empty string and a lone sign.
    if (i == s.size()) return false;
    unsigned long long value = 0;
    // 18 digits reach at most 999,999,999,999,999,999, which is below 2^63. Leading zeros count
    // toward the 18, so long zero-padded text takes the checked loop.
    if (s.size() - i <= 18) {  // cannot overflow: skip the range check
        for (; i < s.size(); ++i) {
            const unsigned digit = static_cast<unsigned>(s[i]) - u'0';
            if (digit > 9) return false;
            value = value * 10 + digit;
        }
    } else {
        // A negative number may reach a magnitude of 2^63, one more than the positive limit.
        const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
        for (; i < s.size(); ++i) {
            const unsigned digit = static_cast<unsigned>(s[i]) - u'0';
            if (digit > 9) return false;
            // This keeps value * 10 + digit within the limit. Example: value 922337203685477580
            // with digit 8 gives (…807 - 8) / 10 = …579, which rejects the positive case; the
            // negative limit gives …580, which accepts -2^63.
            if (value > (limit - digit) / 10) return false;
            value = value * 10 + digit;
        }
    }
    // Negating in unsigned arithmetic lets a magnitude of 2^63 become -9223372036854775808, which
    // negating a long long could not produce.
    out = negative ? static_cast<long long>(0ULL - value) : static_cast<long long>(value);
    return true;
}

// Only A-Z in `s` is folded, so `word` must be lowercase. Non-ASCII units never match.
constexpr bool equals_ascii_nocase(std::u16string_view s, std::string_view word) noexcept {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t u = s[i];
        if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u + 32);
        if (u != static_cast<char16_t>(word[i])) return false;
    }
    return true;
}

// [+-]? (digits [. digits] | . digits) ([eE] [+-]? digits)?, or inf,
// infinity, nan in any case. Narrower than from_chars, which also takes
// "nan(...)" and hexadecimal forms.
bool float_syntax(std::u16string_view s) noexcept {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ++i;
    const std::u16string_view body = s.substr(i);
    // The body after the sign is compared, so "-Infinity" and "+NaN" are accepted.
    if (equals_ascii_nocase(body, "inf") || equals_ascii_nocase(body, "infinity") ||
        equals_ascii_nocase(body, "nan")) {
        return true;
    }
    // Digits on both sides of the point are counted, so "5." and ".5" pass while "." alone fails.
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == u'.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
        ++i;
        if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        // "1e" and "1e+" fail here.
        if (exponent_digits == 0) return false;
    }
    // Trailing characters, including spaces, fail, so callers trim before parsing.
    return i == s.size();
}

bool parse_double(std::u16string_view s, double& out) {
    if (!float_syntax(s)) return false;
    if (!s.empty() && s[0] == u'+') s.remove_prefix(1);  // from_chars takes no "+"
    // All units are ASCII now; narrow them. Long digit strings are rare.
    char stack[64];
    std::string heap;
    char* text = stack;
    // The stack buffer holds up to 63 characters plus the terminator; longer text uses the heap
    // with one extra byte.
    if (s.size() >= sizeof stack) {
        heap.resize(s.size() + 1);
        text = heap.data();
    }
    for (std::size_t i = 0; i < s.size(); ++i) text[i] = static_cast<char>(s[i]);
    // The terminator is needed by PyOS_string_to_double; from_chars uses the explicit end instead.
    text[s.size()] = '\0';
    const auto [end, ec] = std::from_chars(text, text + s.size(), out);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range: infinity, or zero for tiny values, as a
        // float() of the same text gives.
        out = PyOS_string_to_double(text, nullptr, nullptr);
        return !(out == -1.0 && PyErr_Occurred());
    }
    // A parse that stops before the end, or any other error code, returns false with no Python
    // error set.
    return ec == std::errc() && end == text + s.size();
}

// ---- Cell converters, one per family and option ------------------------------------

PyObject* text_cell(std::u16string_view s) { return new_str(s); }
// Only trailing padding is removed; leading spaces stay.
PyObject* text_cell_stripped(std::u16string_view s) { return new_str(trim_end(s)); }

// Text that is not a 64-bit integer is returned as a str of the trimmed text instead of raising.
// For example, "  12345678901234567890 " becomes the str "12345678901234567890".
PyObject* integer_cell(std::u16string_view s) {
    s = trim(s);
    long long value;
    if (parse_i64(s, value)) return PyLong_FromLongLong(value);
    return new_str(s);
}

// A Python error can only come from the out-of-range path in parse_double. Any other parse failure
// falls back to a str of the trimmed text.
PyObject* float_cell(std::u16string_view s) {
    s = trim(s);
    double value;
    if (parse_double(s, value)) return PyFloat_FromDouble(value);
    if (PyErr_Occurred()) return nullptr;
    return new_str(s);
}

// Only the trimmed text "1" gives True. "0", "true" and empty text all give False.
PyObject* bit_cell(std::u16string_view s) { return PyBool_FromLong(trim(s) == u"1"); }

// Unlike float_cell this never falls back to a str. The error quotes the untrimmed cell text.
PyObject* decimal_as_float_cell(std::u16string_view raw) {
    double value;
    if (parse_double(trim(raw), value)) return PyFloat_FromDouble(value);
    if (PyErr_Occurred()) return nullptr;
    return detail::raise_data_error("no se pudo convertir ", raw, " a float");
}

PyObject* decimal_as_str_cell(std::u16string_view s) { return new_str(trim(s)); }

// Invalid text makes the Decimal constructor raise, and its null result passes up unchanged.
PyObject* decimal_cell(std::u16string_view s) {
    PyObject* type = detail::decimal_type();
    if (type == nullptr) return nullptr;
    Ref text = Ref::steal(new_str(trim(s)));
    if (!text) return nullptr;
    return PyObject_CallOneArg(type, text.get());
}

// ---- The converter table ---------------------------------------------------------------

enum class DecimalMode : std::uint8_t { Float, Str, Decimal };

// Any decimal_mode other than "float" or "str", including an empty one, selects Decimal.
struct Settings {
    DecimalMode decimal;
    bool strip;

    explicit Settings(const ConvertOptions& options)
        : decimal(options.decimal_mode == "float" ? DecimalMode::Float
                  : options.decimal_mode == "str" ? DecimalMode::Str
                                                  : DecimalMode::Decimal),
          strip(options.strip_char_padding) {}
};

struct FamilyConverter {
    SqlTypeFamily family;
    CellFn (*choose)(const Settings&);
};

// The Clob, Binary and Text families share this. It applies only to cells that arrive as text;
// Bytes cells bypass the converter in convert_cell.
CellFn padded_text(const Settings& s) { return s.strip ? text_cell_stripped : text_cell; }

// The only place a family meets its conversion.
constexpr std::array kConverters{
    FamilyConverter{SqlTypeFamily::Decimal,
                    [](const Settings& s) -> CellFn {
                        // Decimal mode breaks out of the switch to the return below it.
                        switch (s.decimal) {
                            case DecimalMode::Float: return decimal_as_float_cell;
                            case DecimalMode::Str: return decimal_as_str_cell;
                            case DecimalMode::Decimal: break;
                        }
                        return decimal_cell;
                    }},
    FamilyConverter{SqlTypeFamily::Integer, [](const Settings&) -> CellFn { return integer_cell; }},
    FamilyConverter{SqlTypeFamily::Float, [](const Settings&) -> CellFn { return float_cell; }},
    FamilyConverter{SqlTypeFamily::Bit, [](const Settings&) -> CellFn { return bit_cell; }},
    FamilyConverter{SqlTypeFamily::Date, [](const Settings&) -> CellFn { return detail::date_cell; }},
    FamilyConverter{SqlTypeFamily::Time, [](const Settings&) -> CellFn { return detail::time_cell; }},
    FamilyConverter{SqlTypeFamily::Timestamp, [](const Settings&) -> CellFn { return detail::timestamp_cell; }},
    FamilyConverter{SqlTypeFamily::Clob, padded_text},
    FamilyConverter{SqlTypeFamily::Binary, padded_text},
    FamilyConverter{SqlTypeFamily::Text, padded_text},
};

// This checks that entry i holds the family whose enum value is i and that there is one entry per
// enumerator, so converter_for can index by the family. Reordering either the table or the enum
// fails the build.
constexpr bool table_in_family_order() {
    for (std::size_t i = 0; i < kConverters.size(); ++i) {
        if (static_cast<std::size_t>(kConverters[i].family) != i) return false;
    }
    return kConverters.size() == static_cast<std::size_t>(SqlTypeFamily::Text) + 1;
}
static_assert(table_in_family_order(), "one converter per family, in enum order");

CellFn converter_for(std::int16_t sql_type, const Settings& settings) {
    return kConverters[static_cast<std::size_t>(classify_sql_type(sql_type))].choose(settings);
}

// Text cells go through the column's converter. Bytes cells become bytes whatever the converter
// is. Any other alternative becomes a new reference to None.
inline PyObject* convert_cell(CellFn fn, const ColumnValue& value) {
    if (const auto* text = std::get_if<std::u16string>(&value)) return fn(*text);
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                         static_cast<Py_ssize_t>(bytes->size()));
    }
    return Py_NewRef(Py_None);
}

inline PyObject* new_row_dict(std::size_t columns) {
#if PY_VERSION_HEX < 0x030D0000
    // Private but present through 3.12: sizes the table once for the row's
    // keys instead of growing it while they are inserted.
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(columns));
#else
    (void)columns;
    return PyDict_New();
#endif
}

// What a batch needs per column, worked out once: the interned key and the
// converter.

}  // namespace

// keys_ and converters_ are parallel and indexed by column. A failed decode sets failed_ and stops
// early, leaving both partly filled, so callers check failed() before converting rows.
RowConverter::RowConverter(std::span<const ColumnMeta> columns, const ConvertOptions& options) {
    const Settings settings(options);
    keys_.reserve(columns.size());
    converters_.reserve(columns.size());
    for (const ColumnMeta& column : columns) {
        // The "replace" handler turns malformed UTF-8 in a column name into U+FFFD instead of
        // failing.
        PyObject* key = PyUnicode_DecodeUTF8(column.name.data(), static_cast<Py_ssize_t>(column.name.size()),
                                             "replace");
        if (key == nullptr) {
            failed_ = true;
            return;
        }
        // Interning can swap `key` for an existing equal str, so every row's dict shares the same
        // key objects.
        PyUnicode_InternInPlace(&key);
        keys_.push_back(Ref::steal(key));
        converters_.push_back(converter_for(column.data_type, settings));
    }
}

// Extra cells beyond the known columns are ignored; too few cells raise.
Ref RowConverter::dict(const Row& row) const {
    const std::size_t n = keys_.size();
    if (row.size() < n) {
        raise_internal_fault("fila con menos celdas que columnas");
        return {};
    }
    Ref dict = Ref::steal(new_row_dict(n));
    if (!dict) return {};
    for (std::size_t c = 0; c < n; ++c) {
        Ref value = Ref::steal(convert_cell(converters_[c], row[c]));
        // PyDict_SetItem adds its own references, so `value` is released at the end of the
        // iteration. On failure the partly built dict is dropped with `dict`.
        if (!value || PyDict_SetItem(dict.get(), keys_[c].get(), value.get()) < 0) return {};
    }
    return dict;
}

Ref RowConverter::cell(std::size_t column, const ColumnValue& value) const {
    return Ref::steal(convert_cell(converters_[column], value));
}

Ref RowConverter::dicts(const Batch& rows) const {
    // The list starts with empty slots. PyList_SET_ITEM takes over each row's reference, and a
    // failure part way drops the list with its unfilled slots.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Ref d = dict(rows[i]);
        if (!d) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return list;
}

// Rows appended before a failure stay in `list`.
bool RowConverter::append_dicts(PyObject* list, const Batch& rows) const {
    for (const Row& row : rows) {
        Ref d = dict(row);
        if (!d || PyList_Append(list, d.get()) < 0) return false;
    }
    return true;
}

bool RowConverter::append_first_cells(PyObject* list, const Batch& rows) const {
    // With no columns nothing is appended, however many rows there are.
    if (keys_.empty()) return true;
    for (const Row& row : rows) {
        if (row.empty()) {
            raise_internal_fault("fila con menos celdas que columnas");
            return false;
        }
        Ref value = cell(0, row.front());
        if (!value || PyList_Append(list, value.get()) < 0) return false;
    }
    return true;
}

// ---- Entry points ----------------------------------------------------------------------

Ref batch_to_pylist(std::span<const ColumnMeta> columns, const Batch& rows, const ConvertOptions& options) {
    const RowConverter shape(columns, options);
    if (shape.failed()) return {};
    return shape.dicts(rows);
}

Ref batch_to_pylist(std::span<const ColumnMeta> columns, const Batch& rows, bool strip_char_padding,
                    std::string_view decimal_mode) {
    return batch_to_pylist(columns, rows, ConvertOptions{strip_char_padding, decimal_mode});
}

Ref row_to_pydict(std::span<const ColumnMeta> columns, const Row& row, const ConvertOptions& options) {
    const RowConverter shape(columns, options);
    if (shape.failed()) return {};
    return shape.dict(row);
}

Ref first_row_to_pydict(std::span<const ColumnMeta> columns, const Batch& rows, const ConvertOptions& options) {
    if (rows.empty()) return Ref::borrow(Py_None);
    return row_to_pydict(columns, rows.front(), options);
}

Ref first_column_to_pylist(std::span<const ColumnMeta> columns, const Batch& rows,
                           const ConvertOptions& options) {
    // With no columns the result is an empty list even when rows exist.
    const std::size_t count = columns.empty() ? 0 : rows.size();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list || count == 0) return list;
    // The converter is chosen once and reused for every row of the batch.
    const CellFn fn = converter_for(columns.front().data_type, Settings(options));
    for (std::size_t i = 0; i < count; ++i) {
        if (rows[i].empty()) {
            raise_internal_fault("fila con menos celdas que columnas");
            return {};
        }
        PyObject* value = convert_cell(fn, rows[i].front());
        if (value == nullptr) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
    }
    return list;
}

Ref first_value_to_py(std::span<const ColumnMeta> columns, const Batch& rows, const ConvertOptions& options) {
    // None is returned when there are no columns, no rows, or the first row has no cells.
    if (columns.empty() || rows.empty() || rows.front().empty()) return Ref::borrow(Py_None);
    return column_value_to_py(columns.front().data_type, rows.front().front(), options);
}

Ref column_value_to_py(std::int16_t sql_type, const ColumnValue& value, const ConvertOptions& options) {
    // A null cell returns None without classifying the type or parsing options.
    if (std::holds_alternative<std::monostate>(value)) return Ref::borrow(Py_None);
    return Ref::steal(convert_cell(converter_for(sql_type, Settings(options)), value));
}

Ref column_value_to_py(std::int16_t sql_type, const ColumnValue& value, bool strip_char_padding,
                       std::string_view decimal_mode) {
    return column_value_to_py(sql_type, value, ConvertOptions{strip_char_padding, decimal_mode});
}

}  // namespace vantorel::py
