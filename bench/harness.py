"""Runs the benchmark groups against the peers and prints one table.

    python bench/harness.py [GROUP ...] [--rounds N]

Expects a sandbox described by the environment (bench/run starts one). Each
measurement runs in a fresh process; each round runs every contender of a
group once, in an order rotated from round to round, so a slow patch of the
machine does not land on one contender only. The figures are medians over the
rounds; the spread (min..max) shows how noisy the machine was.
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

ROOT = Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
RESULTS = BENCH / "results"
FLOOR_BIN = ROOT / "build" / "bench" / "floor"
PROC_SCENARIO = ROOT / "build" / "bench" / "proc_stream.json"
SCRIPTED_DRIVER = "Vantorel Scripted Driver"
PYTHON = sys.executable

BIG_ROWS = 2_000_000
SMALL_ROWS = 200_000
BATCH = 5000
CALLS = 10_000
BULK_ROWS = 100_000
BULK_WORKERS = 3
# vantorel's defaults (EngineOptions), from which its rows per statement follow.
BULK_BATCH_SIZE = 1000
BULK_STATEMENT_UNITS = 16000
PROC_ROWS = 1_000_000
PROC_DISTINCT = 10_000  # rows written in the scenario, served over and over
TRANSFER_ROWS = 1_000_000
TRANSFER_SMALL_ROWS = 100_000  # vantorel's memory at a tenth of the rows, and the peer's whole run
TRANSFER_CHUNK = 7000  # vantorel's default merge_chunk_size, the peer's fetchmany size
TRANSFER_SPEEDUP = 5.0
TRANSFER_RSS_FACTOR, TRANSFER_RSS_PLUS_MB = 1.25, 5.0
MEASURE_TIMEOUT = 900
SOAK_OPERATIONS = 100_000

COLUMNS = "id, big, amount, name, code, day, stamp, ratio"
SQL_SMALL = f"SELECT {COLUMNS} FROM bench_rows_200k"
SQL_BIG = f"SELECT {COLUMNS} FROM bench_rows"
SQL_LOOKUP = "SELECT name FROM bench_rows_200k WHERE id = ?"
SQL_INSERT = f"INSERT INTO bench_sink ({COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
# Both take the row count as their one parameter, so the two statements bind alike.
SQL_PROC_QUERY = f"SELECT {COLUMNS} FROM BENCH.ROWS FETCH FIRST ? ROWS ONLY"
SQL_PROC_CALL = "{CALL BENCH.ROWS(?)}"
TRANSFER_SOURCE = "bench_rows_1m"
TRANSFER_SMALL_SOURCE = "bench_rows_100k"
TRANSFER_SINK = "bench_transfer_sink"  # in the second database
SINK_DDL = (f"CREATE TABLE {TRANSFER_SINK} (id integer, big bigint, amount numeric(12,2), name varchar(40), "
            "code char(10), day date, stamp timestamp, ratio double precision)")


def rows_sql(n: int) -> str:
    """Eight mixed columns. The fraction of every timestamp is non-zero, so
    each one is rendered with its microseconds; the varchar lengths vary."""
    return f"""SELECT g::integer AS id,
       g::bigint * 2654435761 AS big,
       ((g % 1000000) * 1.37)::numeric(12,2) AS amount,
       ('item ' || substr(md5(g::text), 1, 5 + g % 30))::varchar(40) AS name,
       lpad((g % 100000)::text, 8, '0')::char(10) AS code,
       date '2000-01-01' + g % 9000 AS day,
       timestamp '2020-01-01' + g * interval '1 second' + (g % 999999 + 1) * interval '1 microsecond' AS stamp,
       (g * 0.001 + 0.5)::double precision AS ratio
