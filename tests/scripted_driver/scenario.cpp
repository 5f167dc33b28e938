/*
 * Loads JSON test scenarios that script how an ODBC-style driver answers: login behaviour,
 * statement rules with ordered answers, result sets, out parameters, dead-connection triggers, and
 * catalog rows for procedures and tables. parse_scenario turns the JSON into Scenario values
 * through a chain of small converters (rule_of, answer_of, result_of, cell_of). Each cell gets its
 * narrow and wide byte forms rendered at parse time. load_scenario caches one ScenarioState per
 * path for the life of the process, and ScenarioState::answer_for picks, under its mutex, the
 * answer for each executed statement by counting executions per rule. Text is held as UTF-16
 * (U16), with helpers to convert to and from UTF-8; connection-string parsing, password masking
 * and a one-line-per-call JSON Log complete the file.
 */
#include "scenario.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace scripted {

using nlohmann::json;

// Decodes UTF-8 into UTF-16 code units one sequence at a time. A byte that starts no recognised
// sequence, or a sequence cut off by the end of input, yields U+FFFD and advances one byte, so
// decoding never stops early; a lone trailing 0xC3, for example, gives one U+FFFD.
U16 utf8_to_utf16(std::string_view s) {
    U16 out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
            // Continuation bytes contribute only their low six bits; their leading 10 tag bits are
            // not examined.
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            len = 2;
        } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            len = 3;
        } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
            len = 4;
        }
        i += len;
        // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // which gives 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Encodes UTF-16 as UTF-8, joining a high surrogate with a following low one. Any unpaired
