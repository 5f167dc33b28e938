/* The floors: what the driver and the server need, with nothing a Python
 * library does on top.
 *
 *   floor SQL EXPECTED_ROWS                                     (read)
 *   floor --insert SQL ROWS PER_STATEMENT RESET_SQL COUNT_SQL    (bulk insert)
 *
 * The connection string comes from BENCH_DSN.
 *
 * Read: one SELECT through the same driver registration, every cell read as
 * wide text with SQLGetData into an 8192-byte buffer, piece by piece, and
 * thrown away. Prints one JSON object: rows (items), cells, characters read,
 * seconds spent from execute to the freed statement, and the peak RSS
 * (VmHWM, kB) after the warm-up and at the end.
 *
 * Insert: SQL is a one-row INSERT of the bench's eight columns. Its rows are
 * made beforehand in arrays, values as vantorel binds them (integers as
 * SQL_C_SBIGINT, the double as SQL_C_DOUBLE, the rest as wide text). The
 * table is emptied with RESET_SQL, then the timed part sends multi-row
 * statements of PER_STATEMENT rows (the last one the remainder), each text
 * prepared once and executed per piece with the piece's values bound, and
 * COUNT_SQL checks afterwards that every row arrived. Prints items (rows)
 * and seconds.
 */
#define _DEFAULT_SOURCE /* timegm, gmtime_r */
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

enum { PIECE_BYTES = 8192 };

static void fail(SQLSMALLINT type, SQLHANDLE handle, const char *what)
{
    SQLCHAR state[6] = "", msg[512] = "";
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (handle)
        SQLGetDiagRec(type, handle, 1, state, &native, msg, sizeof msg, &len);
    /* The message goes into a JSON string: keep it printable and unquoted. */
    for (char *p = (char *)msg; *p; ++p)
        if (*p == '"' || *p == '\\' || (unsigned char)*p < 0x20)
            *p = ' ';
    printf("{\"error\": \"%s: [%s] %s\"}\n", what, (char *)state, (char *)msg);
    exit(1);
}

static long vm_hwm_kb(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    if (!f)
        return -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kb = strtol(line + 6, NULL, 10);
            break;
        }
    fclose(f);
    return kb;
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The statement text is ASCII: widen it unit by unit. */
static SQLWCHAR *widen(const char *s, SQLINTEGER *units)
{
    size_t n = strlen(s);
    SQLWCHAR *w = malloc((n + 1) * sizeof *w);
    if (!w) {
        printf("{\"error\": \"out of memory\"}\n");
        exit(1);
    }
    for (size_t i = 0; i < n; ++i)
        w[i] = (SQLWCHAR)(unsigned char)s[i];
    w[n] = 0;
    *units = (SQLINTEGER)n;
    return w;
}

/* True when the last SQLGetData left more of the cell to read (01004). */
static int truncated(SQLHSTMT stmt)
{
    SQLCHAR state[6] = "";
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLSMALLINT rec = 1;
    while (SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, stmt, rec++, state, &native, NULL, 0, &len)))
        if (strcmp((char *)state, "01004") == 0)
            return 1;
    return 0;
}

struct totals {
    long long rows, cells, chars;
};

