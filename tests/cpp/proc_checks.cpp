// Procedure parameters without a database: families, declared types, the
// checks of positional arguments, the aggregated message and the CALL text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/bind.h"
#include "core/proc.h"

namespace vantorel {
namespace {

// Builds a parameter named "P" with direction kParamIn and no ordinal. Column size and decimal
// digits default to 0, which the declared-type cases use to show when a size is left out.
ProcParam param(std::string type_name, std::int16_t data_type, std::uint64_t column_size = 0,
                std::int16_t decimal_digits = 0) {
    return ProcParam{.name = std::string(1, 'P'),
                     .type_name = std::move(type_name),
                     .column_size = column_size,
                     .direction = kParamIn,
                     .data_type = data_type,
                     .decimal_digits = decimal_digits,
                     .ordinal = std::nullopt};
}

// The type code picks the family. A text code, or the unknown -99, paired with a large-object name
// in any case (CLOB, DBCLOB, NCLOB, BLOB) becomes Clob or Binary instead. A numeric code such as 3
// keeps "CLOB" as Decimal, and an empty name under code 12 stays Text.
TEST(ProcParamFamily, TypeCodeDecidesUnlessItIsPlainTextAndTheNameSaysLargeObject) {
    const struct {
        const char* type_name;
        std::int16_t data_type;
        SqlTypeFamily family;
    } cases[] = {
        {"VARCHAR", 12, SqlTypeFamily::Text},
        {"CHAR", 1, SqlTypeFamily::Text},
        {"CLOB", 12, SqlTypeFamily::Clob},
        {"dbclob", -9, SqlTypeFamily::Clob},   // lower case, wide type code
        {"NCLOB", -10, SqlTypeFamily::Clob},
        {"blob", 12, SqlTypeFamily::Binary},
        {"CLOB", -99, SqlTypeFamily::Clob},
        {"BLOB", -4, SqlTypeFamily::Binary},
        {"CLOB", 3, SqlTypeFamily::Decimal},   // a non-text code wins over the name
        {"INTEGER", 4, SqlTypeFamily::Integer},
        {"TIMESTAMP", 93, SqlTypeFamily::Timestamp},
        {"", 12, SqlTypeFamily::Text},
    };
    for (const auto& c : cases) {
        // "CLOB" appears with three different codes, so the trace names both the type and the code
        // to tell a failing row apart.
        SCOPED_TRACE(std::string(c.type_name) + " / " + std::to_string(c.data_type));
        EXPECT_EQ(classify_proc_param(param(c.type_name, c.data_type)), c.family);
    }
}

// A size is appended only for decimal and character families, and only when the column size is
// non-zero. DECIMAL(9, 2) gets size and digits, NUMERIC with size 0 gets nothing, CLOB keeps
// 1048576, and BLOB drops it. With no type name, the family name stands in: code 12 gives "Text",
// or "Text(40)" with size 40.
TEST(ProcDeclaredType, SizeOnlyForDecimalAndCharacterFamiliesAndFamilyNameWithoutTypeName) {
    const struct {
        ProcParam param;
        const char* declared;
    } cases[] = {
        {param("VARCHAR", 12, 5), "VARCHAR(5)"},
        {param("CHAR", 1, 10), "CHAR(10)"},
        {param("DECIMAL", 3, 9, 2), "DECIMAL(9, 2)"},
        {param("NUMERIC", 2, 0, 2), "NUMERIC"},
        {param("INTEGER", 4, 10), "INTEGER"},
        {param("DATE", 91, 10), "DATE"},
        {param("CLOB", -99, 1048576), "CLOB(1048576)"},
        {param("BLOB", -4, 1048576), "BLOB"},
        {param("", 3, 9, 2), "Decimal(9, 2)"},
        {param("", 4), "Integer"},
        {param("", 12, 0), "Text"},
        {param("", 12, 40), "Text(40)"},
        {param("", -7), "Bit"},
    };
    for (const auto& c : cases) EXPECT_EQ(declared_type(c.param), c.declared);
}

struct ArgCase {
    const char* name;
    ProcParam param;
    std::string text;
    // A present message must equal the checker's text exactly.
    std::optional<std::string> message;  // nullopt: the value passes
};

TEST(ProcArgCheck, EachFamilyAcceptsItsFormsAndRejectsTheRestWithItsMessage) {
    const ProcParam decimal = param("DECIMAL", 3, 9, 2);
    const ProcParam integer = param("INTEGER", 4, 10);
    const ProcParam dbl = param("DOUBLE", 8, 53);
    const ProcParam bit = param("BIT", -7, 1);
    const ProcParam date = param("DATE", 91, 10);
    const ProcParam varchar5 = param("VARCHAR", 12, 5);
    // The 40-character value is too long to appear whole in a message.
    const std::string long_text(40, '7');
    // The expected display keeps the first 32 characters and adds an ellipsis, so 40 sevens appear
    // as 32 sevens and "…".
    const std::string shown = std::string(32, '7') + "\u2026";
    // An empty optional means the value must be accepted.
    const std::optional<std::string> pass;
    // Python's True reaches the check as the integer 1.
    const ParamValue python_true{std::int64_t{1}};
    // Integers accept only the exact int64 range, so one past either limit fails. Decimals take
    // sign and point but no exponent. Floats also take inf, infinity and nan words. Dates, times
    // and timestamps are only checked for being non-blank. CLOB and BLOB values are not checked at
    // all. VARCHAR length counts blanks and UTF-16 units: two characters outside the BMP make four
    // units, so they exceed a limit of 3 and fit a limit of 4.
    const ArgCase cases[] = {
        {"decimal negative with point", decimal, "-12.50", pass},
        {"decimal padded", decimal, " 12 ", pass},
        {"decimal exponent", decimal, "1e5", "'1e5' no es un numero valido para DECIMAL(9, 2)"},
        {"decimal sign only", decimal, "-", "'-' no es un numero valido para DECIMAL(9, 2)"},
        {"decimal empty", decimal, "", "'' no es un numero valido para DECIMAL(9, 2)"},
        {"integer plain", integer, "42", pass},
        {"integer plus sign", integer, "+7", pass},
        {"integer padded negative", integer, " -9 ", pass},
        {"integer max", integer, "9223372036854775807", pass},
        {"integer min", integer, "-9223372036854775808", pass},
        {"integer over max", integer, "9223372036854775808",
         "'9223372036854775808' no es un entero valido para INTEGER"},
        {"integer under min", integer, "-9223372036854775809",
         "'-9223372036854775809' no es un entero valido para INTEGER"},
        {"integer with point", integer, "1.0", "'1.0' no es un entero valido para INTEGER"},
        {"integer two signs", integer, "+-1", "'+-1' no es un entero valido para INTEGER"},
        {"integer long text shown cut", integer, long_text, std::string("'") + shown + "' no es un entero valido para INTEGER"},
        {"float exponent", dbl, "1e5", pass},
        {"float signed exponent", dbl, "-1.5E-3", pass},
        {"float leading point", dbl, ".5", pass},
        {"float trailing point", dbl, "5.", pass},
        {"float inf", dbl, "inf", pass},
        {"float signed infinity", dbl, "-Infinity", pass},
        {"float nan", dbl, "NaN", pass},
        {"float exponent without digits", dbl, "1e", "'1e' no es un numero valido para DOUBLE"},
        {"float point alone", dbl, ".", "'.' no es un numero valido para DOUBLE"},
        {"float word", dbl, "infinite", "'infinite' no es un numero valido para DOUBLE"},
        {"bit python true", bit, *param_value_to_text(&python_true), pass},
        {"bit upper TRUE", bit, "TRUE", pass},
        {"bit mixed false", bit, " fAlSe ", pass},
        {"bit zero", bit, "0", pass},
        {"bit yes", bit, "yes", "'yes' no es un booleano valido para BIT (0/1 o true/false)"},
        {"bit two", bit, "2", "'2' no es un booleano valido para BIT (0/1 o true/false)"},
        {"date text", date, "2024-01-31", pass},
        {"date content untested", date, "not a date", pass},
        {"date empty", date, "", "valor vacio no valido para DATE"},
        {"date blank", date, "   ", "valor vacio no valido para DATE"},
        {"time empty", param("TIME", 92, 8), "", "valor vacio no valido para TIME"},
        {"timestamp blank", param("TIMESTAMP", 93, 26), "\t", "valor vacio no valido para TIMESTAMP"},
        {"text at the limit", varchar5, "abcde", pass},
        {"text one over", varchar5, "abcdef", "el valor 'abcdef' excede el largo maximo 5 de VARCHAR(5)"},
        {"text blanks count", varchar5, " abcd ", "el valor ' abcd ' excede el largo maximo 5 de VARCHAR(5)"},
        // Two characters outside the BMP are four UTF-16 units.
        {"text counted in utf16 units", param("VARCHAR", 12, 3), "\U0001F600\U0001F600",
         "el valor '\U0001F600\U0001F600' excede el largo maximo 3 de VARCHAR(3)"},
        {"text of units at the limit", param("VARCHAR", 12, 4), "\U0001F600\U0001F600", pass},
        {"clob anything", param("CLOB", -99, 10), long_text, pass},
        {"blob anything", param("BLOB", -4, 1), "not checked", pass},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the whole optional checks both the pass-or-fail outcome and the exact message
        // text in one step.
        EXPECT_EQ(check_proc_arg(c.param, c.text), c.message);
    }
}

// The zero-based indexes 0 and 2 are shown as [1] and [3]. Failures are joined with "; " after a
// header that gives their count and the qualified name. The declared type is shown in parentheses
// after each parameter name. "PWD=hunter2;" is masked to "PWD=***;" inside the message as well.
TEST(ProcValidationMessage, ListsFailuresOneBasedJoinedAndMasksPasswords) {
    const std::vector<ProcParamError> failures = {
        {"ID", "INTEGER", "abc", "'abc' no es un entero valido para INTEGER", 0},
        {"NAME", "VARCHAR(5)", "PWD=hunter2;", "el valor 'PWD=hunter2;' excede el largo maximo 5 de VARCHAR(5)", 2},
    };
    EXPECT_EQ(proc_validation_message("LIB", "ALTA", failures),
              "call_proc_args: 2 parametro(s) invalido(s) para LIB.ALTA: "
              "[1] ID (INTEGER): 'abc' no es un entero valido para INTEGER; "
              "[3] NAME (VARCHAR(5)): el valor 'PWD=***;' excede el largo maximo 5 de VARCHAR(5)");
}

TEST(ProcSignature, RepeatedOrdinalMeansOverloadsAndNamesTheMethod) {
    // Creates one VARCHAR(5) parameter per entry and sets its ordinal, where nullopt stands for a
    // catalogue row that has no ordinal.
    const auto with_ordinals = [](std::vector<std::optional<std::int32_t>> ordinals) {
        std::vector<ProcParam> params;
        for (auto o : ordinals) {
            params.push_back(param("VARCHAR", 12, 5));
            params.back().ordinal = o;
        }
        return params;
    };
    // A list counts as a single signature unless some non-null ordinal appears twice. A repeat
    // need not be adjacent (3 … 3), while repeated nullopt values never count as a repeat.
    const struct {
        const char* name;
        std::vector<ProcParam> params;
        bool single;
    } cases[] = {
        {"no parameters", {}, true},
        {"distinct ordinals", with_ordinals({1, 2, 3}), true},
        {"rows without ordinal", with_ordinals({1, std::nullopt, std::nullopt}), true},
        {"two overloads, 2 and 3 parameters", with_ordinals({1, 2, 1, 2, 3}), false},
        {"repeat far apart", with_ordinals({3, 1, 2, std::nullopt, 3}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first argument becomes the message prefix, and schema and name are joined as
        // "LIB.ALTA" in the error text.
        const auto checked = check_single_signature(c.params, "call_proc_args", "LIB", "ALTA");
        ASSERT_EQ(checked.has_value(), c.single);
        // Only the overload cases carry an error whose kind and text are checked.
        if (c.single) continue;
        EXPECT_EQ(checked.error().kind(), ErrorKind::Parameter);
        EXPECT_EQ(checked.error().message(),
                  "call_proc_args: LIB.ALTA tiene varias firmas en el catalogo (sobrecarga); no se puede elegir una");
    }
}

// Schema and name are joined with a dot and used as given, so "p%x" is neither quoted nor escaped.
// The count gives that many "?" markers, separated by commas without spaces, and 0 gives empty
// parentheses.
TEST(ProcCallText, OneMarkerPerParameterWithoutSpaces) {
    EXPECT_EQ(call_text("S", "P", 0), "{CALL S.P()}");
    EXPECT_EQ(call_text("S", "P", 1), "{CALL S.P(?)}");
    EXPECT_EQ(call_text("MY_LIB", "p%x", 3), "{CALL MY_LIB.p%x(?,?,?)}");
}

}  // namespace
}  // namespace vantorel