// surrogate becomes U+FFFD (EF BF BD).
std::string utf16_to_utf8(std::u16string_view u) {
    std::string out;
    out.reserve(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        char32_t cp = u[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i skips
            // the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        // For example, U+00E9 takes the two-byte branch and comes out as C3 A9.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

// Every parse error goes through here as a std::runtime_error with a "scenario: " prefix, and
// load_scenario turns it into its error text.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("scenario: " + what); }

// A text is a JSON string or {"units": [...]} (raw UTF-16 code units, the
// way to write lone surrogates, which JSON strings cannot carry).
U16 text_of(const json& j) {
    if (j.is_string()) return utf8_to_utf16(j.get<std::string>());
    if (j.is_object() && j.contains("units")) {
        U16 out;
        // Each number becomes one UTF-16 code unit as written, so a lone surrogate such as 0xD800
        // passes through unchanged.
        for (const auto& u : j.at("units")) out.push_back(static_cast<char16_t>(u.get<unsigned>()));
        return out;
    }
    // Numbers and booleans are accepted as text in their JSON spelling, so 42 becomes "42" and
    // true becomes "true".
    if (j.is_number() || j.is_boolean()) return utf8_to_utf16(j.dump());
    fail("expected a text, got " + j.dump());
}

std::string hex_to_bytes(const std::string& hex) {
    // Each pair of hex digits becomes one byte, so "0aFF" gives the bytes 0x0A and 0xFF.
    if (hex.size() % 2 != 0) fail("odd hex length");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Every diagnostic field is optional, and absent ones keep DiagRecord's defaults.
DiagRecord diag_of(const json& j) {
    DiagRecord d;
    if (j.contains("sqlstate")) d.sqlstate = j.at("sqlstate").get<std::string>();
    if (j.contains("native")) d.native = j.at("native").get<std::int32_t>();
    if (j.contains("message")) d.message = text_of(j.at("message"));
    return d;
}

// An error or warnings value may be one diagnostic object or an array of them; both forms yield a
// list.
std::vector<DiagRecord> diags_of(const json& j) {
    std::vector<DiagRecord> out;
    if (j.is_array()) {
        for (const auto& d : j) out.push_back(diag_of(d));
    } else {
        out.push_back(diag_of(j));
    }
    return out;
}

// Integers are taken as raw return codes; a string must name one of the three codes below, or
// parsing fails.
SQLRETURN rc_of(const json& j) {
    if (j.is_number_integer()) return static_cast<SQLRETURN>(j.get<int>());
    const auto s = j.get<std::string>();
    if (s == "SQL_SUCCESS") return SQL_SUCCESS;
    if (s == "SQL_SUCCESS_WITH_INFO") return SQL_SUCCESS_WITH_INFO;
    if (s == "SQL_ERROR") return SQL_ERROR;
    fail("unknown return code " + s);
}

// Declared ahead because cell_of_json builds a PerType cell's parts through cell_of, so each part
// is prerendered too.
Cell cell_of_json(const json& j);

// Every cell leaves the parser through here, so its narrow and wide renderings exist before any
// fetch reads them.
Cell cell_of(const json& j) {
    Cell c = cell_of_json(j);
    prerender(c);
    return c;
}

Cell cell_of_json(const json& j) {
    Cell c;
    // JSON null gives a default-constructed Cell.
    if (j.is_null()) return c;
    if (j.is_object()) {
        // A per-type cell holds separate cells for wide-character, narrow-character and binary
        // fetches. Any subset of the three may be given, and the cell takes no no_total or
        // piece_units of its own.
        if (j.contains("wchar") || j.contains("char") || j.contains("binary")) {
            c.kind = Cell::Kind::PerType;
            if (j.contains("wchar")) c.wchar = std::make_shared<Cell>(cell_of(j.at("wchar")));
            if (j.contains("char")) c.narrow = std::make_shared<Cell>(cell_of(j.at("char")));
            if (j.contains("binary")) c.binary = std::make_shared<Cell>(cell_of(j.at("binary")));
            return c;
        }
        // Keys are tried in this order, so an object that has both "hex" and "text" becomes Bytes.
        if (j.contains("hex")) {
            c.kind = Cell::Kind::Bytes;
            c.bytes = hex_to_bytes(j.at("hex").get<std::string>());
        } else if (j.contains("text")) {
            c.kind = Cell::Kind::Text;
            c.text = text_of(j.at("text"));
        } else if (j.contains("units")) {
            c.kind = Cell::Kind::Text;
            c.text = text_of(j);
        } else if (j.contains("null")) {
            c.kind = Cell::Kind::Null;
        } else {
            fail("unknown cell " + j.dump());
        }
        // These options apply only to object cells; a bare string, number or boolean takes the
        // defaults.
        if (j.contains("no_total")) c.no_total = j.at("no_total").get<bool>();
        if (j.contains("piece_units")) c.piece_units = j.at("piece_units").get<std::size_t>();
        return c;
    }
    // Any other JSON value is plain text; an array reaches text_of and fails there.
    c.kind = Cell::Kind::Text;
    c.text = text_of(j);
    return c;
}

Column column_of(const json& j) {
    Column c;
    // A bare string is shorthand for a column of that name with size 255 and every other field at
    // its default.
    if (j.is_string()) {
        c.name = text_of(j);
        c.size = 255;
        return c;
    }
    c.name = text_of(j.at("name"));
    // When absent, type defaults to SQL_VARCHAR, and size and digits default to 0.
    c.type = j.value("type", static_cast<int>(SQL_VARCHAR));
    c.size = j.value("size", SQLULEN{0});
    c.digits = j.value("digits", static_cast<SQLSMALLINT>(0));
    if (j.contains("nullable")) {
        const auto& n = j.at("nullable");
        // nullable may be a boolean, mapped to SQL_NULLABLE or SQL_NO_NULLS, or a number that is
        // passed through unchanged.
        c.nullable = n.is_boolean() ? (n.get<bool>() ? SQL_NULLABLE : SQL_NO_NULLS) : n.get<SQLSMALLINT>();
    }
    c.no_total = j.value("no_total", false);
    c.piece_units = j.value("piece_units", std::size_t{0});
    return c;
}

ResultSet result_of(const json& j) {
    ResultSet r;
    if (j.contains("columns"))
        for (const auto& c : j.at("columns")) r.columns.push_back(column_of(c));
    if (j.contains("rows")) {
        for (const auto& row : j.at("rows")) {
            std::vector<Cell> cells;
            for (const auto& cell : row) cells.push_back(cell_of(cell));
            // Every row must have exactly one cell per declared column; with no "columns", any
            // nonempty row fails.
            if (cells.size() != r.columns.size()) fail("a row has " + std::to_string(cells.size()) + " cells for " + std::to_string(r.columns.size()) + " columns");
            r.rows.push_back(std::move(cells));
        }
    }
    // row_count defaults to 0 for a set with no columns and to -1 for a set with columns.
    r.row_count = j.value("row_count", r.columns.empty() ? SQLLEN{0} : SQLLEN{-1});
    if (j.contains("fetch_errors"))
        for (const auto& e : j.at("fetch_errors")) r.fetch_errors.push_back({e.at("at").get<std::size_t>(), diags_of(e.at("error"))});
    r.fetch_delay_ms = j.value("fetch_delay_ms", 0u);
    r.repeat = j.value("repeat", std::size_t{1});
    return r;
}

Answer answer_of(const json& j) {
    Answer a;
    // "error" takes precedence over "warnings". Only "error" sets the error flag; warnings are
    // just attached diagnostics.
    if (j.contains("error")) {
        a.error = true;
        a.diagnostics = diags_of(j.at("error"));
    } else if (j.contains("warnings")) {
        a.diagnostics = diags_of(j.at("warnings"));
    }
    a.no_data = j.value("no_data", false);
    a.delay_ms = j.value("delay_ms", 0u);
    // A "result_sets" array gives several sets. Otherwise an answer with "columns" or "row_count"
    // is itself read as one result set, so simple answers need no nesting.
    if (j.contains("result_sets")) {
        for (const auto& r : j.at("result_sets")) a.results.push_back(result_of(r));
    } else if (j.contains("columns") || j.contains("row_count")) {
        a.results.push_back(result_of(j));
    }
    if (j.contains("out")) {
        for (const auto& o : j.at("out")) {
            OutValue v;
            v.param = o.at("param").get<SQLUSMALLINT>();
            // An out value either echoes the value bound to another parameter number or carries
            // literal text. With neither, or with a null value, the OutValue keeps its default
            // kind.
            if (o.contains("echo")) {
                v.kind = OutValue::Kind::Echo;
                v.echo = o.at("echo").get<SQLUSMALLINT>();
            } else if (o.contains("value") && !o.at("value").is_null()) {
                v.kind = OutValue::Kind::Literal;
                v.text = text_of(o.at("value"));
            }
            a.outs.push_back(std::move(v));
        }
    }
    if (j.contains("need_data")) {
        std::vector<long> order;
        // Object entries are stored negated, so {"token":3} becomes -3 while a plain 2 stays 2;
        // this lets both forms share one list of longs.
        for (const auto& n : j.at("need_data")) order.push_back(n.is_object() ? -n.at("token").get<long>() : n.get<long>());
        a.need_data = std::move(order);
    }
    return a;
}

Rule rule_of(const json& j, std::size_t index) {
    Rule r;
    // Unnamed rules are named by position, for example "rule0" for the first rule.
    r.name = j.value("name", "rule" + std::to_string(index));
    // Match keys are tried in this order; a rule with none of them matches every statement.
    if (j.contains("exact")) {
        r.match = Rule::Match::Exact;
        r.pattern = j.at("exact").get<std::string>();
    } else if (j.contains("prefix")) {
        r.match = Rule::Match::Prefix;
        r.pattern = j.at("prefix").get<std::string>();
    } else if (j.contains("contains")) {
        r.match = Rule::Match::Contains;
        r.pattern = j.at("contains").get<std::string>();
    } else if (j.contains("regex")) {
        r.match = Rule::Match::Regex;
        r.pattern = j.at("regex").get<std::string>();
        // The regex is compiled once here. A bad pattern throws std::regex_error, which
        // load_scenario reports as a bad scenario.
        r.regex.emplace(r.pattern, std::regex::ECMAScript);
    } else {
        r.match = Rule::Match::Any;
    }
    // With "answers", successive executions walk the list (see answer_for). Without it, the rule
    // object itself is the single answer.
    if (j.contains("answers")) {
        for (const auto& a : j.at("answers")) r.answers.push_back(answer_of(a));
        if (r.answers.empty()) fail("rule " + r.name + " has an empty answers list");
    } else {
        r.answers.push_back(answer_of(j));
    }
    return r;
}

// Separates three cases: an absent key gives the fallback, an explicit null gives no value, and
// anything else gives its text.
std::optional<U16> proc_value(const json& p, const char* key, std::optional<U16> fallback) {
    if (!p.contains(key)) return fallback;
    const auto& v = p.at(key);
    if (v.is_null()) return std::nullopt;
    return text_of(v);
}

// Builds one 19-column row per parameter. Catalog, schema and procedure name repeat on each row,
// and every other column can be overridden by the key of the same name.
Procedure procedure_of(const json& j) {
    Procedure proc;
    proc.catalog = proc_value(j, "catalog", std::nullopt);
    proc.schema = text_of(j.at("schema"));
    proc.name = text_of(j.at("name"));
    std::size_t index = 0;
    for (const auto& p : j.value("params", json::array())) {
        ++index;
        auto num = [](long long n) { return std::optional<U16>(utf8_to_utf16(std::to_string(n))); };
        // A size or type given as text (to test how it is parsed) or null
        // stands only in its own column; the columns derived from it take
        // the defaults.
        auto number_or = [&p](const char* key, long long fallback) {
            const auto it = p.find(key);
            return it != p.end() && it->is_number_integer() ? it->get<long long>() : fallback;
        };
        // An integer column_size of 20 fills columns 7, 8 and 16 with "20", unless each of them is
        // given explicitly.
        const long long size = number_or("column_size", 0);
        const int data_type = static_cast<int>(number_or("data_type", SQL_VARCHAR));
        ProcRow row;
        row[0] = proc.catalog;
        row[1] = proc.schema;
        row[2] = proc.name;
        row[3] = proc_value(p, "name", U16());
        row[4] = proc_value(p, "column_type", num(SQL_PARAM_INPUT));
        row[5] = proc_value(p, "data_type", num(data_type));
        row[6] = proc_value(p, "type_name", utf8_to_utf16("VARCHAR"));
        row[7] = proc_value(p, "column_size", num(size));
        row[8] = proc_value(p, "buffer_length", num(size));
        row[9] = proc_value(p, "decimal_digits", num(0));
        row[10] = proc_value(p, "num_prec_radix", num(10));
        row[11] = proc_value(p, "nullable", num(SQL_NULLABLE));
        row[12] = proc_value(p, "remarks", std::nullopt);
        row[13] = proc_value(p, "column_def", std::nullopt);
        row[14] = proc_value(p, "sql_data_type", num(data_type));
        row[15] = proc_value(p, "datetime_sub", std::nullopt);
        row[16] = proc_value(p, "char_octet_length", num(size));
        // ordinal_position defaults to the parameter's 1-based place in the list.
        row[17] = proc_value(p, "ordinal_position", num(static_cast<long long>(index)));
        row[18] = proc_value(p, "is_nullable", utf8_to_utf16("YES"));
        proc.rows.push_back(std::move(row));
    }
    return proc;
}

// Defaults follow the type: a character column has a length, a decimal
// one precision and scale, the rest neither.
CatalogTable table_of(const json& j) {
    // Follows the same scheme as procedure_of, but with 18 columns per table column, no
    // column-type entry, and decimal_digits null unless given.
    CatalogTable table;
    table.catalog = proc_value(j, "catalog", std::nullopt);
    table.schema = text_of(j.at("schema"));
    table.name = text_of(j.at("name"));
    std::size_t index = 0;
    for (const auto& c : j.value("columns", json::array())) {
        ++index;
        auto num = [](long long n) { return std::optional<U16>(utf8_to_utf16(std::to_string(n))); };
        auto number_or = [&c](const char* key, long long fallback) {
            const auto it = c.find(key);
            return it != c.end() && it->is_number_integer() ? it->get<long long>() : fallback;
        };
        const long long size = number_or("column_size", 0);
        const int data_type = static_cast<int>(number_or("data_type", SQL_VARCHAR));
        TableColumnRow row;
        row[0] = table.catalog;
        row[1] = table.schema;
        row[2] = table.name;
        row[3] = proc_value(c, "name", U16());
        row[4] = proc_value(c, "data_type", num(data_type));
        row[5] = proc_value(c, "type_name", utf8_to_utf16("VARCHAR"));
        row[6] = proc_value(c, "column_size", num(size));
        row[7] = proc_value(c, "buffer_length", num(size));
        row[8] = proc_value(c, "decimal_digits", std::nullopt);
        row[9] = proc_value(c, "num_prec_radix", num(10));
        row[10] = proc_value(c, "nullable", num(SQL_NULLABLE));
        row[11] = proc_value(c, "remarks", std::nullopt);
        row[12] = proc_value(c, "column_def", std::nullopt);
        row[13] = proc_value(c, "sql_data_type", num(data_type));
        row[14] = proc_value(c, "datetime_sub", std::nullopt);
        row[15] = proc_value(c, "char_octet_length", num(size));
        row[16] = proc_value(c, "ordinal_position", num(static_cast<long long>(index)));
        row[17] = proc_value(c, "is_nullable", utf8_to_utf16("YES"));
        table.rows.push_back(std::move(row));
    }
    return table;
}

}  // namespace

// Fills the byte forms that a fetch copies out: narrow_bytes as UTF-8, and wide_bytes as the raw
// UTF-16 code units in host byte order.
void prerender(Cell& c) {
    static const char* digits = "0123456789ABCDEF";
    switch (c.kind) {
        case Cell::Kind::Text:
            c.narrow_bytes = utf16_to_utf8(c.text);
            c.wide_bytes.assign(reinterpret_cast<const char*>(c.text.data()), c.text.size() * 2);
            break;
        case Cell::Kind::Bytes: {
            c.narrow_bytes.clear();
            for (unsigned char b : c.bytes) {
                // Bytes cells render as uppercase hex text, so 0x1F 0xA0 becomes "1FA0" in both
                // the narrow and the wide form.
                c.narrow_bytes.push_back(digits[b >> 4]);
                c.narrow_bytes.push_back(digits[b & 15]);
            }
            const U16 wide = utf8_to_utf16(c.narrow_bytes);
            c.wide_bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
            break;
        }
        case Cell::Kind::Null:
        case Cell::Kind::PerType: break;  // a PerType cell's parts are rendered as cells of their own
    }
}

// Compares the statement text exactly as passed, with case significant. Regex uses search, so the
// pattern may match anywhere in the statement unless it is anchored.
bool Rule::matches(const std::string& sql) const {
    switch (match) {
        case Match::Exact: return sql == pattern;
        case Match::Prefix: return sql.starts_with(pattern);
        case Match::Contains: return sql.find(pattern) != std::string::npos;
        case Match::Regex: return std::regex_search(sql, *regex);
        case Match::Any: return true;
    }
    return false;
}

Scenario parse_scenario(const std::string& path, const std::string& content) {
    const json j = json::parse(content);
    Scenario s;
    s.path = path;
    // If "log" is absent, the scenario path plus ".log" is used; null leaves log_path empty so
    // nothing is logged; a string names the file.
    if (!j.contains("log")) {
        s.log_path = path + ".log";
    } else if (!j.at("log").is_null()) {
        s.log_path = j.at("log").get<std::string>();
    }
    if (j.contains("login")) {
        const auto& l = j.at("login");
        // A null user or password is treated the same as an absent one.
        if (l.contains("user") && !l.at("user").is_null()) s.user = l.at("user").get<std::string>();
        if (l.contains("password") && !l.at("password").is_null()) s.password = l.at("password").get<std::string>();
        s.refuse = l.value("refuse", false);
        if (l.contains("error")) s.login_error = diags_of(l.at("error"));
    }
    // A default login error is supplied so that a refusal always has a diagnostic.
    if (s.login_error.empty())
        s.login_error.push_back({"28000", -30082, utf8_to_utf16("[Vantorel][Scripted] login refused")});
    if (j.contains("statement_limits")) {
        const auto& l = j.at("statement_limits");
        if (l.contains("hy090_above")) s.hy090_above = l.at("hy090_above").get<std::size_t>();
        if (l.contains("too_long_above")) s.too_long_above = l.at("too_long_above").get<std::size_t>();
    }
    if (j.contains("connection")) {
        const auto& c = j.at("connection");
        if (c.contains("dead_after_statements")) s.dead.after_statements = c.at("dead_after_statements").get<std::uint64_t>();
        if (c.contains("dead_after_rule")) s.dead.after_rule = c.at("dead_after_rule").get<std::string>();
        if (c.contains("dead_rc")) s.dead.rc = rc_of(c.at("dead_rc"));
        // dead_value defaults to SQL_CD_TRUE whenever a connection object is present.
        s.dead.value = c.value("dead_value", static_cast<SQLINTEGER>(SQL_CD_TRUE));
        if (c.contains("dead_diagnostics")) s.dead.diagnostics = diags_of(c.at("dead_diagnostics"));
        if (c.contains("dead_statement_error")) s.dead.statement_error = diags_of(c.at("dead_statement_error"));
    }
    std::size_t index = 0;
    // Rules keep file order, which is the order answer_for tries them; index feeds the default
    // names.
    for (const auto& r : j.value("rules", json::array())) s.rules.push_back(rule_of(r, index++));
    if (j.contains("default")) {
        s.fallback = answer_of(j.at("default"));
    } else {
        s.fallback.error = true;
        s.fallback.diagnostics.push_back({"42000", -104, utf8_to_utf16("[Vantorel][Scripted] no rule matches the statement")});
    }
    for (const auto& p : j.value("procedures", json::array())) s.procedures.push_back(procedure_of(p));
    for (const auto& t : j.value("tables", json::array())) s.tables.push_back(table_of(t));
    return s;
}

// Parses KEY=value pairs separated by ';' and uppercases the keys. A value starting with '{' runs
// to the closing '}', where "}}" stands for one '}'. For example, "uid=a;PWD={x;}}y}" gives UID=a
// and PWD=x;}y.
std::map<std::string, std::string> parse_connection_string(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto eq = text.find('=', i);
        // Trailing text without '=' is ignored.
        if (eq == std::string_view::npos) break;
        std::string key(text.substr(i, eq - i));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        std::string value;
        i = eq + 1;
        if (i < text.size() && text[i] == '{') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '}') {
                    if (i + 1 < text.size() && text[i + 1] == '}') {
                        value.push_back('}');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value.push_back(text[i++]);
            }
            // Any characters between a closing brace and the next ';' are skipped.
            const auto semi = text.find(';', i);
            i = semi == std::string_view::npos ? text.size() : semi + 1;
        } else {
            const auto semi = text.find(';', i);
            const auto end = semi == std::string_view::npos ? text.size() : semi;
            value = std::string(text.substr(i, end - i));
            i = end + 1;
        }
        // The first occurrence of a key wins, and empty keys are dropped.
        if (!key.empty() && !out.contains(key)) out.emplace(std::move(key), std::move(value));
    }
    return out;
}

// Copies a connection string with each PWD value replaced by ***, using the same brace rules to
// find where a value ends. Keys keep their original spelling, so "UID=a;pwd={s;t}" becomes
// "UID=a;pwd=***".
std::string mask_password(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto eq = text.find('=', i);
        if (eq == std::string_view::npos) {
            // Trailing text without '=' is copied as is.
            out.append(text.substr(i));
            break;
        }
        std::string key(text.substr(i, eq - i));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        std::size_t end = eq + 1;
        if (end < text.size() && text[end] == '{') {
            ++end;
            while (end < text.size()) {
                if (text[end] == '}') {
                    if (end + 1 < text.size() && text[end + 1] == '}') {
                        end += 2;
                        continue;
                    }
                    ++end;
                    break;
                }
                ++end;
            }
        }
        const auto semi = text.find(';', end);
        end = semi == std::string_view::npos ? text.size() : semi;
        out.append(text.substr(i, eq + 1 - i));
        out.append(key == "PWD" ? std::string_view("***") : text.substr(eq + 1, end - eq - 1));
        // A separator is written only where one was present, so a string without a final ';' gets
        // none.
        if (end < text.size()) out.push_back(';');
        i = end + 1;
    }
    return out;
}