FROM generate_series(1, {n}) AS g"""


LOAD_SQL = f"""
DROP TABLE IF EXISTS bench_rows, bench_rows_200k, bench_sink;
CREATE TABLE bench_rows AS
{rows_sql(BIG_ROWS)};
CREATE TABLE bench_rows_200k AS SELECT * FROM bench_rows WHERE id <= {SMALL_ROWS};
ALTER TABLE bench_rows_200k ADD PRIMARY KEY (id);
CREATE TABLE bench_sink AS SELECT * FROM bench_rows WHERE false;
VACUUM ANALYZE bench_rows, bench_rows_200k, bench_sink;
"""

# Peer columns of the table, in order, with what each one runs.
PEER_LABELS = {
    "pyodbc_dicts": "pyodbc+dicts",
    "pyodbc": "pyodbc",
    "aioodbc": "aioodbc",
    "floor_c": "floor (C)",
    "query_stream": "stream",
    "pyodbc_fast": "pyodbc fast",
    "pyodbc_values": "pyodbc VALUES",
    "serial": "serial",
    "pyodbc_loop": "pyodbc loop",
    "vantorel_100k": "vantorel 100k",
}


@dataclass
class Bound:
    """vantorel's figure at most factor x another column's + plus (medians of one run)."""

    peer: str  # the column bounding it
    factor: float
    plus: float
    vantorel_at: str  # what each of the two figures measured, for the target line
    peer_at: str


@dataclass
class Figure:
    name: str
    unit: str
    metric: str  # "us_per_item", "rss_mb" or "ns_per_cell"
    vantorel: str | None  # contender key within the group
    peers: dict[str, str]  # peer column -> contender key
    primary: str | None = None  # the like-for-like peer the ratio is taken against
    target: float | None = None  # an upper bound vantorel's figure should stay under (worst round)
    floor_target: float | None = None  # an upper bound on vantorel / floor (medians of one run)
    beats_primary: bool = False  # vantorel must be faster than the like-for-like peer
    ratio_target: float | None = None  # an upper bound on vantorel / the like-for-like peer (medians of one run)
    faster_than: tuple[str, float] | None = None  # (peer column, factor): peer / vantorel at least factor (medians)
    bounded_by: Bound | None = None
    claim: str | None = None  # the target's own wording, for its line under the table


@dataclass
class Group:
    name: str
    about: str
    contenders: dict[str, tuple[str, dict[str, Any]]]  # key -> (runner, args)
    figures: list[Figure] = field(default_factory=list)
    once: bool = False  # the script repeats its own measurement; one run is enough
    setup: Callable[[], str | None] | None = None  # makes the group's data; a text says why it cannot run


def groups() -> list[Group]:
    small = {"sql": SQL_SMALL, "expect": SMALL_ROWS}
    big = {"sql": SQL_BIG, "expect": BIG_ROWS, "batch": BATCH}
    # Keys spread over the table, so the lookups are not all cached at one page.
    keys = [(i * 7919) % SMALL_ROWS + 1 for i in range(CALLS)]
    calls = {"sql": SQL_LOOKUP, "keys": keys, "expect": CALLS}
    bulk = {
        "sql": SQL_INSERT,
        "rows": BULK_ROWS,
        "expect": BULK_ROWS,
        "reset": "TRUNCATE bench_sink",
        "count": "SELECT count(*) FROM bench_sink",
        "batch_size": BULK_BATCH_SIZE,
        "max_statement_units": BULK_STATEMENT_UNITS,
        "per_statement": rows_per_statement(SQL_INSERT, BULK_BATCH_SIZE, BULK_STATEMENT_UNITS),
        "workers": BULK_WORKERS,
        "hold": "SELECT 1 FROM pg_sleep(0.3)",
    }
    bulk_peers = {"pyodbc": "pyodbc_executemany", "pyodbc_fast": "pyodbc_fast_executemany",
                  "pyodbc_values": "pyodbc_multirow_values", "floor_c": "floor_insert"}
    proc = {
        "scenario": str(PROC_SCENARIO),
        "user": "bench",
        "password": "bench",
        "sql": SQL_PROC_QUERY,
        "schema": "BENCH",
        "proc": "ROWS",
        "param": "N",
        "rows": PROC_ROWS,
        "expect": PROC_ROWS,
        "batch": BATCH,
    }
    # The same sink and chunk for every contender; the pyodbc loop sends a
    # round trip per row, so it copies the smaller table and rates are compared.
    transfer = {
        "source_schema": "public",
        "dest_schema": "public",
        "dest_table": TRANSFER_SINK,
        "columns": COLUMNS,
        "chunk": TRANSFER_CHUNK,
        "reset": f"TRUNCATE {TRANSFER_SINK}",
        "count": f"SELECT count(*) FROM {TRANSFER_SINK}",
    }
    transfer_big = {**transfer, "source_table": TRANSFER_SOURCE, "expect": TRANSFER_ROWS}
    transfer_small = {**transfer, "source_table": TRANSFER_SMALL_SOURCE, "expect": TRANSFER_SMALL_ROWS}
    speedup_claim = f"transfer: vantorel >= {TRANSFER_SPEEDUP:g}x the pyodbc fetchmany/fast_executemany loop"
    rss_claim = "transfer: peak RSS growth bounded by the chunk, not the table"
    rss_bound = Bound("vantorel_100k", TRANSFER_RSS_FACTOR, TRANSFER_RSS_PLUS_MB,
                      f"{TRANSFER_ROWS:,} rows", f"{TRANSFER_SMALL_ROWS:,} rows")

    fetch_peers = {"pyodbc_dicts": "pyodbc_fetchall_dicts", "pyodbc": "pyodbc_fetchall", "floor_c": "floor"}
    stream_peers = {"pyodbc_dicts": "pyodbc_fetchmany_dicts", "floor_c": "floor"}
    return [
        Group(
            "fetch_all",
            f"{SMALL_ROWS:,} rows x 8 mixed columns, whole result",
            {
                "vantorel_async_fetch_all": ("py", small),
                "vantorel_blocking_fetch_all": ("py", small),
                "pyodbc_fetchall": ("py", small),
                "pyodbc_fetchall_dicts": ("py", small),
                "floor": ("floor", small),
            },
            [
                Figure("fetch_all 200k x 8, async", "us/row", "us_per_item", "vantorel_async_fetch_all", fetch_peers,
                       "pyodbc_dicts", floor_target=1.2, beats_primary=True),
                Figure("fetch_all 200k x 8, blocking", "us/row", "us_per_item", "vantorel_blocking_fetch_all",
                       fetch_peers, "pyodbc_dicts", floor_target=1.2, beats_primary=True),
            ],
        ),
        Group(
            "stream",
            f"{BIG_ROWS:,} rows in batches of {BATCH:,}",
            {
                "vantorel_async_stream": ("py", big),
                "vantorel_blocking_stream": ("py", big),
                "pyodbc_fetchmany_dicts": ("py", big),
                "floor": ("floor", big),
            },
            [
                Figure("stream 2M / 5000, async", "us/row", "us_per_item", "vantorel_async_stream", stream_peers,
                       "pyodbc_dicts", floor_target=1.3, beats_primary=True),
                Figure("stream 2M / 5000, blocking", "us/row", "us_per_item", "vantorel_blocking_stream", stream_peers,
                       "pyodbc_dicts", floor_target=1.3, beats_primary=True),
                Figure("stream 2M peak RSS growth, async", "MB", "rss_mb", "vantorel_async_stream", stream_peers, "pyodbc_dicts", 64),
                Figure("stream 2M peak RSS growth, blocking", "MB", "rss_mb", "vantorel_blocking_stream", stream_peers, "pyodbc_dicts", 64),
            ],
        ),
        Group(
            "fetch_value",
            f"{CALLS:,} keyed lookups, pool of 4",
            {
                "vantorel_async_concurrent": ("py", calls),
                "aioodbc_concurrent": ("py", calls),
                "vantorel_async_sequential": ("py", calls),
                "aioodbc_sequential": ("py", calls),
            },
            [
                Figure("fetch_value x10k concurrent, pool 4", "us/call", "us_per_item", "vantorel_async_concurrent", {"aioodbc": "aioodbc_concurrent"}, "aioodbc"),
                Figure("fetch_value x10k sequential", "us/call", "us_per_item", "vantorel_async_sequential", {"aioodbc": "aioodbc_sequential"}, "aioodbc"),
            ],
        ),
        Group(
            "bulk_insert",
            f"{BULK_ROWS:,} rows x 8 mixed columns inserted, {bulk['per_statement']} rows per multi-row statement",
            {
                "vantorel_blocking_executebatch": ("py", bulk),
                "vantorel_blocking_batch_execute": ("py", bulk),
                "vantorel_async_executebatch": ("py", bulk),
                "pyodbc_executemany": ("py", bulk),
                "pyodbc_fast_executemany": ("py", bulk),
                "pyodbc_multirow_values": ("py", bulk),
                "floor_insert": ("floor_insert", bulk),
            },
            [
                Figure("executebatch 100k x 8, blocking", "us/row", "us_per_item", "vantorel_blocking_executebatch",
                       bulk_peers, "pyodbc_values", ratio_target=1.15, faster_than=("pyodbc_fast", 6.0)),
                Figure("executebatch 100k x 8, async", "us/row", "us_per_item", "vantorel_async_executebatch",
                       bulk_peers, "pyodbc_values"),
                Figure(f"batch_execute 100k x 8, {BULK_WORKERS} workers", "us/row", "us_per_item",
                       "vantorel_blocking_batch_execute", {**bulk_peers, "serial": "vantorel_blocking_executebatch"},
                       "serial", beats_primary=True),
            ],
        ),
        Group(
            "proc_stream",
            f"{PROC_ROWS:,} rows x 8 mixed columns from the scripted driver, batches of {BATCH:,}",
            {
                "vantorel_async_proc_query_stream": ("py", proc),
                "vantorel_async_call_proc_stream": ("py", proc),
                "vantorel_blocking_proc_query_stream": ("py", proc),
                "vantorel_blocking_call_proc_stream": ("py", proc),
            },
            [
                Figure("proc_stream 1M / 5000, async", "us/row", "us_per_item", "vantorel_async_call_proc_stream",
                       {"query_stream": "vantorel_async_proc_query_stream"}, "query_stream", ratio_target=1.10),
                Figure("proc_stream 1M / 5000, blocking", "us/row", "us_per_item", "vantorel_blocking_call_proc_stream",
                       {"query_stream": "vantorel_blocking_proc_query_stream"}, "query_stream", ratio_target=1.10),
            ],
            setup=write_proc_scenario,
        ),
        Group(
            "transfer",
            f"{TRANSFER_ROWS:,} rows x 8 mixed columns into the second database, chunks of {TRANSFER_CHUNK:,} "
            f"(the pyodbc loop on {TRANSFER_SMALL_ROWS:,})",
            {
                "vantorel_blocking_transfer@1m": ("py", transfer_big),
                "vantorel_async_transfer@1m": ("py", transfer_big),
                "pyodbc_transfer_loop@100k": ("py", transfer_small),
                "vantorel_blocking_transfer@100k": ("py", transfer_small),
                "vantorel_async_transfer@100k": ("py", transfer_small),
            },
            [
                Figure("transfer 1M x 8, blocking", "us/row", "us_per_item", "vantorel_blocking_transfer@1m",
                       {"pyodbc_loop": "pyodbc_transfer_loop@100k"}, "pyodbc_loop",
                       faster_than=("pyodbc_loop", TRANSFER_SPEEDUP), claim=speedup_claim),
                Figure("transfer 1M x 8, async", "us/row", "us_per_item", "vantorel_async_transfer@1m",
                       {"pyodbc_loop": "pyodbc_transfer_loop@100k"}, "pyodbc_loop",
                       faster_than=("pyodbc_loop", TRANSFER_SPEEDUP), claim=speedup_claim),
                Figure("transfer 1M peak RSS growth, blocking", "MB", "rss_mb", "vantorel_blocking_transfer@1m",
                       {"pyodbc_loop": "pyodbc_transfer_loop@100k", "vantorel_100k": "vantorel_blocking_transfer@100k"},
                       "pyodbc_loop", bounded_by=rss_bound, claim=rss_claim),
                Figure("transfer 1M peak RSS growth, async", "MB", "rss_mb", "vantorel_async_transfer@1m",
                       {"pyodbc_loop": "pyodbc_transfer_loop@100k", "vantorel_100k": "vantorel_async_transfer@100k"},
                       "pyodbc_loop", bounded_by=rss_bound, claim=rss_claim),
            ],
            setup=setup_transfer,
        ),
        Group(
            "soak",
            f"{SOAK_OPERATIONS:,} mixed operations of both engines in one process on the scripted driver "
            "(bench/soak.py); growth from the end of a 10% warm-up",
            {"soak": ("soak", {"operations": SOAK_OPERATIONS})},
            [
                Figure("soak, mixed operations", "us/op", "us_per_item", "soak", {}),
                Figure("soak RSS growth after warm-up", "MB", "field:rss_growth_mb", "soak", {}, target=5.0),
                Figure("soak statement handles growth", "handles", "field:stmt_growth", "soak", {}, target=1.0),
                Figure("soak connection handles growth", "handles", "field:dbc_growth", "soak", {}, target=1.0),
            ],
            once=True,
            setup=scripted_driver_registered,
        ),
        Group("convert", "value conversion alone (bench/convert_bench.py)", {"convert": ("convert", {})}, once=True),
    ]


def rows_per_statement(sql: str, batch_size: int, units: int) -> int:
    """Rows in each of vantorel's multi-row statements for `sql` on a fresh
    engine: batch_size, lowered to what fits the statement budget (the
    configured units, all a fresh engine knows), reckoned as vantorel does."""
    from contenders import split_insert

    head, group = split_insert(sql)
    one, per_row = len(head) + len(group), len(group) + 1  # the text is ASCII: one UTF-16 unit a character
    return max(1, min(max(batch_size, 1), max(units - one, 0) // per_row + 1))


# --- running ------------------------------------------------------------------


def sandbox_env() -> dict[str, str]:
    env = dict(os.environ)
    env["BENCH_DSN"] = (
        f"DRIVER=IBM i Access ODBC Driver;SYSTEM={env['PGHOST']};UID={env['PGUSER']};PWD={env['PGPASSWORD']};"
    )
    return env


def psql(sql: str, database: str | None = None) -> str:
    where = ["-d", database] if database else []
    return subprocess.run(
        ["psql", "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", *where, "-c", sql], check=True, capture_output=True,
        text=True,
    ).stdout.strip()


def load_data() -> None:
    try:
        have = psql("SELECT (SELECT count(*) FROM bench_rows) || ',' || (SELECT count(*) FROM bench_rows_200k)")
    except subprocess.CalledProcessError:
        have = ""
    if have == f"{BIG_ROWS},{SMALL_ROWS}":
        return
    start = time.perf_counter()
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"], input=LOAD_SQL, check=True, text=True, capture_output=True)
    print(f"loaded {BIG_ROWS:,} rows in {time.perf_counter() - start:.1f} s", file=sys.stderr)


def proc_rows(n: int) -> list[list[str]]:
    """The first n rows of bench_rows, as the server's text renders them."""
    import hashlib

    day0 = dt.date(2000, 1, 1)
    stamp0 = dt.datetime(2020, 1, 1)
    rows = []
    for g in range(1, n + 1):
        md5 = hashlib.md5(str(g).encode()).hexdigest()
        stamp = stamp0 + dt.timedelta(seconds=g, microseconds=g % 999999 + 1)
        rows.append([
            str(g),
            str(g * 2654435761),
            f"{(g % 1000000) * 137 // 100}.{(g % 1000000) * 137 % 100:02d}",
            "item " + md5[: 5 + g % 30],
            f"{g % 100000:08d}".ljust(10),
            (day0 + dt.timedelta(days=g % 9000)).isoformat(),
            stamp.isoformat(sep=" "),
            repr(g * 0.001 + 0.5),
        ])
    return rows


