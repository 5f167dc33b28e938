#include "core/error.h"

#include <cstdio>

#include "core/envvars.h"

namespace vantorel {

CoreError CoreError::query(std::string sqlstate, std::string message, std::vector<Diagnostic> diagnostics,
                           std::int32_t native_error) {
    CoreError e{ErrorKind::Query, std::move(message)};
    e.sqlstate_ = std::move(sqlstate);
    e.diagnostics_ = std::move(diagnostics);
    e.native_error_ = native_error;
    return e;
}

CoreError CoreError::from_diagnostic(Diagnostic diagnostic) {
    std::string sqlstate = diagnostic.sqlstate;
    std::string message = scrub_password(diagnostic.message);
    std::int32_t native = diagnostic.native_error;
    std::vector<Diagnostic> records;
    records.push_back(std::move(diagnostic));
    return query(std::move(sqlstate), std::move(message), std::move(records), native);
}

std::string CoreError::display() const {
    switch (kind_) {
        case ErrorKind::Config: return "configuracion invalida: " + message_;
        case ErrorKind::Connect: return "no se pudo conectar: " + message_;
        case ErrorKind::PoolTimeout: return "tiempo de espera agotado esperando una conexion del pool";
        case ErrorKind::Interface: return "uso invalido de la interfaz: " + message_;
        case ErrorKind::Query: return "error de consulta [" + sqlstate_ + "]: " + message_;
        case ErrorKind::Parameter: return "error de parametro: " + message_;
        case ErrorKind::Data: return "error de datos: " + message_;
        case ErrorKind::Catalog: return "error de catalogo: " + message_;
        case ErrorKind::FeatureUnavailable: return "feature no disponible en este build: " + message_;
    }
    return message_;
}

QueryClass classify_sqlstate(std::string_view s) noexcept {
    if (s.starts_with("42")) return QueryClass::SqlSyntax;
    if (s.starts_with("23")) return QueryClass::Integrity;
    if (s.starts_with("22")) return QueryClass::Data;
    if (s == "HYT00" || s == "HYT01") return QueryClass::OperationTimeout;
    return QueryClass::Query;
}

namespace {

// The IBM i driver's code for a link dropped under an idle connection.
constexpr std::int32_t kLinkLost = 8405;

bool means_connection_lost(std::string_view sqlstate, std::int32_t native) noexcept {
    return sqlstate.starts_with("08") || native == kLinkLost;
}

}  // namespace

bool connection_lost(const CoreError& error) noexcept {
    if (error.kind() != ErrorKind::Query) return false;
    if (means_connection_lost(error.sqlstate(), error.native_error())) return true;
    for (const Diagnostic& record : error.diagnostics()) {
        if (means_connection_lost(record.sqlstate, record.native_error)) return true;
    }
    return false;
}

namespace {

// A value that opens with "{" is an ODBC braced value: it ends at the first
// "}" that is not doubled, so a ";" inside it is part of the secret.
std::size_t braced_value_end(std::string_view text, std::size_t start) {
    std::size_t i = start + 1;
    while (i < text.size()) {
        if (text[i] == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return text.size();
}

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool key_at(std::string_view text, std::size_t pos, std::string_view key) noexcept {
    if (pos + key.size() > text.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (ascii_upper(text[pos + i]) != key[i]) return false;
    return true;
}

// Where the value of a password keyword at pos starts, just past its "=";
// npos when no keyword starts there. Connection-string keys are
// case-insensitive, drivers take the password as PWD or PASSWORD, and white
// space may stand before the "=" (from_dsn reads " PWD = x" as a password).
std::size_t password_value_start(std::string_view text, std::size_t pos) noexcept {
    std::size_t key = 0;
    if (key_at(text, pos, "PWD")) key = 3;
    else if (key_at(text, pos, "PASSWORD")) key = 8;
    if (key == 0) return std::string_view::npos;
    const std::size_t equals = pos + key + leading_white_space(text.substr(pos + key));
    if (equals >= text.size() || text[equals] != '=') return std::string_view::npos;
    return equals + 1;
}

// Where a password value starting at start ends: at the first ";" outside
// braces, or at the end of the text. A braced value may be followed by more
// text before that ";" ("PWD={a;b}c;"), and all of it is masked, since how a
// driver reads such a value is its own business. So is the value of another
// password keyword met in a bare value ("PWD=x PWD={a;b}c;"), whose braces
// may hold a ";" of their own.
std::size_t value_end(std::string_view text, std::size_t start) {
    // Leading white space is no part of the value for a driver that trims,
    // as from_dsn does: a brace after it still opens a braced value.
    std::size_t i = start + leading_white_space(text.substr(start));
    if (i < text.size() && text[i] == '{') {
        i = braced_value_end(text, i);
        while (i < text.size() && text[i] != ';') i = text[i] == '{' ? braced_value_end(text, i) : i + 1;
        return i;
    }
    while (i < text.size() && text[i] != ';') {
        const std::size_t nested = password_value_start(text, i);
        if (nested == std::string_view::npos) {
            ++i;
            continue;
        }
        i = nested + leading_white_space(text.substr(nested));
        if (i < text.size() && text[i] == '{') return value_end(text, i);
    }
    return i;
}

}  // namespace

std::string scrub_password(std::string_view text) {
    // Built piece by piece: replacing in place would move the rest of a long
    // text once per value.
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const std::size_t start = password_value_start(text, pos);
        if (start == std::string_view::npos) continue;
        const std::size_t end = value_end(text, start);
        out.append(text.substr(copied, start - copied));
        out.append("***");
        copied = end;
        pos = end - 1;  // the loop goes on at the value's end
    }
    out.append(text.substr(copied));
    return out;
}

std::string truncate_for_msg(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == 32) return std::string(text.substr(0, i)) + "\u2026";
            ++chars;
        }
    }
    return std::string(text);
}

namespace {

void append_escaped_code(std::string& out, unsigned code) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
}

}  // namespace

std::string quote_for_msg(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                append_escaped_code(out, next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    append_escaped_code(out, c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace vantorel
