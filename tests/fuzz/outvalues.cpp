// The text of an OUT value (or of any fetched cell) turned into its Python
// object by column_value_to_py, the function out_params_to_pydict calls, in
// an embedded interpreter. The first byte picks the SQL type and decimal
// mode, the rest is the driver's text (UTF-8, read as UTF-16 units).
//
// Numbers are compared with Python's own int() and float() of the trimmed
// text wherever that text has the documented number syntax; outside it an
// integer or float column gives the trimmed text back, a decimal read as
// float raises DataError. Dates and times give their type or raise
// DataError or ValueError, nothing else.
#include <Python.h>
#include <datetime.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "check.h"
#include "core/odbc/utf16.h"
#include "py/convert.h"
#include "py/errors.h"

namespace {

using vantorel::fuzz::escaped;
using vantorel::py::Ref;

// The UTF-16 units counted as white space when trimming: tab through carriage return, space, and
// the Unicode space, line and paragraph separators.
constexpr std::u16string_view kWhiteSpace =
    u"\u0009\u000A\u000B\u000C\u000D\u0020\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
    u"\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";

std::u16string_view trimmed(std::u16string_view s) {
    const std::size_t begin = s.find_first_not_of(kWhiteSpace);
    if (begin == std::u16string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(kWhiteSpace) - begin + 1);
}

// Gives nothing if any unit is 0x80 or above; such text is then expected back as a Python str and
// never as a number.
std::optional<std::string> ascii(std::u16string_view s) {
    std::string out;
    for (const char16_t u : s) {
        if (u >= 0x80) return std::nullopt;
        out += static_cast<char>(u);
    }
    return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// [+-]? digits, within 64 signed bits.
std::optional<long long> integer_rule(std::string_view s) {
    // std::from_chars takes a leading minus but not a plus, so a plus is removed here and must be
    // followed by a digit. That rejects "+" and "+-3" and reads "+7" as 7.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.empty() || !digit(s.front())) return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Rejects empty text, overflow and trailing characters: "12x" stops at x, and
    // 9223372036854775808 is out of range.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// [+-]? (digits [. digits] | . digits) ([eE] [+-]? digits)?, or inf,
// infinity, nan in any case.
bool float_syntax(std::string_view s) {
    // The sign is removed before the inf/nan test, so "-Infinity" and "+nan" pass. Adding 32
    // lowers only ASCII capitals.
    if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
    std::string lower(s);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
    std::size_t i = 0;
    // Counts digits on both sides of the point, so ".5" and "5." pass while "." and "e5" fail.
    std::size_t mantissa = 0;
    while (i < s.size() && digit(s[i])) ++i, ++mantissa;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++mantissa;
    }
    if (mantissa == 0) return false;
    // The exponent needs at least one digit after its optional sign, so "1e" and "1e+" fail.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < s.size() && digit(s[i])) ++i;
        if (i == start) return false;
    }
    // Anything left over, including inner white space, breaks the syntax.
    return i == s.size();
}

// Python's float() of the text.
double python_float(const std::string& s) {
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    // If building the str fails, text is null and value stays null, which fails the check the same
    // way a refusal by float() does.
    Ref value = Ref::steal(text ? PyFloat_FromString(text.get()) : nullptr);
    FUZZ_CHECK(value, "float() refused " + escaped(s));
    return PyFloat_AsDouble(value.get());
}

// Two NaNs count as equal whatever their bits. Other values must match bit for bit, which tells
// 0.0 from -0.0, something == cannot do.
bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The expected str is built from the same units by the converter's own helper. A result that is
// not a str, or that was trimmed differently, fails.
bool is_str(PyObject* object, std::u16string_view units) {
    if (!PyUnicode_Check(object)) return false;
    const Ref expected = vantorel::py::str_from_units(units);
    return expected && PyUnicode_Compare(object, expected.get()) == 0;
}

// Used only for failure detail. If repr or its UTF-8 form fails, the Python error is cleared so
// none is left set.
std::string python_repr(PyObject* object) {
    Ref repr = Ref::steal(PyObject_Repr(object));
    const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return "(no repr)";
    }
    return text;
}

// One choice for the fuzzer: a raw SQL type code handed to the converter, and the decimal mode
// string for ConvertOptions.
struct Column {
    std::int16_t sql_type;
    std::string_view decimal_mode;
};

// The first input byte, taken modulo the fifteen entries, picks one pair. Code 3 appears under
// each of the three modes, and code 2 under float.
constexpr Column kColumns[] = {
    {4, "decimal"},  {5, "decimal"},  {-5, "decimal"}, {-6, "decimal"}, {6, "decimal"},
    {7, "decimal"},  {8, "decimal"},  {3, "float"},    {2, "float"},    {3, "str"},
    {3, "decimal"},  {-7, "decimal"}, {91, "decimal"}, {92, "decimal"}, {93, "decimal"},
};

}  // namespace