def scripted_driver_registered() -> str | None:
    odbcinst = Path(os.environ.get("ODBCSYSINI", "")) / "odbcinst.ini"
    if not odbcinst.exists() or f"[{SCRIPTED_DRIVER}]" not in odbcinst.read_text():
        return f"{SCRIPTED_DRIVER} not registered (set VANTOREL_SCRIPTED_DRIVER before the sandbox starts)"
    return None


def write_proc_scenario() -> str | None:
    """One scenario for the scripted driver in which the SELECT and the CALL
    answer the same rows, so the two streams differ only in how they start."""
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from scripted import (PARAM_IN, SQL_BIGINT, SQL_CHAR, SQL_DOUBLE, SQL_INTEGER, SQL_NUMERIC, SQL_TYPE_DATE,
                          SQL_TYPE_TIMESTAMP, SQL_VARCHAR, Scenario, col, param)

    why = scripted_driver_registered()
    if why:
        return why
    columns = [
        col("ID", SQL_INTEGER, 10, nullable=False),
        col("BIG", SQL_BIGINT, 19),
        col("AMOUNT", SQL_NUMERIC, 12, 2),
        col("NAME", SQL_VARCHAR, 40),
        col("CODE", SQL_CHAR, 10),
        col("DAY", SQL_TYPE_DATE, 10),
        col("STAMP", SQL_TYPE_TIMESTAMP, 26, 6),
        col("RATIO", SQL_DOUBLE, 15),
    ]
    result = {"columns": columns, "rows": proc_rows(PROC_DISTINCT), "repeat": PROC_ROWS // PROC_DISTINCT}
    PROC_SCENARIO.parent.mkdir(parents=True, exist_ok=True)
    sc = Scenario(PROC_SCENARIO.parent, user="bench", password="bench", name=PROC_SCENARIO.stem).no_log()
    sc.rule("SELECT 1", columns=[col("N", SQL_INTEGER, 10)], rows=[["1"]])
    sc.rule(SQL_PROC_QUERY, **result)
    sc.procedure("BENCH", "ROWS", [param("N", PARAM_IN, SQL_INTEGER, "INTEGER", 10)])
    sc.rule(SQL_PROC_CALL, **result)
    sc.write()
    return None


def table_rows(table: str, database: str | None = None) -> int | None:
    try:
        return int(psql(f"SELECT count(*) FROM {table}", database))
    except subprocess.CalledProcessError:
        return None


def setup_transfer() -> str | None:
    """The two source tables (made once, kept like bench_rows) and an empty
    sink without a key in the second database."""
    dest = os.environ.get("VANTOREL_SANDBOX_DEST_DB")
    if not dest:
        return "no second database (VANTOREL_SANDBOX_DEST_DB unset): start a new sandbox"
    for table, n in ((TRANSFER_SOURCE, TRANSFER_ROWS), (TRANSFER_SMALL_SOURCE, TRANSFER_SMALL_ROWS)):
        if table_rows(table) == n:
            continue
        start = time.perf_counter()
        psql(f"DROP TABLE IF EXISTS {table}; CREATE TABLE {table} AS {rows_sql(n)}")
        psql(f"VACUUM ANALYZE {table}")  # not inside the transaction of a multi-statement -c
        print(f"   loaded {n:,} rows into {table} in {time.perf_counter() - start:.1f} s", file=sys.stderr)
    psql(f"DROP TABLE IF EXISTS {TRANSFER_SINK}; {SINK_DDL}", dest)
    return None


def last_json(text: str) -> dict[str, Any] | None:
    for line in reversed(text.splitlines()):
        line = line.strip()
        if line.startswith("{"):
            try:
                return json.loads(line)
            except json.JSONDecodeError:
                return None
    return None


def run_one(runner: str, key: str, args: dict[str, Any], env: dict[str, str]) -> dict[str, Any]:
    if runner == "floor":
        if not FLOOR_BIN.exists():
            return {"error": f"{FLOOR_BIN} not built"}
        cmd = [str(FLOOR_BIN), args["sql"], str(args["expect"])]
    elif runner == "floor_insert":
        if not FLOOR_BIN.exists():
            return {"error": f"{FLOOR_BIN} not built"}
        cmd = [str(FLOOR_BIN), "--insert", args["sql"], str(args["rows"]), str(args["per_statement"]), args["reset"],
               args["count"]]
    elif runner == "convert":
        return run_convert(env)
    elif runner == "soak":
        cmd = [PYTHON, str(BENCH / "soak.py"), str(args["operations"])]
    else:
        # A key may name its variant after an "@" (the same contender on other rows).
        cmd = [PYTHON, str(BENCH / "contenders.py"), key.partition("@")[0], json.dumps(args)]
    try:
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=MEASURE_TIMEOUT)
    except subprocess.TimeoutExpired:
        return {"error": f"no result within {MEASURE_TIMEOUT} s"}
    out = last_json(proc.stdout)
    if out is None:
        tail = (proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"])[-1]
        return {"error": tail}
    return out


def run_convert(env: dict[str, str]) -> dict[str, Any]:
    """The conversion micro-benchmark, read as ns per cell by type family.

    It prints either one JSON object mapping each family to its figure (or to
    an object holding `ns_per_cell`), or one `family ... <number> ns` line per
    family."""
    script = BENCH / "convert_bench.py"
    if not script.exists():
        return {"skip": "not available yet"}
    try:
        proc = subprocess.run([PYTHON, str(script)], env=env, capture_output=True, text=True, timeout=MEASURE_TIMEOUT)
    except subprocess.TimeoutExpired:
        return {"error": f"no result within {MEASURE_TIMEOUT} s"}
    if proc.returncode != 0:
        tail = (proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"])[-1]
        return {"skip": f"not available yet ({tail})"} if "ModuleNotFoundError" in proc.stderr else {"error": tail}
    families = parse_convert_output(proc.stdout)
    if not families:
        return {"error": "convert_bench.py printed no figure per family"}
    return {"families": families}


def parse_convert_output(text: str) -> dict[str, float]:
    try:
        data = json.loads(text)
    except json.JSONDecodeError:
        data = last_json(text)
    if isinstance(data, dict):
        data = data.get("families", data)
        out: dict[str, float] = {}
        for family, value in data.items():
            if isinstance(value, dict):
                value = value.get("ns_per_cell")
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                out[str(family)] = float(value)
        if out:
            return out
    out = {}
    for line in text.splitlines():
        m = re.match(r"\s*([A-Za-z][\w ]*?)\s*[:|]?\s+([0-9]+(?:\.[0-9]+)?)\s*ns", line)
        if m:
            out[m.group(1).strip()] = float(m.group(2))
    return out


# --- figures ------------------------------------------------------------------


def metric(result: dict[str, Any], kind: str) -> float | None:
    if "seconds" not in result:
        return None
    if kind == "us_per_item":
        return result["seconds"] / result["items"] * 1e6
    if kind == "rss_mb":
        return max(result["rss_peak_kb"] - result["rss_base_kb"], 0) / 1024
    if kind.startswith("field:"):
        return float(result[kind.removeprefix("field:")])
    raise ValueError(kind)


def summary(samples: list[float]) -> dict[str, Any] | None:
    if not samples:
        return None
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples), "runs": samples}