// Appends one JSON object per call under the mutex, adding a sequence number. line must be a
// nonempty JSON object text that ends in '}'.
void Log::write(std::string line) {
    std::lock_guard lock(mutex_);
    // Opened per line so that a test may remove or replace the file.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // If the file cannot be opened, the line is dropped and seq_ does not advance.
    if (fd < 0) return;
    // The caller's object is closed by us so that "seq" orders every line.
    line.pop_back();
    // For example, "{\"a\":1}" becomes "{\"a\":1,\"seq\":7}\n", while "{}" shrinks to "{" and
    // becomes "{\"seq\":7}\n".
    line += (line.size() > 1 ? ",\"seq\":" : "\"seq\":") + std::to_string(++seq_) + "}\n";
    const char* p = line.data();
    std::size_t left = line.size();
    // write may be partial, so the loop continues until every byte is out; an error drops the rest
    // of the line.
    while (left > 0) {
        const auto n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Tries the rules in order. The first match counts one more execution for that rule and returns
// the answer for that count. The returned pointers point into scenario and stay valid as long as
// this state does.
std::pair<const Answer*, const Rule*> ScenarioState::answer_for(const std::string& sql, std::uint64_t& execution) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < scenario.rules.size(); ++i) {
        const Rule& rule = scenario.rules[i];
        if (!rule.matches(sql)) continue;
        execution = executions[i]++;
        // With three answers, executions 0, 1 and 2 pick answers 0, 1 and 2, and execution 5 picks
        // answer 2 again; the last answer repeats.
        const auto at = std::min<std::uint64_t>(execution, rule.answers.size() - 1);
        return {&rule.answers[at], &rule};
    }
    // Unmatched statements get the fallback, with execution 0 and no rule.
    execution = 0;
    return {&scenario.fallback, nullptr};
}

// Returns the shared state for path, or nullptr with error set when the file cannot be read or
// parsed.
std::shared_ptr<ScenarioState> load_scenario(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read scenario " + path;
        return nullptr;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string content = buffer.str();

    // Kept for the life of the process (the library is never unloaded), so
    // execution counts survive the driver manager closing every connection.
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<ScenarioState>> registry;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[path];
    // Reloading identical bytes returns the existing state with its counts intact. Changed content
    // builds a fresh state with every count at zero.
    if (slot && slot->content == content) return slot;
    try {
        auto state = std::make_shared<ScenarioState>();
        state->scenario = parse_scenario(path, content);
        state->content = std::move(content);
        // executions needs one counter per rule before answer_for indexes it.
        state->executions.assign(state->scenario.rules.size(), 0);
        if (state->scenario.log_path) state->log = std::make_unique<Log>(*state->scenario.log_path);
        slot = state;
        return state;
    } catch (const std::exception& e) {
        // JSON syntax errors, type mismatches in get, regex errors and fail() all land here. The
        // slot keeps its previous state, or stays empty.
        error = std::string("bad scenario ") + path + ": " + e.what();
        return nullptr;
    }
}

}  // namespace scripted