// Starts the interpreter once, before any input. The isolated config keeps environment variables
// and user site packages from affecting conversions. The datetime C API must be loaded before the
// PyDate/PyTime checks use it, and a failure aborts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) {
        PyErr_Print();
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Empty input is skipped, because data[0] is needed to pick the column.
    if (size == 0) return 0;
    const Column column = kColumns[data[0] % std::size(kColumns)];
    const std::u16string units =
        vantorel::odbc::to_utf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    // The converter gets the untrimmed units; the expectations use the trimmed view and its ASCII
    // form.
    const std::u16string_view t = trimmed(units);
    const std::optional<std::string> narrow = ascii(t);

    const vantorel::py::ConvertOptions options{true, column.decimal_mode};
    const Ref value = vantorel::py::column_value_to_py(column.sql_type, vantorel::ColumnValue(units), options);
    const vantorel::SqlTypeFamily family = vantorel::classify_sql_type(column.sql_type);
    // Only in this combination must a decimal become a float or raise DataError.
    const bool decimal_as_float = family == vantorel::SqlTypeFamily::Decimal && column.decimal_mode == "float";
    std::string detail = "type " + std::to_string(column.sql_type) + " mode " + std::string(column.decimal_mode) +
                         "\ntext " + escaped(units) + "\ngot " + (value ? python_repr(value.get()) : "(error)");

    // A null result must come with a Python error set. Which kind it was is recorded, then the
    // error is cleared so the next input starts clean.
    if (!value) {
        PyObject* error = PyErr_Occurred();
        FUZZ_CHECK(error != nullptr, detail);
        const bool data_error =
            PyErr_ExceptionMatches(vantorel::py::exception_type(vantorel::py::Exc::DataError)) != 0;
        const bool value_error = PyErr_ExceptionMatches(PyExc_ValueError) != 0;
        PyErr_Clear();
        switch (family) {
            case vantorel::SqlTypeFamily::Decimal:
                // decimal.Decimal raises its own InvalidOperation (a subclass
                // of ArithmeticError) for what it cannot read.
                FUZZ_CHECK(!decimal_as_float || (data_error && !(narrow && float_syntax(*narrow))), detail);
                return 0;
            case vantorel::SqlTypeFamily::Date:
            case vantorel::SqlTypeFamily::Time:
            case vantorel::SqlTypeFamily::Timestamp:
                FUZZ_CHECK(data_error || value_error, detail);
                return 0;
            // Integer, float and bit columns must never raise.
            default: FUZZ_CHECK(false, detail);
        }
    }

    switch (family) {
        case vantorel::SqlTypeFamily::Integer: {
            // Integer text within range must give an exact int of that value. Anything else, such
            // as "12.0", "1e3" or non-ASCII digits, must give back the trimmed str.
            const std::optional<long long> want = narrow ? integer_rule(*narrow) : std::nullopt;
            if (want) {
                FUZZ_CHECK(PyLong_CheckExact(value.get()) && PyLong_AsLongLong(value.get()) == *want, detail);
            } else {
                FUZZ_CHECK(is_str(value.get(), t), detail);
            }
            break;
        }
        case vantorel::SqlTypeFamily::Float:
        case vantorel::SqlTypeFamily::Decimal:
            // Decimal mode only needs to succeed; str mode must give the trimmed text.
            if (family == vantorel::SqlTypeFamily::Decimal && !decimal_as_float) {
                if (column.decimal_mode == "str") FUZZ_CHECK(is_str(value.get(), t), detail);
                break;
            }
            // Python's float() of the same narrow text is the reference, so overflowing text such
            // as "1e309" must give inf both ways.
            if (narrow && float_syntax(*narrow)) {
                FUZZ_CHECK(PyFloat_CheckExact(value.get()) &&
                               same_double(PyFloat_AsDouble(value.get()), python_float(*narrow)),
                           detail);
            } else {
                // A float column without float syntax gives back the trimmed str. A float-mode
                // decimal should have raised DataError earlier, so reaching this point with one
                // fails.
                FUZZ_CHECK(!decimal_as_float && is_str(value.get(), t), detail);
            }
            break;
        case vantorel::SqlTypeFamily::Bit:
            // Only a trimmed "1" is True; anything else, including "true" or "01", must be False.
            FUZZ_CHECK(value.get() == (t == u"1" ? Py_True : Py_False), detail);
            break;
        case vantorel::SqlTypeFamily::Date:
            // For dates and times only the exact result type is checked, not the values.
            FUZZ_CHECK(PyDate_CheckExact(value.get()), detail);
            break;
        case vantorel::SqlTypeFamily::Time:
            FUZZ_CHECK(PyTime_CheckExact(value.get()), detail);
            break;
        case vantorel::SqlTypeFamily::Timestamp:
            FUZZ_CHECK(PyDateTime_CheckExact(value.get()), detail);
            break;
        default: break;
    }
    return 0;
}
