"""One measurement of one contender, in a process of its own.

    python bench/contenders.py CONTENDER JSON_ARGS

Prints one JSON object on stdout: the measured `seconds`, the number of
`items` handled (rows or calls, checked against the expectation), and the
peak RSS (`rss_base_kb` after import, connect and a warm-up query;
`rss_peak_kb` at the end); or `{"skip": reason}` when the contender's API is
not there; or `{"error": text}`.

The connection goes through the sandbox's registration of the IBM i driver
name, with the server chosen by the PG* variables, for every contender alike;
a transfer's destination is the sandbox's second database on the same server.
"""

from __future__ import annotations

import asyncio
import json
import os
import sys
import threading
import time
import traceback
from pathlib import Path
from typing import Any, Callable

ROOT = Path(__file__).resolve().parents[1]
DRIVER = "IBM i Access ODBC Driver"
SCRIPTED_DRIVER = "Vantorel Scripted Driver"
NOT_YET = "not available yet"


class Skip(Exception):
    """The contender's API is missing from this build."""


def dsn() -> str:
    return f"DRIVER={DRIVER};SYSTEM={os.environ['PGHOST']};UID={os.environ['PGUSER']};PWD={os.environ['PGPASSWORD']};"


def dest_dsn() -> str:
    """The sandbox's second database, chosen per connection."""
    return dsn() + f"DATABASE={os.environ['VANTOREL_SANDBOX_DEST_DB']};"


