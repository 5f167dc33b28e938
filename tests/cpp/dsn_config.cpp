// Connection strings from credentials, driver choice, and the .env reader,
// without a database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dotenv.h"
#include "core/dsn.h"
#include "core/error.h"

namespace vantorel {
namespace {

CredentialsData four(std::string system, std::string user, std::string password) {
    CredentialsData data;
    data.system = std::move(system);
    data.user = std::move(user);
    data.password = SecretString(password);
    return data;
}

// Values holding "=", "!" or an inner space come out unbraced, and an empty value gives a bare
// "SYSTEM=;" rather than "{}". The driver name is written exactly as passed, braces included.
TEST(BuildDsn, PlainValuesAreWrittenAsGiven) {
    EXPECT_EQ(build_dsn(four("host.example", "QUSER", "s3cr=t!"), "IBM i Access ODBC Driver").expose(),
              "DRIVER=IBM i Access ODBC Driver;SYSTEM=host.example;UID=QUSER;PWD=s3cr=t!;");
    EXPECT_EQ(build_dsn(four("", "", ""), "{iSeries Access ODBC Driver}").expose(),
              "DRIVER={iSeries Access ODBC Driver};SYSTEM=;UID=;PWD=;");
    EXPECT_EQ(build_dsn(four("h", "u", "in ner"), "D").expose(), "DRIVER=D;SYSTEM=h;UID=u;PWD=in ner;");
}

// A value is braced when it holds ";", "{" or "}", or starts or ends with whitespace. Inside the
// braces each "}" is doubled and "{" is not: "x}y" becomes "{x}}y}", while "{abc}" becomes "{" +
// "{abc}}" + "}", which is "{{abc}}}".
TEST(BuildDsn, BracesValuesThatWouldBreakTheString) {
    struct Case {
        const char* value;
        const char* written;
    };
    const Case cases[] = {
        {"a;b", "{a;b}"},
        {"a;UID=other", "{a;UID=other}"},
        {"x}y", "{x}}y}"},
        {"}}", "{}}}}}"},
        {"{abc}", "{{abc}}}"},
        {"{", "{{}"},
        {" lead", "{ lead}"},
        {"trail\t", "{trail\t}"},
        {"p;w}d", "{p;w}}d}"},
    };
    // Each value goes through the password and also through SYSTEM and UID, so the same escaping
    // is checked on all three fields.
    for (const Case& c : cases) {
        EXPECT_EQ(build_dsn(four("h", "u", c.value), "D").expose(), std::string("DRIVER=D;SYSTEM=h;UID=u;PWD=") +
                                                                       c.written + ";")
            << "password " << c.value;
        EXPECT_EQ(build_dsn(four(c.value, c.value, "p"), "D").expose(),
                  std::string("DRIVER=D;SYSTEM=") + c.written + ";UID=" + c.written + ";PWD=p;")
            << "system/user " << c.value;
    }
    // Read back from a connection string, what was written is already in
    // its syntax and goes out unchanged. The values holding a ";" cannot
    // come back that way: from_dsn splits at every ";".
    for (const Case& c : cases) {
        const std::string written = c.written;
        if (written.contains(';')) continue;
        Result<CredentialsData> read =
            credentials_from_dsn("SYSTEM=" + written + ";UID=" + written + ";PWD=" + written);
        // ASSERT rather than EXPECT, because dereferencing a failed Result on the next line is not
        // allowed.
        ASSERT_TRUE(read) << written;
        // The expected output is the input plus the DRIVER prefix and a final ";". For example,
        // "{x}}y}" read as SYSTEM, UID and PWD is written back as "{x}}y}" in all three places.
        EXPECT_EQ(build_dsn(*read, "D").expose(),
                  "DRIVER=D;SYSTEM=" + written + ";UID=" + written + ";PWD=" + written + ";")
            << "read back " << written;
    }
}

// With raw_dsn set, both the driver argument and data.driver are passed over. The string keeps its
// leading and trailing spaces and the unbraced ";" inside the password.
TEST(BuildDsn, RawConnectionStringIsUsedVerbatim) {
    CredentialsData data;
    data.raw_dsn.emplace("  DSN=x; PORT=1 ;PWD=a;b ");
    data.driver = "ignored";
    EXPECT_EQ(build_dsn(data, "Other").expose(), "  DSN=x; PORT=1 ;PWD=a;b ");
    // resolve_dsn returns a Result because the length check below can refuse a string. Here it
    // takes the same verbatim path as build_dsn.
    Result<SecretString> resolved = resolve_dsn(data);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->expose(), "  DSN=x; PORT=1 ;PWD=a;b ");
}

// The DRIVER= value is the name set on the data itself, not one picked from the installed drivers
// by choose_driver.
TEST(ResolveDsn, NamedDriverNeedsNoDetection) {
    CredentialsData data = four("h", "u", "p");
    data.driver = "My Driver";
    Result<SecretString> resolved = resolve_dsn(data);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->expose(), "DRIVER=My Driver;SYSTEM=h;UID=u;PWD=p;");
}