def status(results: list[dict[str, Any]]) -> str | None:
    """Why a contender has no figure: the first skip or error of its runs."""
    for r in results:
        if "skip" in r:
            return r["skip"]
    for r in results:
        if "error" in r:
            return "error: " + r["error"]
    return None


def build_figure(fig: Figure, results: dict[str, list[dict[str, Any]]], when: str) -> dict[str, Any]:
    obj: dict[str, Any] = {"name": fig.name, "unit": fig.unit}
    spread: dict[str, Any] = {}
    notes: dict[str, str] = {}
    for col, key in [("vantorel", fig.vantorel), *fig.peers.items()]:
        runs = results.get(key, []) if key else []
        s = summary([v for v in (metric(r, fig.metric) for r in runs) if v is not None])
        obj[col] = s["median"] if s else None
        if s:
            spread[col] = s
        elif runs and status(runs):
            notes[col] = status(runs)
    v, p, f = obj["vantorel"], obj.get(fig.primary) if fig.primary else None, obj.get("floor_c")
    obj["ratio"] = v / p if v is not None and p else None
    obj["ratio_to"] = fig.primary
    # Against the floor only for time: its memory growth is near zero, and a
    # ratio to it would mostly measure noise.
    if "floor_c" in fig.peers and fig.metric == "us_per_item":
        obj["ratio_floor"] = v / f if v is not None and f else None
    if fig.target is not None:
        obj["target"] = fig.target
    if fig.floor_target is not None:
        obj["floor_target"] = fig.floor_target
    if fig.beats_primary:
        obj["beats_primary"] = True
    if fig.ratio_target is not None:
        obj["ratio_target"] = fig.ratio_target
    if fig.faster_than is not None:
        peer, factor = fig.faster_than
        q = obj.get(peer)
        obj["speedup_target"] = {"peer": peer, "at_least": factor, "speedup": q / v if v and q is not None else None}
    if fig.bounded_by is not None:
        b = fig.bounded_by
        q = obj.get(b.peer)
        obj["bound_target"] = {"peer": b.peer, "factor": b.factor, "plus": b.plus,
                               "limit": b.factor * q + b.plus if q is not None else None,
                               "vantorel_at": b.vantorel_at, "peer_at": b.peer_at}
    if fig.claim is not None:
        obj["claim"] = fig.claim
    obj["spread"] = spread
    if notes:
        obj["notes"] = notes
    obj["measured_at"] = when
    return obj