def status_kb(name: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def vm_hwm_kb() -> int:
    return status_kb("VmHWM")


def import_vantorel(*needed: tuple[str, str]) -> Any:
    """The package from the build tree when one is named, else the installed one."""
    build = os.environ.get("VANTOREL_BUILD_DIR")
    if build:
        path = Path(build)
        if not path.is_absolute():
            path = ROOT / path
        if any(path.glob("_vantorel*.so")):
            sys.path[:0] = [str(path), str(ROOT / "python")]
    try:
        import vantorel
    except ModuleNotFoundError as exc:
        raise Skip(f"{NOT_YET} ({exc})") from None
    for owner, attr in (("vantorel", "Credentials"), ("vantorel", "EngineOptions"), *needed):
        obj = vantorel if owner == "vantorel" else getattr(vantorel, owner, None)
        if obj is None or not hasattr(obj, attr):
            raise Skip(NOT_YET)
    return vantorel


def vantorel_credentials(v: Any) -> tuple[Any, Any]:
    creds = v.Credentials(
        system=os.environ["PGHOST"], user=os.environ["PGUSER"], password=os.environ["PGPASSWORD"], driver=DRIVER
    )
    return creds, v.EngineOptions(pool_size=4)


class Measure:
    """Baseline after warm-up, then the timed section."""

    def __init__(self) -> None:
        self.base_kb = 0
        self.start = 0.0
        self.seconds = 0.0

    def begin(self) -> None:
        self.base_kb = vm_hwm_kb()
        self.start = time.perf_counter()

    def end(self) -> None:
        self.seconds = time.perf_counter() - self.start

    def result(self, items: int, expect: int) -> dict[str, Any]:
        if expect >= 0 and items != expect:
            return {"error": f"handled {items} items, expected {expect}"}
        return {"seconds": self.seconds, "items": items, "rss_base_kb": self.base_kb, "rss_peak_kb": vm_hwm_kb()}


class RssMeasure(Measure):
    """Baseline = the resident set just before the timed section, with the
    peak reset there, so the growth is the section's own and not the peak
    left over from connecting."""

    def begin(self) -> None:
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # resets VmHWM to the current RSS
        except OSError:
            pass  # then the peak may include an earlier one: growth only overstated
        self.base_kb = status_kb("VmRSS")
        self.start = time.perf_counter()


def check_value(value: Any) -> int:
    # Every lookup hits an existing key: a None means a lost result.
    return 0 if value is None else 1


def one_result_set(set_index: int) -> None:
    # The procedure answers one result set; rows of another would not be the rows compared.
    if set_index != 0:
        raise RuntimeError(f"rows of result set {set_index}, expected result set 0 only")


# --- pyodbc -------------------------------------------------------------------


def _pyodbc_connect(conn_str: str | None = None) -> Any:
    import pyodbc

    conn = pyodbc.connect(conn_str or dsn(), autocommit=True)
    conn.cursor().execute("SELECT 1").fetchall()
    return conn


def pyodbc_fetchall(a: dict[str, Any]) -> dict[str, Any]:
    conn = _pyodbc_connect()
    m = Measure()
    m.begin()
    rows = conn.cursor().execute(a["sql"]).fetchall()
    m.end()
    return m.result(len(rows), a["expect"])


def pyodbc_fetchall_dicts(a: dict[str, Any]) -> dict[str, Any]:
    conn = _pyodbc_connect()
    m = Measure()
    m.begin()
    cur = conn.cursor().execute(a["sql"])
    names = [d[0] for d in cur.description]
    rows = [dict(zip(names, row)) for row in cur.fetchall()]
    m.end()
    return m.result(len(rows), a["expect"])


def pyodbc_fetchmany_dicts(a: dict[str, Any]) -> dict[str, Any]:
    conn = _pyodbc_connect()
    m = Measure()
    m.begin()
    cur = conn.cursor().execute(a["sql"])
    names = [d[0] for d in cur.description]
    n = 0
    while True:
        rows = cur.fetchmany(a["batch"])
        if not rows:
            break
        batch = [dict(zip(names, row)) for row in rows]
        n += len(batch)
    m.end()
    return m.result(n, a["expect"])


def _pyodbc_bulk(a: dict[str, Any], insert: Callable[[Any, list[tuple[Any, ...]]], None]) -> dict[str, Any]:
    """Empty table, rows made, then only `insert` timed; the count read after."""
    conn = _pyodbc_connect()
    conn.cursor().execute(a["reset"])
    rows = bulk_rows(a["rows"])
    m = Measure()
    m.begin()
    insert(conn, rows)
    m.end()
    count = conn.cursor().execute(a["count"]).fetchone()[0]
    return m.result(count, a["expect"])


def pyodbc_executemany(a: dict[str, Any]) -> dict[str, Any]:
    return _pyodbc_bulk(a, lambda conn, rows: conn.cursor().executemany(a["sql"], rows))


def pyodbc_fast_executemany(a: dict[str, Any]) -> dict[str, Any]:
    def insert(conn: Any, rows: list[tuple[Any, ...]]) -> None:
        cur = conn.cursor()
        cur.fast_executemany = True
        cur.executemany(a["sql"], rows)

    return _pyodbc_bulk(a, insert)


def pyodbc_multirow_values(a: dict[str, Any]) -> dict[str, Any]:
    """Multi-row VALUES statements written by hand: the same text and rows per
    statement as vantorel's, one flat parameter list each."""
    head, group = split_insert(a["sql"])
    per = a["per_statement"]

    def insert(conn: Any, rows: list[tuple[Any, ...]]) -> None:
        cur = conn.cursor()
        texts: dict[int, str] = {}
        for start in range(0, len(rows), per):
            piece = rows[start : start + per]
            sql = texts.get(len(piece))
            if sql is None:
                sql = texts[len(piece)] = head + ",".join([group] * len(piece))
            cur.execute(sql, [value for row in piece for value in row])

    return _pyodbc_bulk(a, insert)


def pyodbc_transfer_loop(a: dict[str, Any]) -> dict[str, Any]:
    """A table copied by hand: fetchmany on the source, each chunk written
    with fast_executemany of a one-row INSERT on a second connection."""
    source = _pyodbc_connect()
    dest = _pyodbc_connect(dest_dsn())
    dest.cursor().execute(a["reset"])
    insert = (f"INSERT INTO {a['dest_schema']}.{a['dest_table']} ({a['columns']}) "
              f"VALUES ({', '.join(['?'] * len(a['columns'].split(',')))})")
    m = RssMeasure()
    m.begin()
    rows_in = source.cursor().execute(transfer_select(a))
    out = dest.cursor()
    out.fast_executemany = True
    while True:
        rows = rows_in.fetchmany(a["chunk"])
        if not rows:
            break
        out.executemany(insert, rows)
    m.end()
    count = dest.cursor().execute(a["count"]).fetchone()[0]
    return m.result(count, a["expect"])


# --- aioodbc ------------------------------------------------------------------


async def _aioodbc_calls(a: dict[str, Any], concurrent: bool) -> dict[str, Any]:
    import aioodbc

    pool = await aioodbc.create_pool(dsn=dsn(), minsize=4, maxsize=4, autocommit=True)
    try:

        async def one(key: int) -> Any:
            async with pool.acquire() as conn:
                async with conn.cursor() as cur:
                    await cur.execute(a["sql"], key)
                    row = await cur.fetchone()
                    return row[0] if row else None

        await asyncio.gather(*(one(k) for k in a["keys"][:8]))
        m = Measure()
        m.begin()
        if concurrent:
            values = await asyncio.gather(*(one(k) for k in a["keys"]))
        else:
            values = [await one(k) for k in a["keys"]]
        m.end()
        return m.result(sum(map(check_value, values)), a["expect"])
    finally:
        pool.close()
        await pool.wait_closed()


def aioodbc_concurrent(a: dict[str, Any]) -> dict[str, Any]:
    return asyncio.run(_aioodbc_calls(a, concurrent=True))


def aioodbc_sequential(a: dict[str, Any]) -> dict[str, Any]:
    return asyncio.run(_aioodbc_calls(a, concurrent=False))


# --- vantorel -----------------------------------------------------------------


def scripted_credentials(v: Any, a: dict[str, Any]) -> tuple[Any, Any]:
    """The scripted driver answering from the group's scenario file."""
    creds = v.Credentials(system=a["scenario"], user=a["user"], password=a["password"], driver=SCRIPTED_DRIVER)
    return creds, v.EngineOptions(pool_size=4)


def dest_credentials(v: Any) -> tuple[Any, Any]:
    return v.Credentials.from_connection_string(dest_dsn()), v.EngineOptions(pool_size=4)


def _credentials(v: Any, scripted: dict[str, Any] | None, dest: bool) -> tuple[Any, Any]:
    if scripted:
        return scripted_credentials(v, scripted)
    return dest_credentials(v) if dest else vantorel_credentials(v)


async def _async_engine(v: Any, scripted: dict[str, Any] | None = None, dest: bool = False) -> Any:
    creds, options = _credentials(v, scripted, dest)
    engine = await v.Db2iEngine.connect(creds, options)
    await engine.fetch_value("SELECT 1")
    return engine


def _blocking_engine(v: Any, scripted: dict[str, Any] | None = None, dest: bool = False) -> Any:
    creds, options = _credentials(v, scripted, dest)
    engine = v.BlockingEngine.connect(creds, options)
    engine.fetch_value("SELECT 1")
    return engine


def vantorel_async_fetch_all(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("Db2iEngine", "connect"), ("Db2iEngine", "fetch_all"), ("Db2iEngine", "fetch_value"))

    async def go() -> dict[str, Any]:
        engine = await _async_engine(v)
        m = Measure()
        m.begin()
        rows = await engine.fetch_all(a["sql"])
        m.end()
        engine.close()
        return m.result(len(rows), a["expect"])

    return asyncio.run(go())


def vantorel_blocking_fetch_all(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("BlockingEngine", "connect"), ("BlockingEngine", "fetch_all"), ("BlockingEngine", "fetch_value"))
    engine = _blocking_engine(v)
    m = Measure()
    m.begin()
    rows = engine.fetch_all(a["sql"])
    m.end()
    engine.close()
    return m.result(len(rows), a["expect"])


def vantorel_async_stream(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("Db2iEngine", "connect"), ("Db2iEngine", "stream_batches"), ("Db2iEngine", "fetch_value"))

    async def go() -> dict[str, Any]:
        engine = await _async_engine(v)
        m = Measure()
        m.begin()
        n = 0
        stream = await engine.stream_batches(a["sql"], batch_size=a["batch"])
        async for batch in stream:
            n += len(batch)
        m.end()
        engine.close()
        return m.result(n, a["expect"])

    return asyncio.run(go())


def vantorel_blocking_stream(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("BlockingEngine", "connect"), ("BlockingEngine", "stream"), ("BlockingEngine", "fetch_value"))
    engine = _blocking_engine(v)
    m = Measure()
    m.begin()
    n = 0
    for batch in engine.stream(a["sql"], batch_size=a["batch"]):
        n += len(batch)
    m.end()
    engine.close()
    return m.result(n, a["expect"])


# The procedure stream and the query stream over the same rows of the
# scripted driver; each takes the row count as its one argument.


def vantorel_async_proc_query_stream(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("Db2iEngine", "connect"), ("Db2iEngine", "stream"), ("Db2iEngine", "fetch_value"))

    async def go() -> dict[str, Any]:
        engine = await _async_engine(v, a)
        m = Measure()
        m.begin()
        n = 0
        stream = await engine.stream(a["sql"], [a["rows"]], batch_size=a["batch"])
        async for batch in stream:
            n += len(batch)
        m.end()
        engine.close()
        return m.result(n, a["expect"])

    return asyncio.run(go())


def vantorel_async_call_proc_stream(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("Db2iEngine", "connect"), ("Db2iEngine", "call_proc_stream"), ("Db2iEngine", "fetch_value"))

    async def go() -> dict[str, Any]:
        engine = await _async_engine(v, a)
        m = Measure()
        m.begin()
        n = 0
        stream = await engine.call_proc_stream(a["schema"], a["proc"], {a["param"]: a["rows"]}, batch_size=a["batch"])
        async for set_index, rows in stream:
            one_result_set(set_index)
            n += len(rows)
        m.end()
        engine.close()
        return m.result(n, a["expect"])

    return asyncio.run(go())


def vantorel_blocking_proc_query_stream(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("BlockingEngine", "connect"), ("BlockingEngine", "stream"), ("BlockingEngine", "fetch_value"))
    engine = _blocking_engine(v, a)
    m = Measure()
    m.begin()
    n = 0
    for batch in engine.stream(a["sql"], [a["rows"]], batch_size=a["batch"]):
        n += len(batch)
    m.end()
    engine.close()
    return m.result(n, a["expect"])


def vantorel_blocking_call_proc_stream(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(
        ("BlockingEngine", "connect"), ("BlockingEngine", "call_proc_stream"), ("BlockingEngine", "fetch_value")
    )
    engine = _blocking_engine(v, a)
    m = Measure()
    m.begin()
    n = 0
    for set_index, rows in engine.call_proc_stream(a["schema"], a["proc"], {a["param"]: a["rows"]}, batch_size=a["batch"]):
        one_result_set(set_index)
        n += len(rows)
    m.end()
    engine.close()
    return m.result(n, a["expect"])


async def _vantorel_calls(a: dict[str, Any], concurrent: bool) -> dict[str, Any]:
    v = import_vantorel(("Db2iEngine", "connect"), ("Db2iEngine", "fetch_value"))
    engine = await _async_engine(v)
    # Open the pool's four connections first, as aioodbc's minsize does.
    await asyncio.gather(*(engine.fetch_value(a["sql"], [k]) for k in a["keys"][:8]))
    m = Measure()
    m.begin()
    if concurrent:
        values = await asyncio.gather(*(engine.fetch_value(a["sql"], [k]) for k in a["keys"]))
    else:
        values = [await engine.fetch_value(a["sql"], [k]) for k in a["keys"]]
    m.end()
    engine.close()
    return m.result(sum(map(check_value, values)), a["expect"])


def vantorel_async_concurrent(a: dict[str, Any]) -> dict[str, Any]:
    return asyncio.run(_vantorel_calls(a, concurrent=True))


def vantorel_async_sequential(a: dict[str, Any]) -> dict[str, Any]:
    return asyncio.run(_vantorel_calls(a, concurrent=False))


def _statements(a: dict[str, Any], v: Any) -> int:
    """How many statements a serial run must send: vantorel's defaults must be
    the ones the peer's rows per statement were worked out from."""
    opts = v.EngineOptions()
    if (opts.batch_size, opts.max_statement_units) != (a["batch_size"], a["max_statement_units"]):
        raise RuntimeError(
            f"default batch_size {opts.batch_size}, max_statement_units {opts.max_statement_units}; "
            f"the bench assumes {a['batch_size']}, {a['max_statement_units']}"
        )
    return -(-a["rows"] // a["per_statement"])


def _bulk_result(m: Measure, a: dict[str, Any], count: int, report: Any, statements: int | None) -> dict[str, Any]:
    failures = getattr(report, "failures", [])
    if failures:
        return {"error": f"{len(failures)} failed pieces, the first: {failures[0].error}"}
    if report.rows_affected != a["expect"]:
        return {"error": f"reported {report.rows_affected} rows affected, expected {a['expect']}"}
    if statements is not None and report.batches != statements:
        return {"error": f"{report.batches} statements, expected {statements} (as the peer sends)"}
    return m.result(count, a["expect"])


def vantorel_blocking_executebatch(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("BlockingEngine", "connect"), ("BlockingEngine", "executebatch"), ("BlockingEngine", "execute"))
    statements = _statements(a, v)
    engine = _blocking_engine(v)
    engine.execute(a["reset"])
    rows = bulk_rows(a["rows"])
    m = Measure()
    m.begin()
    report = engine.executebatch(a["sql"], rows)
    m.end()
    count = engine.fetch_value(a["count"])
    engine.close()
    return _bulk_result(m, a, count, report, statements)


def vantorel_blocking_batch_execute(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("BlockingEngine", "connect"), ("BlockingEngine", "batch_execute"), ("BlockingEngine", "execute"))
    workers = a["workers"]
    engine = _blocking_engine(v)
    # Open the workers' connections first, as the lookups open their pool's:
    # each thread holds its lease until all of them have one.
    threads = [threading.Thread(target=engine.fetch_value, args=(a["hold"],)) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    engine.execute(a["reset"])
    rows = bulk_rows(a["rows"])
    m = Measure()
    m.begin()
    report = engine.batch_execute(a["sql"], rows, max_workers=workers)
    m.end()
    count = engine.fetch_value(a["count"])
    engine.close()
    return _bulk_result(m, a, count, report, None)


def vantorel_async_executebatch(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("Db2iEngine", "connect"), ("Db2iEngine", "executebatch"), ("Db2iEngine", "execute"))
    statements = _statements(a, v)

    async def go() -> dict[str, Any]:
        engine = await _async_engine(v)
        await engine.execute(a["reset"])
        rows = bulk_rows(a["rows"])
        m = Measure()
        m.begin()
        report = await engine.executebatch(a["sql"], rows)
        m.end()
        count = await engine.fetch_value(a["count"])
        engine.close()
        return _bulk_result(m, a, count, report, statements)

    return asyncio.run(go())


def _transfer_chunk(v: Any, a: dict[str, Any]) -> None:
    # The peer's fetchmany size is vantorel's default chunk.
    size = v.EngineOptions().merge_chunk_size
    if size != a["chunk"]:
        raise RuntimeError(f"default merge_chunk_size {size}; the bench assumes {a['chunk']}")


def _transfer_names(a: dict[str, Any]) -> tuple[str, str, str, str]:
    return a["source_schema"], a["source_table"], a["dest_schema"], a["dest_table"]


def _transfer_result(m: Measure, a: dict[str, Any], count: int, report: Any) -> dict[str, Any]:
    if report.rows_affected != a["expect"]:
        return {"error": f"reported {report.rows_affected} rows affected, expected {a['expect']}"}
    return m.result(count, a["expect"])


def vantorel_blocking_transfer(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("BlockingEngine", "connect"), ("BlockingEngine", "table_sync"), ("BlockingEngine", "execute"))
    _transfer_chunk(v, a)
    source = _blocking_engine(v)
    dest = _blocking_engine(v, dest=True)
    dest.execute(a["reset"])
    sync = dest.table_sync(source)
    m = RssMeasure()
    m.begin()
    report = sync.transfer_sync(*_transfer_names(a))
    m.end()
    count = dest.fetch_value(a["count"])
    dest.close()
    source.close()
    return _transfer_result(m, a, count, report)


def vantorel_async_transfer(a: dict[str, Any]) -> dict[str, Any]:
    v = import_vantorel(("Db2iEngine", "connect"), ("Db2iEngine", "table_sync"), ("Db2iEngine", "execute"))
    _transfer_chunk(v, a)

    async def go() -> dict[str, Any]:
        source = await _async_engine(v)
        dest = await _async_engine(v, dest=True)
        await dest.execute(a["reset"])
        sync = dest.table_sync(source)
        m = RssMeasure()
        m.begin()
        report = await sync.transfer(*_transfer_names(a))
        m.end()
        count = await dest.fetch_value(a["count"])
        dest.close()
        source.close()
        return _transfer_result(m, a, count, report)

    return asyncio.run(go())


# --- shared data --------------------------------------------------------------


def bulk_rows(n: int) -> list[tuple[Any, ...]]:
    """Rows of the eight mixed columns, built in Python as a caller would."""
    import datetime as dt
    from decimal import Decimal

    day0 = dt.date(2000, 1, 1)
    stamp0 = dt.datetime(2020, 1, 1)
    return [
        (
            i,
            i * 2654435761,
            Decimal(i % 1000000) * Decimal("1.37"),
            f"item {i:08x}",
            f"{i % 100000:08d}",
            day0 + dt.timedelta(days=i % 9000),
            stamp0 + dt.timedelta(seconds=i, microseconds=i % 999999 + 1),
            i * 0.001 + 0.5,
        )
        for i in range(1, n + 1)
    ]


def transfer_select(a: dict[str, Any]) -> str:
    """The SELECT a transfer reads with when it is given none."""
    return f"SELECT * FROM {a['source_schema']}.{a['source_table']}"


def split_insert(sql: str) -> tuple[str, str]:
    """A one-row INSERT as vantorel splits it: the text through the last
    VALUES plus one space, and the marker group after it."""
    at = sql.upper().rindex("VALUES") + len("VALUES")
    return sql[:at] + " ", sql[at:].strip()


CONTENDERS: dict[str, Callable[[dict[str, Any]], dict[str, Any]]] = {
    f.__name__: f
    for f in (
        pyodbc_fetchall,
        pyodbc_fetchall_dicts,
        pyodbc_fetchmany_dicts,
        pyodbc_executemany,
        pyodbc_fast_executemany,
        pyodbc_multirow_values,
        pyodbc_transfer_loop,
        aioodbc_concurrent,
        aioodbc_sequential,
        vantorel_async_fetch_all,
        vantorel_blocking_fetch_all,
        vantorel_async_stream,
        vantorel_blocking_stream,
        vantorel_async_proc_query_stream,
        vantorel_async_call_proc_stream,
        vantorel_blocking_proc_query_stream,
        vantorel_blocking_call_proc_stream,
        vantorel_async_concurrent,
        vantorel_async_sequential,
        vantorel_blocking_executebatch,
        vantorel_blocking_batch_execute,
        vantorel_async_executebatch,
        vantorel_blocking_transfer,
        vantorel_async_transfer,
    )
}


def main() -> int:
    name, args = sys.argv[1], json.loads(sys.argv[2])
    try:
        out = CONTENDERS[name](args)
    except Skip as exc:
        out = {"skip": str(exc)}
    except Exception as exc:  # reported in the table, never hidden
        out = {"error": f"{type(exc).__name__}: {exc}".strip()}
        traceback.print_exc()
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
