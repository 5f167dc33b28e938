"""A soak: 100,000 mixed operations of both engines in one process, against
the scripted driver (no log), measuring how memory and the driver's live
handles move between the end of a warm-up and the end of the run.

    python bench/soak.py [OPERATIONS]

Prints one JSON object: seconds and items (the measured operations), the
RSS growth in MB after the warm-up, and the growth of the driver's live
statement and connection handles over the same span (read when the engines
are idle, so only what leaks shows). Expects the environment bench/run makes
(the scripted driver registered, VANTOREL_SCRIPTED_DRIVER naming it)."""

from __future__ import annotations

import asyncio
import ctypes
import gc
import json
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "python")]

import vantorel  # noqa: E402
from scripted import PARAM_IN, SQL_INTEGER, Scenario, col, param  # noqa: E402
from vantorel import BlockingEngine, Db2iEngine, EngineOptions  # noqa: E402

DRIVER_NAME = "Vantorel Scripted Driver"
PK_SQL = ("SELECT kc.COLUMN_NAME FROM QSYS2.SYSCST c JOIN QSYS2.SYSKEYCST kc ON c.CONSTRAINT_NAME = kc.CONSTRAINT_NAME "
          "AND c.TABLE_SCHEMA = kc.TABLE_SCHEMA WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ? "
          "AND c.CONSTRAINT_TYPE = 'PRIMARY KEY' ORDER BY kc.ORDINAL_POSITION")
SELECT = "SELECT A, B FROM T"
INSERT = "INSERT INTO T (A, B) VALUES (?, ?)"
STMT, DBC = 3, 2


def rss_kb() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def scenario(directory: str) -> Scenario:
    sc = Scenario(directory).no_log()
    rows = [[str(i), f"fila {i} ñ"] for i in range(20)]
    sc.rule(SELECT, columns=[col("A", SQL_INTEGER), col("B")], rows=rows)
    sc.rule("SELECT 1", columns=[col("N", SQL_INTEGER)], rows=[["1"]])
    sc.rule("INSERT INTO T", match="prefix", row_count=2)
    sc.rule(PK_SQL, columns=["COLUMN_NAME"], rows=[["A"]])
    sc.table("L", "T", [{"name": "A", "data_type": 4, "type_name": "INTEGER", "column_size": 10},
                        {"name": "B", "data_type": 12, "type_name": "VARCHAR", "column_size": 40}])
    sc.rule("MERGE INTO", match="prefix", row_count=3)
    sc.procedure("L", "P", [param("X", PARAM_IN, SQL_INTEGER, "INTEGER", 10)])
    sc.rule("{CALL L.P(?)}", result_sets=[{"columns": [col("A", SQL_INTEGER), col("B")], "rows": rows}])
    return sc


def main() -> int:
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    warm = total // 10
    driver = ctypes.CDLL(os.environ["VANTOREL_SCRIPTED_DRIVER"])
    driver.vantorel_scripted_live_handles.restype = ctypes.c_long
    live = driver.vantorel_scripted_live_handles

    with tempfile.TemporaryDirectory() as directory:
        sc = scenario(directory)
        sc.write()
        creds = vantorel.Credentials(system=str(sc.path), user=sc.user, password=sc.password, driver=DRIVER_NAME)
        options = EngineOptions(pool_size=4, batch_size=2, merge_chunk_size=3)
        blocking = BlockingEngine.connect(creds, options)
        loop = asyncio.new_event_loop()
        async def connect() -> Db2iEngine:
            return await Db2iEngine.connect(creds, options)

        engine = loop.run_until_complete(connect())
        records = [{"A": i, "B": f"r{i}"} for i in range(3)]
        rows = [(i, f"v{i}") for i in range(4)]

        async def fetch_all() -> list:
            return await engine.fetch_all(SELECT)

        async def stream_all() -> int:
            n = 0
            async with await engine.stream(SELECT, batch_size=7) as stream:
                async for batch in stream:
                    n += len(batch)
            return n

        def one(i: int) -> None:
            kind = i % 10
            if kind == 0:
                assert blocking.fetch_value("SELECT 1") == 1
            elif kind == 1:
                assert len(blocking.fetch_all(SELECT)) == 20
            elif kind == 2:
                assert sum(len(b) for b in blocking.stream(SELECT, batch_size=6)) == 20
            elif kind == 3:
                assert blocking.executebatch(INSERT, rows).batches == 2
            elif kind == 4:
                assert len(blocking.call_proc("L", "P", {"X": 1}).result_sets[0]) == 20
            elif kind == 5:
                assert sum(len(b) for _, b in blocking.call_proc_stream("L", "P", {"X": i}, batch_size=8)) == 20
            elif kind == 6:
                assert blocking.table_sync().merge_sync("L", "T", records).used_merge
            elif kind == 7:
                assert not blocking.batch_execute(INSERT, rows, max_workers=2).failures
            elif kind == 8:
                assert len(loop.run_until_complete(fetch_all())) == 20
            else:
                assert loop.run_until_complete(stream_all()) == 20

        def at_rest() -> tuple[int, int, int]:
            gc.collect()
            # Released statements may still be on their way to the blocking pool.
            deadline = time.monotonic() + 5
            while live(STMT) and time.monotonic() < deadline:
                time.sleep(0.01)
            return rss_kb(), live(STMT), live(DBC)

        for i in range(warm):
            one(i)
        rss0, stmt0, dbc0 = at_rest()
        start = time.perf_counter()
        for i in range(warm, total):
            one(i)
        seconds = time.perf_counter() - start
        rss1, stmt1, dbc1 = at_rest()
        engine.close()
        blocking.close()
        loop.close()
    print(json.dumps({"seconds": seconds, "items": total - warm, "rss_growth_mb": (rss1 - rss0) / 1024,
                      "stmt_growth": stmt1 - stmt0, "dbc_growth": dbc1 - dbc0, "stmt_live": stmt1, "dbc_live": dbc1}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