def convert_figures(results: list[dict[str, Any]], when: str) -> list[dict[str, Any]]:
    per_family: dict[str, list[float]] = {}
    for r in results:
        for family, ns in r.get("families", {}).items():
            per_family.setdefault(family, []).append(ns)
    if not per_family:
        note = status(results) or "no figures"
        return [{"name": "convert", "unit": "ns/cell", "vantorel": None, "ratio": None, "notes": {"vantorel": note}, "measured_at": when}]
    out = []
    for family, samples in per_family.items():
        s = summary(samples)
        assert s is not None
        out.append(
            {"name": f"convert {family}", "unit": "ns/cell", "vantorel": s["median"], "ratio": None,
             "spread": {"vantorel": s}, "measured_at": when}
        )
    return out


def run_group(group: Group, rounds: int, env: dict[str, str], when: str) -> list[dict[str, Any]]:
    keys = list(group.contenders)
    results: dict[str, list[dict[str, Any]]] = {k: [] for k in keys}
    print(f"== {group.name}: {group.about}", file=sys.stderr)
    why = group.setup() if group.setup else None
    if why:
        print(f"   {why}", file=sys.stderr)
        return [build_figure(f, {k: [{"error": why}] for k in keys}, when) for f in group.figures]
    if group.once:
        rounds = 1
    for r in range(rounds):
        order = keys[r % len(keys):] + keys[: r % len(keys)]
        for key in order:
            runner, args = group.contenders[key]
            if results[key] and "skip" in results[key][-1]:
                continue  # a missing API stays missing for the whole run
            start = time.perf_counter()
            res = run_one(runner, key, args, env)
            results[key].append(res)
            what = res.get("skip") or res.get("error")
            if not what:
                what = f"{len(res['families'])} families" if "families" in res else f"{res['seconds']:.3f} s"
            print(f"   round {r + 1}/{rounds} {key}: {what} ({time.perf_counter() - start:.1f} s wall)", file=sys.stderr)
    if group.name == "convert":
        return convert_figures(results["convert"], when)
    return [build_figure(f, results, when) for f in group.figures]