// The limit is in UTF-16 units, the length SQLDriverConnectW is given: a
// character outside the BMP counts twice, an ASCII byte once.
TEST(ResolveDsn, ConnectionStringIsLimitedTo32767Utf16Units) {
    const std::string pair = "\U0001F600";  // 4 UTF-8 bytes, 2 UTF-16 units
    // units counts the whole string. "PWD=" adds 4, so 32763 x's give 32767. The pair is 4 bytes
    // but 2 units, so 32761 x's plus the pair give 4 + 32761 + 2 = 32767 units, although that is
    // 32769 bytes.
    const struct {
        const char* name;
        std::string tail;       // what fills the string after "PWD="
        std::size_t units;      // the whole string's length
    } cases[] = {
        {"ascii at the limit", std::string(32763, 'x'), 32767},
        {"ascii one over", std::string(32764, 'x'), 32768},
        {"pair ends at the limit", std::string(32761, 'x') + pair, 32767},
        {"pair crosses the limit", std::string(32762, 'x') + pair, 32768},
        {"pair first, then ascii to the limit", pair + std::string(32761, 'x'), 32767},
        {"far over", std::string(70000, 'x'), 70004},
    };
    // The raw path keeps the string to exactly "PWD=" plus the tail, with no DRIVER, SYSTEM or UID
    // around it.
    for (const auto& c : cases) {
        CredentialsData data;
        data.raw_dsn.emplace("PWD=" + c.tail);
        Result<SecretString> resolved = resolve_dsn(data);
        if (c.units <= 32767) {
            ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().display();
            // An accepted string keeps its full byte size, so the check only counts units and
            // never shortens the string.
            EXPECT_EQ(resolved->size(), data.raw_dsn->size()) << c.name;
            continue;
        }
        // A refused string is a Config error whose text gives the counted units. For example,
        // 70000 x's plus "PWD=" report 70004.
        ASSERT_FALSE(resolved) << c.name;
        EXPECT_EQ(resolved.error().kind(), ErrorKind::Config) << c.name;
        EXPECT_EQ(resolved.error().display(), "configuracion invalida: la cadena de conexion tiene " +
                                                  std::to_string(c.units) + " unidades UTF-16 y el maximo es 32767")
            << c.name;
    }
}

TEST(ResolveDsn, BuiltStringsAreCheckedLikeVerbatimOnes) {
    // "DRIVER=D;SYSTEM=h;UID=u;PWD=" is 28 units, ";" one more.
    for (const std::size_t password : {std::size_t{32738}, std::size_t{32739}}) {
        CredentialsData data = four("h", "u", std::string(password, 'p'));
        data.driver = "D";
        Result<SecretString> resolved = resolve_dsn(data);
        // 32738 + 29 = 32767 passes and 32739 + 29 = 32768 fails. The built string is held to the
        // same limit as a raw one.
        EXPECT_EQ(resolved.has_value(), password + 29 <= 32767) << password;
    }
}

// Whatever the password holds, masking the built string hides all of it.
TEST(ScrubPassword, HidesEveryPasswordThatBuildDsnWrites) {
    // Several of these become braced values with ";" or "}" inside, and one holds its own "PWD=".
    // scrub_password must mask the whole braced value, not stop at its first ";" or "}".
    const char* passwords[] = {"plain", "a;b", "x}y;z", "}}", "{", "a;PWD=b;", " sp ", "}", "semi;}{brace"};
    for (const char* password : passwords) {
        const SecretString dsn = build_dsn(four("h", "u", password), "D");
        EXPECT_EQ(scrub_password(dsn.expose()), "DRIVER=D;SYSTEM=h;UID=u;PWD=***;") << "password " << password;
        // Inside a longer message, only the value is masked, and the text after the final ";" is
        // left alone.
        const std::string message = "no se pudo conectar: " + std::string(dsn.expose()) + " fallo";
        EXPECT_EQ(scrub_password(message), "no se pudo conectar: DRIVER=D;SYSTEM=h;UID=u;PWD=***; fallo");
    }
}

// The key is matched without regard to case ("pwd", "Pwd"), and every PWD is masked while a braced
// UID is kept. Inside braces "}}" is one literal brace, and a ";" ends the value only outside
// braces. In "PWD={}};X=1}" the "}}" is literal, so the ";" is inside and the last "}" closes,
// masking to the end. An unclosed brace masks all the rest of the input.
TEST(ScrubPassword, MasksBracedValuesWhole) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"PWD={a;b};UID=u", "PWD=***;UID=u"},
        {"PWD={a}}b};X=1", "PWD=***;X=1"},
        {"PWD={}}};", "PWD=***;"},
        {"PWD={}};X=1}", "PWD=***"},
        {"pwd={x;y}", "pwd=***"},
        {"Pwd={};UID=u", "Pwd=***;UID=u"},
        {"PWD={a;b};PWD={c;d}", "PWD=***;PWD=***"},
        {"PWD={never closed;UID=u;", "PWD=***"},
        {"UID={u;v};PWD=x", "UID={u;v};PWD=***"},
        // Text after the closing brace is still the value, up to the next ";".
        {"PWD={a;b}c;UID=u", "PWD=***;UID=u"},
        {"PWD={a}b;x", "PWD=***;x"},
        {"\"PWD={a}b;x\"", "\"PWD=***;x\""},
        {"PWD={a}}b}c", "PWD=***"},
        {"PWD={a}b{c;d}e;UID=u", "PWD=***;UID=u"},
    };
    for (const Case& c : cases) EXPECT_EQ(scrub_password(c.input), c.expected) << "input: " << c.input;
}