static void run(SQLHDBC dbc, const char *sql, struct totals *t)
{
    static SQLWCHAR piece[PIECE_BYTES / sizeof(SQLWCHAR)];
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLINTEGER units = 0;
    SQLWCHAR *text = widen(sql, &units);
    SQLSMALLINT ncols = 0;
    SQLRETURN rc;

    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
        fail(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
    rc = SQLExecDirectW(stmt, text, units);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        fail(SQL_HANDLE_STMT, stmt, "SQLExecDirectW");
    free(text);
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &ncols)))
        fail(SQL_HANDLE_STMT, stmt, "SQLNumResultCols");

    while ((rc = SQLFetch(stmt)) != SQL_NO_DATA) {
        if (!SQL_SUCCEEDED(rc))
            fail(SQL_HANDLE_STMT, stmt, "SQLFetch");
        for (SQLUSMALLINT col = 1; col <= (SQLUSMALLINT)ncols; ++col) {
            for (;;) {
                SQLLEN ind = 0;
                rc = SQLGetData(stmt, col, SQL_C_WCHAR, piece, sizeof piece, &ind);
                if (rc == SQL_NO_DATA)
                    break;
                if (!SQL_SUCCEEDED(rc))
                    fail(SQL_HANDLE_STMT, stmt, "SQLGetData");
                if (ind == SQL_NULL_DATA)
                    break;
                if (rc == SQL_SUCCESS_WITH_INFO && truncated(stmt)) {
                    t->chars += (long long)(sizeof piece / sizeof piece[0]) - 1;
                    continue;
                }
                t->chars += ind / (SQLLEN)sizeof(SQLWCHAR);
                break;
            }
            ++t->cells;
        }
        ++t->rows;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* ---- the insert floor ---------------------------------------------------- */

enum { INSERT_COLUMNS = 8, TEXT_SLOT = 32 };

/* The rows of the bench's eight columns, column by column: integers and the
 * double as numbers, the others as wide text in fixed slots. */
struct insert_rows {
    long long n;
    SQLBIGINT *id, *big;
    double *ratio;
    SQLWCHAR *text[INSERT_COLUMNS]; /* n slots of TEXT_SLOT units, for the text columns */
    SQLLEN *len[INSERT_COLUMNS];    /* the indicator of each value */
};

static void *alloc_or_die(size_t bytes)
{
    void *p = malloc(bytes ? bytes : 1);
    if (!p) {
        printf("{\"error\": \"out of memory\"}\n");
        exit(1);
    }
    return p;
}

static void put_text(struct insert_rows *r, int col, long long row, const char *ascii)
{
    SQLWCHAR *slot = r->text[col] + row * TEXT_SLOT;
    size_t n = strlen(ascii);
    for (size_t i = 0; i < n; ++i)
        slot[i] = (SQLWCHAR)(unsigned char)ascii[i];
    r->len[col][row] = (SQLLEN)(n * sizeof(SQLWCHAR));
}

/* The same values the Python contenders make (bench/contenders.py,
 * bulk_rows), as the text vantorel writes for Decimal, date and datetime. */
static void make_rows(struct insert_rows *r, long long n)
{
    static const int text_cols[] = {2, 3, 4, 5, 6};
    char buf[64];
    struct tm day0 = {0}, stamp0 = {0};
    time_t day0_t, stamp0_t;

    day0.tm_year = 100, day0.tm_mon = 0, day0.tm_mday = 1;
    stamp0.tm_year = 120, stamp0.tm_mon = 0, stamp0.tm_mday = 1;
    day0_t = timegm(&day0);
    stamp0_t = timegm(&stamp0);

    r->n = n;
    r->id = alloc_or_die((size_t)n * sizeof *r->id);
    r->big = alloc_or_die((size_t)n * sizeof *r->big);
    r->ratio = alloc_or_die((size_t)n * sizeof *r->ratio);
    for (int c = 0; c < INSERT_COLUMNS; ++c) {
        r->text[c] = NULL;
        r->len[c] = alloc_or_die((size_t)n * sizeof(SQLLEN));
    }
    for (size_t k = 0; k < sizeof text_cols / sizeof text_cols[0]; ++k)
        r->text[text_cols[k]] = alloc_or_die((size_t)n * TEXT_SLOT * sizeof(SQLWCHAR));

    for (long long row = 0; row < n; ++row) {
        long long i = row + 1, cents = (i % 1000000) * 137;
        time_t t;
        struct tm tm;

        r->id[row] = i;
        r->big[row] = i * 2654435761LL;
        r->ratio[row] = (double)i * 0.001 + 0.5;
        r->len[0][row] = r->len[1][row] = sizeof(SQLBIGINT);
        r->len[7][row] = sizeof(double);

        snprintf(buf, sizeof buf, "%lld.%02lld", cents / 100, cents % 100);
        put_text(r, 2, row, buf);
        snprintf(buf, sizeof buf, "item %08llx", i);
        put_text(r, 3, row, buf);
        snprintf(buf, sizeof buf, "%08lld", i % 100000);
        put_text(r, 4, row, buf);
        t = day0_t + (time_t)(i % 9000) * 86400;
        gmtime_r(&t, &tm);
        strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        put_text(r, 5, row, buf);
        t = stamp0_t + (time_t)i;
        gmtime_r(&t, &tm);
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        snprintf(buf + strlen(buf), sizeof buf - strlen(buf), ".%06lld", i % 999999 + 1);
        put_text(r, 6, row, buf);
    }
}

/* head + count copies of the marker group, as vantorel builds it: the text
 * through the last VALUES plus one space, the groups joined by ",". */
static SQLWCHAR *multi_row_text(const char *sql, long long count, SQLINTEGER *units)
{
    const char *values = NULL, *group, *end;
    size_t head, glen, total, at = 0;
    SQLWCHAR *w;

    for (const char *p = sql; *p; ++p)
        if (strncasecmp(p, "VALUES", 6) == 0)
            values = p;
    if (!values) {
        printf("{\"error\": \"no VALUES in the insert\"}\n");
        exit(1);
    }
    head = (size_t)(values + 6 - sql);
    group = values + 6;
    while (*group == ' ')
        ++group;
    end = group + strlen(group);
    while (end > group && end[-1] == ' ')
        --end;
    glen = (size_t)(end - group);
    total = head + 1 + (size_t)count * glen + (size_t)(count - 1);
    w = alloc_or_die((total + 1) * sizeof *w);
    for (size_t i = 0; i < head; ++i)
        w[at++] = (SQLWCHAR)(unsigned char)sql[i];
    w[at++] = ' ';
    for (long long r = 0; r < count; ++r) {
        if (r > 0)
            w[at++] = ',';
        for (size_t i = 0; i < glen; ++i)
            w[at++] = (SQLWCHAR)(unsigned char)group[i];
    }
    w[at] = 0;
    *units = (SQLINTEGER)at;
    return w;
}

static void exec_direct(SQLHDBC dbc, const char *sql, SQLBIGINT *first_value)
{
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLINTEGER units = 0;
    SQLWCHAR *text = widen(sql, &units);
    SQLRETURN rc;

    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
        fail(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
    rc = SQLExecDirectW(stmt, text, units);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        fail(SQL_HANDLE_STMT, stmt, "SQLExecDirectW");
    free(text);
    if (first_value) {
        SQLLEN ind = 0;
        if (!SQL_SUCCEEDED(SQLFetch(stmt)))
            fail(SQL_HANDLE_STMT, stmt, "SQLFetch");
        if (!SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SBIGINT, first_value, sizeof *first_value, &ind)))
            fail(SQL_HANDLE_STMT, stmt, "SQLGetData");
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* Binds the values of rows [start, start + count) to the statement's markers. */
static void bind_piece(SQLHSTMT stmt, struct insert_rows *r, long long start, long long count)
{
    SQLUSMALLINT marker = 1;
    for (long long row = start; row < start + count; ++row)
        for (int c = 0; c < INSERT_COLUMNS; ++c, ++marker) {
            SQLRETURN rc;
            SQLLEN *ind = &r->len[c][row];
            if (c == 0 || c == 1)
                rc = SQLBindParameter(stmt, marker, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 20, 0,
                                      c == 0 ? &r->id[row] : &r->big[row], sizeof(SQLBIGINT), ind);
            else if (c == 7)
                rc = SQLBindParameter(stmt, marker, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &r->ratio[row],
                                      sizeof(double), ind);
            else
                rc = SQLBindParameter(stmt, marker, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR,
                                      (SQLULEN)(*ind / (SQLLEN)sizeof(SQLWCHAR)), 0, r->text[c] + row * TEXT_SLOT,
                                      *ind, ind);
            if (!SQL_SUCCEEDED(rc))
                fail(SQL_HANDLE_STMT, stmt, "SQLBindParameter");
        }
}

static int insert_floor(SQLHDBC dbc, int argc, char **argv)
{
    const char *sql, *reset, *count_sql;
    long long n, per, done = 0, prepared_for = 0;
    SQLBIGINT count = -1;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    struct insert_rows rows;
    double start, seconds;

    if (argc != 7) {
        fprintf(stderr, "usage: BENCH_DSN=... floor --insert SQL ROWS PER_STATEMENT RESET_SQL COUNT_SQL\n");
        return 2;
    }
    sql = argv[2];
    n = atoll(argv[3]);
    per = atoll(argv[4]);
    reset = argv[5];
    count_sql = argv[6];
    if (n < 1 || per < 1) {
        fprintf(stderr, "floor: ROWS and PER_STATEMENT must be positive\n");
        return 2;
    }
    make_rows(&rows, n);
    exec_direct(dbc, reset, NULL);

    start = now();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
        fail(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
    while (done < n) {
        long long piece = n - done < per ? n - done : per;
        SQLRETURN rc;
        if (piece != prepared_for) {
            SQLINTEGER units = 0;
            SQLWCHAR *text = multi_row_text(sql, piece, &units);
            SQLFreeStmt(stmt, SQL_RESET_PARAMS);
            if (!SQL_SUCCEEDED(SQLPrepareW(stmt, text, units)))
                fail(SQL_HANDLE_STMT, stmt, "SQLPrepareW");
            free(text);
            prepared_for = piece;
        }
        bind_piece(stmt, &rows, done, piece);
        rc = SQLExecute(stmt);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
            fail(SQL_HANDLE_STMT, stmt, "SQLExecute");
        done += piece;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    seconds = now() - start;

    exec_direct(dbc, count_sql, &count);
    if (count != n) {
        printf("{\"error\": \"the table holds %lld rows, expected %lld\"}\n", (long long)count, n);
        return 1;
    }
    printf("{\"items\": %lld, \"seconds\": %.6f}\n", n, seconds);
    return 0;
}

int main(int argc, char **argv)
{
    const char *dsn = getenv("BENCH_DSN");
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLINTEGER units = 0;
    SQLWCHAR *wdsn;
    struct totals warm = {0, 0, 0}, t = {0, 0, 0};
    long long expected;
    long base_kb, peak_kb;
    double start, seconds;

    int insert = argc > 1 && strcmp(argv[1], "--insert") == 0;

    if (!dsn || (!insert && argc != 3)) {
        fprintf(stderr, "usage: BENCH_DSN=... floor SQL EXPECTED_ROWS | floor --insert ...\n");
        return 2;
    }

    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        fail(0, NULL, "SQLAllocHandle(ENV)");
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)))
        fail(SQL_HANDLE_ENV, env, "SQLAllocHandle(DBC)");
    wdsn = widen(dsn, &units);
    if (!SQL_SUCCEEDED(SQLDriverConnectW(dbc, NULL, wdsn, (SQLSMALLINT)units, NULL, 0, NULL, SQL_DRIVER_NOPROMPT)))
        fail(SQL_HANDLE_DBC, dbc, "SQLDriverConnectW");
    free(wdsn);

    /* Warm-up: the driver and its libraries are loaded and the session is
     * open, as in every other contender, before the baseline is read. */
    run(dbc, "SELECT 1", &warm);
    if (insert) {
        int status = insert_floor(dbc, argc, argv);
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        return status;
    }
    expected = atoll(argv[2]);
    base_kb = vm_hwm_kb();

    start = now();
    run(dbc, argv[1], &t);
    seconds = now() - start;
    peak_kb = vm_hwm_kb();

    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);

    if (expected >= 0 && t.rows != expected) {
        printf("{\"error\": \"read %lld rows, expected %lld\"}\n", t.rows, expected);
        return 1;
    }
    printf("{\"items\": %lld, \"cells\": %lld, \"chars\": %lld, \"seconds\": %.6f, "
           "\"rss_base_kb\": %ld, \"rss_peak_kb\": %ld}\n",
           t.rows, t.cells, t.chars, seconds, base_kb, peak_kb);
    return 0;
}