# --- output -------------------------------------------------------------------


def fmt_value(x: float | None) -> str:
    if x is None:
        return "-"
    if x >= 100:
        return f"{x:.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def cell(fig: dict[str, Any], col: str) -> str:
    if col not in fig:
        return ""
    value = fig[col]
    if value is None:
        note = fig.get("notes", {}).get(col, "")
        if note.startswith("not available yet"):
            return "not available yet"
        return "error" if note.startswith("error") else "-"
    s = fig.get("spread", {}).get(col)
    if s and len(s["runs"]) > 1 and value:
        half = (s["max"] - s["min"]) / 2 / value * 100
        return f"{fmt_value(value)} ±{half:.0f}%"
    return fmt_value(value)


def fmt_ratio(x: float | None) -> str:
    return "-" if x is None else f"{x:.2f}x"


def render(figures: list[dict[str, Any]], previous: dict[str, dict[str, Any]]) -> str:
    peer_cols = [c for c in PEER_LABELS if any(c in f for f in figures)]
    header = ["figure", "unit", "vantorel", *(PEER_LABELS[c] for c in peer_cols), "ratio", "vs floor", "last ratio"]
    rows = []
    for f in figures:
        prev = previous.get(f["name"], {}).get("ratio")
        rows.append(
            [f["name"], f["unit"], cell(f, "vantorel"), *(cell(f, c) for c in peer_cols),
             fmt_ratio(f.get("ratio")), fmt_ratio(f.get("ratio_floor")) if "ratio_floor" in f else "",
             fmt_ratio(prev) if prev is not None else ""]
        )
    keep = [i for i, col in enumerate(zip(*rows)) if i < 3 or any(col)] if rows else list(range(len(header)))
    header, rows = [header[i] for i in keep], [[r[i] for i in keep] for r in rows]
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    line = lambda cells: "  ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))  # noqa: E731
    out = [line(header), "  ".join("-" * w for w in widths), *(line(r) for r in rows)]
    notes = [
        f"  {f['name']} / {col}: {note}"
        for f in figures
        for col, note in f.get("notes", {}).items()
        if not note.startswith("not available yet")
    ]
    if notes:
        out += ["", "errors:", *notes]
    targets = target_lines(figures)
    if targets:
        out += ["", "targets:", *targets]
    return "\n".join(out)