// Known names are matched with ASCII case folded, and the known spelling is returned. Preference
// follows the known list, not the installed order: in the second case the later installed entry
// still wins. With no exact match, the fallback is the braced name.
TEST(ChooseDriver, PrefersKnownNamesInOrderAndReturnsTheKnownSpelling) {
    struct Case {
        std::vector<std::string> installed;
        const char* chosen;
    };
    const Case cases[] = {
        {{"PostgreSQL Unicode", "ibm I access odbc driver"}, "IBM i Access ODBC Driver"},
        {{"iSeries Access ODBC Driver", "IBM i Access ODBC Driver"}, "IBM i Access ODBC Driver"},
        {{"ISERIES ACCESS ODBC DRIVER"}, "iSeries Access ODBC Driver"},
        {{"client access odbc driver (32-BIT)", "iseries access odbc driver"}, "iSeries Access ODBC Driver"},
        {{"Client Access ODBC Driver (32-bit)"}, "Client Access ODBC Driver (32-bit)"},
        // No trimming, no partial matches, no folding beyond ASCII letters.
        {{"IBM i Access ODBC Driver ", " IBM i Access ODBC Driver", "IBM i Access ODBC"}, "{iSeries Access ODBC Driver}"},
        {{"IBM \xC4\xB0 Access ODBC Driver"}, "{iSeries Access ODBC Driver}"},
        {{}, "{iSeries Access ODBC Driver}"},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_driver(c.installed), c.chosen);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotenv, ReadsTheSupportedForms) {
    const std::string body =
        "# comment\n"
        "\n"
        "PLAIN=value\n"
        "  SPACED  =   padded value   \n"
        "export EXPORTED=1\n"
        "exported_name=2\n"
        "EMPTY=\n"
        "COMMENTED=abc # trailing comment\n"
        "HASH=abc#def\n"
        "SINGLE='lit $X \\n \"q\"'  # after\n"
        "DOUBLE=\"a\\nb\\tc\\\"d\\\\e\\r\\qf\"\n"
        "QUOTED_HASH=\"x # y\"\n"
        "CRLF=yes\r\n"
        "dotted.name=ok\n"
        "EQ=a=b=c";
    const Pairs expected = {
        {"PLAIN", "value"},
        {"SPACED", "padded value"},
        {"EXPORTED", "1"},
        {"exported_name", "2"},
        {"EMPTY", ""},
        {"COMMENTED", "abc"},
        {"HASH", "abc#def"},
        {"SINGLE", "lit $X \\n \"q\""},
        {"DOUBLE", "a\nb\tc\"d\\e\r\\qf"},
        {"QUOTED_HASH", "x # y"},
        {"CRLF", "yes"},
        {"dotted.name", "ok"},
        {"EQ", "a=b=c"},
    };
    // Editors on Windows start a UTF-8 file with a byte-order mark.
    for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
        // With and without the mark, parsing must give the same pairs and report complete.
        const DotenvContents contents = parse_dotenv(prefix + body);
        EXPECT_TRUE(contents.complete) << prefix.size();
        EXPECT_EQ(contents.assignments, expected) << prefix.size();
    }
}

// Pairs before the bad line are kept and complete becomes false. The valid "C=3" after it is never
// read. "exportNAME" has no space, so it is not an export line.
TEST(ParseDotenv, StopsAtTheFirstBadLine) {
    const char* bad_lines[] = {
        "no equals sign",
        "=value",
        "BAD NAME=1",
        "NAME-X=1",
        "OPEN='not closed",
        "OPEN=\"not closed",
        "AFTER='x' junk",
        "AFTER=\"x\"junk",
        "BYTES=\xFF\xFE",
        "exportNAME",
        "\xEF\xBB\xBF" "C=3",  // the mark only starts a file
    };
    for (const char* bad : bad_lines) {
        const DotenvContents contents = parse_dotenv(std::string("A=1\nB=2\n") + bad + "\nC=3\n");
        EXPECT_FALSE(contents.complete) << bad;
        EXPECT_EQ(contents.assignments, (Pairs{{"A", "1"}, {"B", "2"}})) << bad;
    }
    // The explicit length 10 keeps the embedded NUL, which a plain C string would cut off: "A=1\n"
    // is 4, "B=x" is 3, then NUL, "y" and "\n". The line holding the NUL is bad, so only A
    // survives.
    const DotenvContents with_nul = parse_dotenv(std::string("A=1\nB=x\0y\n", 10));
    EXPECT_FALSE(with_nul.complete);
    EXPECT_EQ(with_nul.assignments, (Pairs{{"A", "1"}}));
}

}  // namespace
}  // namespace vantorel
