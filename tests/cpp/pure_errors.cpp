// Error texts, password masking and the SQLSTATE classes, without a database.
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace vantorel {
namespace {

struct TextCase {
    const char* input;
    const char* expected;
};

// The table covers each keyword spelling (PWD, pwd, Pwd, pWd, PASSWORD, Password), an empty value,
// a value at the very end, repeated keys, braced values whose ";" does not end them, "}}" inside
// braces, an unclosed brace that masks all that follows, and a keyword ending a longer word such
// as MYPWD. A zero-width space or another word between keyword and "=" stops the match. Text that
// is already "***" stays the same, and text without a keyword passes through unchanged.
TEST(ScrubPassword, MasksEveryPasswordValueAndNothingElse) {
    const TextCase cases[] = {
        {"DRIVER=x;SYSTEM=s;UID=u;PWD=secret;CCSID=1208", "DRIVER=x;SYSTEM=s;UID=u;PWD=***;CCSID=1208"},
        {"uid=u;pwd=lower;x=1", "uid=u;pwd=***;x=1"},
        {"Pwd=mixed", "Pwd=***"},
        {"UID=u;PWD=", "UID=u;PWD=***"},
        {"UID=u;PWD=at-the-end", "UID=u;PWD=***"},
        {"PWD=one;PWD=two;", "PWD=***;PWD=***;"},
        {"PWD=a;pwd=b", "PWD=***;pwd=***"},
        {"PASSWORD=hidden;", "PASSWORD=***;"},
        {"uid=u;Password={a;b};x=1", "uid=u;Password=***;x=1"},
        {"pWd=any-case", "pWd=***"},
        {"PWD=***;", "PWD=***;"},
        {"login failed, MYPWD=x y z", "login failed, MYPWD=***"},
        {"PWD={se;cr}}et};UID=u", "PWD=***;UID=u"},
        {"PWD={unclosed;UID=u", "PWD=***"},
        // White space may stand between the keyword and "=", as from_dsn reads it.
        {"UID=u; PWD =secret;x=1", "UID=u; PWD =***;x=1"},
        {"pwd\t=\tsecret", "pwd\t=***"},
        {"PASSWORD\u3000\u00A0= {a;b};x=1", "PASSWORD\u3000\u00A0=***;x=1"},
        {"PWD x=kept;PWD\u200B=kept", "PWD x=kept;PWD\u200B=kept"},
        // A keyword inside a bare value brings its own value in, braced ";" and all.
        {"PWD=x PWD={a;b}c;UID=u", "PWD=***;UID=u"},
        {"retry PWD=}c pwd={;se;cret};x=1", "retry PWD=***;x=1"},
        {"UID=u;PWD=Pwd=;x=1", "UID=u;PWD=***;x=1"},
        {"PWD=a Password = b pwd={c;d};x=1", "PWD=***;x=1"},
        {"nothing to hide", "nothing to hide"},
        {"", ""},
    };
    // The input goes into the failure message so the failing row of the table is named directly.
    for (const auto& c : cases) EXPECT_EQ(scrub_password(c.input), c.expected) << "input: " << c.input;
}

TEST(TruncateForMsg, CountsCharactersNotBytes) {
    const std::string thirty_two(32, 'a');
    // The last character takes two bytes, so a byte-based limit of 32 would see 33 and cut it.
    const std::string accented_32 = std::string(31, 'a') + "\xC3\xA9";  // 32 characters, 33 bytes
    const TextCase cases[] = {
        {"", ""},
        {"short", "short"},
        {thirty_two.c_str(), thirty_two.c_str()},
        {accented_32.c_str(), accented_32.c_str()},
    };
    // Every input here is at most 32 characters, including the 33-byte one, so each comes back
    // unchanged.
    for (const auto& c : cases) EXPECT_EQ(truncate_for_msg(c.input), c.expected);

    // 33 characters: the first 32 stay and the ellipsis marks the cut.
    EXPECT_EQ(truncate_for_msg(thirty_two + "b"), thirty_two + "\u2026");
    EXPECT_EQ(truncate_for_msg(std::string(40, 'x')), std::string(32, 'x') + "\u2026");
    // The cut never splits a multi-byte character.
    const std::string euros = [] {
        std::string s;
        // Each euro sign is three bytes, so 33 of them are 99 bytes. A cut at byte 32 would fall
        // inside the eleventh sign, since 32 / 3 is about 10.7.
        for (int i = 0; i < 33; ++i) s += "\u20AC";
        return s;
    }();
    std::string expected;
    for (int i = 0; i < 32; ++i) expected += "\u20AC";
    // Expected: 32 whole signs (96 bytes) and then the ellipsis.
    EXPECT_EQ(truncate_for_msg(euros), expected + "\u2026");
}

// The prefix 42 maps to SqlSyntax, 23 to Integrity and 22 to Data. Only the exact codes HYT00 and
// HYT01 map to OperationTimeout. Anything else falls back to Query, including HYT02, a
// four-character "HYT0", a single "4", lower-case "hyt00" and the empty string.
TEST(ClassifySqlstate, PicksTheExceptionClassByPrefix) {
    const struct {
        const char* sqlstate;
        QueryClass expected;
    } cases[] = {
        {"42S02", QueryClass::SqlSyntax},  {"42601", QueryClass::SqlSyntax},
        {"23505", QueryClass::Integrity},  {"22001", QueryClass::Data},
        {"22012", QueryClass::Data},       {"HYT00", QueryClass::OperationTimeout},
        {"HYT01", QueryClass::OperationTimeout}, {"HYT02", QueryClass::Query},
        {"HYT0", QueryClass::Query},       {"HY000", QueryClass::Query},
        {"08S01", QueryClass::Query},      {"40001", QueryClass::Query},
        {"4", QueryClass::Query},          {"hyt00", QueryClass::Query},
        {"", QueryClass::Query},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_sqlstate(c.sqlstate), c.expected) << "sqlstate: " << c.sqlstate;
}

// connection_lost is true for a query error whose SQLSTATE starts with 08, or whose native code is
// 8405, in its main record or in any diagnostic record. 57P01, 80S01, "0" and native 8404 give
// false. Connect and pool-timeout errors also give false, even when their text starts with 08.
TEST(ConnectionLost, Class08OrTheLinkLostCodeInAnyRecord) {
    const struct {
        CoreError error;
        bool lost;
    } cases[] = {
        {CoreError::query("08S01", "enlace de comunicaciones", {}, 0), true},
        {CoreError::query("08003", "conexion no abierta", {}, -1), true},
        {CoreError::query("HY000", "CWBCO1047", {}, 8405), true},
        {CoreError::query("HY000", "x", {{"HY000", "x", 0}, {"08S01", "y", 0}}, 0), true},
        {CoreError::query("HY000", "x", {{"HY000", "x", 0}, {"HY000", "y", 8405}}, 0), true},
        {CoreError::query("57P01", "terminating connection", {}, 1), false},
        {CoreError::query("42000", "sintaxis", {}, -104), false},
        {CoreError::query("HY000", "x", {}, 8404), false},
        {CoreError::query("80S01", "x", {}, 0), false},
        {CoreError::query("0", "x", {}, 0), false},
        {CoreError::connect("08001 rechazado"), false},
        {CoreError::pool_timeout(), false},
    };
    // display() names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(connection_lost(c.error), c.lost) << c.error.display();
}

// Each factory puts its own fixed prefix in front of the detail. Query errors also show the
// SQLSTATE in brackets, and pool_timeout has a fixed text with no detail.
TEST(CoreErrorDisplay, EachKindHasItsPrefix) {
    const struct {
        CoreError error;
        const char* text;
    } cases[] = {
        {CoreError::config("falta X"), "configuracion invalida: falta X"},
        {CoreError::connect("sin red"), "no se pudo conectar: sin red"},
        {CoreError::pool_timeout(), "tiempo de espera agotado esperando una conexion del pool"},
        {CoreError::interface("mal uso"), "uso invalido de la interfaz: mal uso"},
        {CoreError::query("42P01", "no existe", {}, 1), "error de consulta [42P01]: no existe"},
        {CoreError::parameter("tipo"), "error de parametro: tipo"},
        {CoreError::data("fecha"), "error de datos: fecha"},
        {CoreError::catalog("sin clave"), "error de catalogo: sin clave"},
        {CoreError::feature_unavailable("x"), "feature no disponible en este build: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// from_diagnostic builds a Query error from one record. display() shows the message with
// scrub_password applied, while the stored record keeps the raw text.
TEST(CoreErrorFromDiagnostic, MasksTheMessageButKeepsTheRecord) {
    const CoreError e = CoreError::from_diagnostic({"08001", "auth failed for PWD=hunter2;UID=u", 7});
    EXPECT_EQ(e.kind(), ErrorKind::Query);
    EXPECT_EQ(e.sqlstate(), "08001");
    EXPECT_EQ(e.native_error(), 7);
    EXPECT_EQ(e.display(), "error de consulta [08001]: auth failed for PWD=***;UID=u");
    ASSERT_EQ(e.diagnostics().size(), 1u);
    // Only the displayed text is masked: the record still carries the password unchanged.
    EXPECT_EQ(e.diagnostics()[0].message, "auth failed for PWD=hunter2;UID=u");
}

}  // namespace
}  // namespace vantorel