def target_lines(figures: list[dict[str, Any]]) -> list[str]:
    """One pass/fail line per target. A figure without its measurement fails."""
    lines = []
    for f in figures:
        name = f["name"]
        if f.get("target") is not None:
            spread = f.get("spread", {}).get("vantorel")
            worst = spread["max"] if spread else None
            ok = worst is not None and worst < f["target"]
            lines.append(f"  {'pass' if ok else 'FAIL'}  {name}: {fmt_value(worst)} {f['unit']} in the worst round, "
                         f"under {fmt_value(f['target'])} {f['unit']}")
        if f.get("floor_target") is not None:
            ratio = f.get("ratio_floor")
            ok = ratio is not None and ratio <= f["floor_target"]
            lines.append(f"  {'pass' if ok else 'FAIL'}  {name}: {fmt_ratio(ratio)} the floor, "
                         f"at most {f['floor_target']:.2f}x")
        if f.get("beats_primary"):
            ratio = f.get("ratio")
            peer = PEER_LABELS.get(f.get("ratio_to") or "", f.get("ratio_to"))
            ok = ratio is not None and ratio < 1
            lines.append(f"  {'pass' if ok else 'FAIL'}  {name}: {fmt_ratio(ratio)} {peer}, faster than it")
        if f.get("ratio_target") is not None:
            ratio = f.get("ratio")
            peer = PEER_LABELS.get(f.get("ratio_to") or "", f.get("ratio_to"))
            ok = ratio is not None and ratio <= f["ratio_target"]
            lines.append(f"  {'pass' if ok else 'FAIL'}  {name}: {fmt_ratio(ratio)} {peer}, "
                         f"at most {f['ratio_target']:.2f}x")
        if f.get("speedup_target") is not None:
            t = f["speedup_target"]
            ok = t["speedup"] is not None and t["speedup"] >= t["at_least"]
            if f.get("claim"):
                lines.append(f"  {'pass' if ok else 'FAIL'}  {f['claim']}: {fmt_ratio(t['speedup'])} ({name})")
            else:
                lines.append(f"  {'pass' if ok else 'FAIL'}  {name}: {fmt_ratio(t['speedup'])} faster than "
                             f"{PEER_LABELS.get(t['peer'], t['peer'])}, at least {t['at_least']:.2f}x")
        if f.get("bound_target") is not None:
            t, v, unit = f["bound_target"], f.get("vantorel"), f["unit"]
            ok = v is not None and t["limit"] is not None and v <= t["limit"]
            lines.append(f"  {'pass' if ok else 'FAIL'}  {f.get('claim') or name}: {fmt_value(v)} {unit} at "
                         f"{t['vantorel_at']}, {fmt_value(f.get(t['peer']))} {unit} at {t['peer_at']}, at most "
                         f"{t['factor']:g}x + {t['plus']:g} {unit} = {fmt_value(t['limit'])} {unit} ({name})")
    return lines


def load_previous(path: Path) -> list[dict[str, Any]]:
    try:
        data = json.loads(path.read_text())
    except (OSError, json.JSONDecodeError):
        return []
    return [f for f in data if isinstance(f, dict) and "name" in f] if isinstance(data, list) else []


def main() -> int:
    all_groups = groups()
    names = [g.name for g in all_groups]
    ap = argparse.ArgumentParser(description="vantorel against pyodbc, aioodbc and the C floor")
    ap.add_argument("groups", nargs="*", metavar="GROUP", help=f"any of {', '.join(names)} (default: all)")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", "3")))
    opts = ap.parse_args()
    unknown = [n for n in opts.groups if n not in names]
    if unknown:
        ap.error(f"unknown group {', '.join(unknown)}; choose from {', '.join(names)}")
    chosen = [g for g in all_groups if not opts.groups or g.name in opts.groups]

    env = sandbox_env()
    if any(g.setup is None for g in chosen):  # a group with a setup makes its own data
        load_data()
    when = dt.datetime.now(dt.timezone.utc).isoformat(timespec="seconds")
    figures: list[dict[str, Any]] = []
    for g in chosen:
        figures += run_group(g, max(opts.rounds, 1), env, when)

    RESULTS.mkdir(parents=True, exist_ok=True)
    latest = RESULTS / "latest.json"
    previous = load_previous(latest)
    if latest.exists():
        shutil.copyfile(latest, RESULTS / "previous.json")
    # A partial run keeps the other figures of the last run, each with its date.
    merged = figures if len(chosen) == len(all_groups) else [
        *(f for f in previous if f["name"] not in {x["name"] for x in figures}), *figures
    ]
    latest.write_text(json.dumps(merged, indent=2) + "\n")

    print()
    print(f"vantorel vs peers, {opts.rounds} alternating rounds, median ±half the min..max range; "
          "ratio = vantorel / like-for-like peer (lower is better)")
    print(render(figures, {f["name"]: f for f in previous}))
    print(f"\nwritten to {latest.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
