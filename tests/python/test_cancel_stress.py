"""Cancellation and lifetime under load, bounded in time, on the scripted
driver: a thousand awaits of every kind cancelled at random points, and
streams and TableSync objects dropped with work in flight. Afterwards every
statement is freed, no connection stays leased (the whole pool can be
busy at once without waiting), and the engine still works."""

from __future__ import annotations

import asyncio
import gc
import random
import time

import pytest

import vantorel
from scripted import PARAM_IN, SQL_INTEGER, Scenario, col, param, statements_freed
from vantorel import Db2iEngine, EngineOptions

POOL = 4
SELECT = "SELECT A FROM T"
INSERT = "INSERT INTO T (A) VALUES (?)"
PK_SQL = ("SELECT kc.COLUMN_NAME FROM QSYS2.SYSCST c JOIN QSYS2.SYSKEYCST kc ON c.CONSTRAINT_NAME = kc.CONSTRAINT_NAME "
          "AND c.TABLE_SCHEMA = kc.TABLE_SCHEMA WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ? "
          "AND c.CONSTRAINT_TYPE = 'PRIMARY KEY' ORDER BY kc.ORDINAL_POSITION")


def scenario(tmp_path) -> Scenario:
    sc = Scenario(tmp_path)
    rows = [[str(i)] for i in range(40)]
    sc.rule(SELECT, columns=[col("A")], rows=rows, fetch_delay_ms=1)
    sc.rule("SELECT 1 FROM SLOW", columns=[col("N")], rows=[["1"]], delay_ms=200)
    sc.rule("INSERT INTO T", match="prefix", row_count=1, delay_ms=2)
    sc.rule(PK_SQL, columns=["COLUMN_NAME"], rows=[["A"], ["B"]], delay_ms=1)
    sc.table("L", "T", [{"name": "A", "data_type": 4, "type_name": "INTEGER", "column_size": 10},
                        {"name": "B", "data_type": 4, "type_name": "INTEGER", "column_size": 10}])
    sc.rule("MERGE INTO", match="prefix", row_count=1, delay_ms=2)
    sc.procedure("L", "P", [param("X", PARAM_IN, SQL_INTEGER, "INTEGER", 10)])
    sc.rule("{CALL L.P(?)}", result_sets=[{"columns": [col("A")], "rows": rows, "fetch_delay_ms": 1}])
    return sc


async def one_kind(engine, kind: str):
    """Starts one await of `kind` and returns it with what to clean up."""
    if kind == "fetch_all":
        return engine.fetch_all(SELECT), None
    if kind == "stream":
        stream = await engine.stream(SELECT, batch_size=5)
        return stream.__anext__(), stream
    if kind == "proc_stream":
        stream = await engine.call_proc_stream("L", "P", {"X": 1}, batch_size=5)
        return stream.__anext__(), stream
    if kind == "executebatch":
        return engine.executebatch(INSERT, [(i,) for i in range(6)]), None
    if kind == "batch_execute":
        return engine.batch_execute(INSERT, [(i,) for i in range(6)], max_workers=2), None
    if kind == "merge":
        return engine.table_sync().merge("L", "T", [{"A": i, "B": i} for i in range(4)], max_workers=2), None
    raise AssertionError(kind)


KINDS = ["fetch_all", "stream", "proc_stream", "executebatch", "batch_execute", "merge"]


async def test_a_thousand_random_cancellations_leave_no_lease_and_no_statement(tmp_path):
    sc = scenario(tmp_path)
    rng = random.Random(20261213)
    engine = await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=POOL, batch_size=2,
                                                                      merge_chunk_size=1))
    started = time.monotonic()
    outcomes = {"cancelled": 0, "done": 0}
    try:
        for i in range(1000):
            kind = KINDS[i % len(KINDS)]
            awaitable, stream = await one_kind(engine, kind)
            future = asyncio.ensure_future(awaitable)
            await asyncio.sleep(rng.uniform(0, 0.015))
            future.cancel()
            try:
                await future
                outcomes["done"] += 1
            except asyncio.CancelledError:
                outcomes["cancelled"] += 1
            except StopAsyncIteration:
                outcomes["done"] += 1
            # Half the streams are closed, the others just dropped.
            if stream is not None and i % 2:
                await stream.aclose()
            del stream, future, awaitable
        gc.collect()
        assert outcomes["cancelled"] >= 50 and outcomes["done"] >= 50, outcomes
        # Every statement ends up freed...
        deadline = time.monotonic() + 30
        while not (sc.unfreed("STMT") == [] and statements_freed(sc)):
            assert time.monotonic() < deadline, f"statements never freed: {sc.unfreed('STMT')}"
            await asyncio.sleep(0.05)
        # ...and the whole pool is free: POOL slow calls at once do not wait
        # for a lease someone kept.
        t0 = time.monotonic()
        done = await asyncio.wait_for(asyncio.gather(*(engine.fetch_value("SELECT 1 FROM SLOW")
                                                       for _ in range(POOL))), 10)
        assert done == ["1"] * POOL and time.monotonic() - t0 < 5
        assert await engine.fetch_all(SELECT) == [{"A": str(i)} for i in range(40)]
    finally:
        engine.close()
    assert time.monotonic() - started < 120


async def test_engines_streams_and_table_syncs_dropped_with_work_in_flight(tmp_path):
    sc = scenario(tmp_path)
    for _ in range(20):
        engine = await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=2, merge_chunk_size=1))
        stream = await engine.stream(SELECT, batch_size=5)
        pending = [asyncio.ensure_future(stream.__anext__()),
                   asyncio.ensure_future(engine.table_sync().merge("L", "T", [{"A": 1, "B": 1}] * 3)),
                   asyncio.ensure_future(engine.fetch_all(SELECT))]
        await asyncio.sleep(0.002)
        # Everything the test holds goes at once, work still running.
        del engine, stream
        gc.collect()
        for future in pending:
            future.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
    deadline = time.monotonic() + 30
    while sc.unfreed("STMT") or len(sc.calls("SQLDisconnect")) < len(sc.calls("SQLDriverConnectW")):
        assert time.monotonic() < deadline, "statements or connections never released"
        await asyncio.sleep(0.05)


def test_a_blocking_engine_shared_by_16_threads_mixing_every_operation(tmp_path):
    import threading

    from vantorel import BlockingEngine

    sc = scenario(tmp_path)
    engine = BlockingEngine.connect(sc.credentials(), EngineOptions(pool_size=POOL, batch_size=2,
                                                                    merge_chunk_size=2))
    expected = [{"A": str(i)} for i in range(40)]
    errors: list[BaseException] = []

    def work(seed: int) -> None:
        rng = random.Random(seed)
        try:
            for _ in range(15):
                kind = rng.choice(KINDS + ["parallel_execute"])
                if kind == "fetch_all":
                    assert engine.fetch_all(SELECT) == expected
                elif kind == "stream":
                    assert [row for batch in engine.stream(SELECT, batch_size=7) for row in batch] == expected
                elif kind == "proc_stream":
                    got = [row for _, batch in engine.call_proc_stream("L", "P", {"X": 1}, batch_size=9)
                           for row in batch]
                    assert got == expected
                elif kind == "executebatch":
                    assert engine.executebatch(INSERT, [(i,) for i in range(6)]).rows_affected == 3
                elif kind == "batch_execute":
                    assert engine.batch_execute(INSERT, [(i,) for i in range(6)], max_workers=2).failures == []
                elif kind == "merge":
                    report = engine.table_sync().merge_sync("L", "T", [{"A": i, "B": i} for i in range(4)])
                    # Two rows a statement, or one once the engine has
                    # learned the shorter length of the inserts' statements.
                    assert report.used_merge and report.batches in (2, 4)
                    assert report.rows_affected == report.batches
                else:
                    report = engine.parallel_execute([(INSERT, [(1,), (2,)]), (INSERT, [(3,)])], max_workers=2)
                    assert report.failures == []
        except BaseException as error:  # noqa: BLE001 - handed to the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    engine.close()
    assert errors == []
    assert sc.unfreed("STMT") == []


def test_a_loop_closed_while_results_of_every_kind_are_on_their_way(tmp_path, monkeypatch):
    reported: list[BaseException] = []
    monkeypatch.setattr("sys.unraisablehook", lambda info: reported.append(info.exc_value))
    sc = scenario(tmp_path)
    sc.rule("INSERT INTO T", match="prefix", row_count=1, delay_ms=100)
    sc.data["rules"].insert(0, sc.data["rules"].pop())  # the slow insert answers first

    async def start():
        engine = await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=POOL))
        stream = await engine.stream(SELECT, batch_size=5)
        pending = [engine.executebatch(INSERT, [(1,), (2,)]), engine.batch_execute(INSERT, [(1,), (2,)]),
                   engine.table_sync().merge("L", "T", [{"A": 1, "B": 2}]), engine.fetch_all(SELECT),
                   stream.__anext__()]
        return engine, stream, pending

    loop = asyncio.new_event_loop()
    engine, stream, pending = loop.run_until_complete(start())
    loop.close()  # before any result arrives
    deadline = time.monotonic() + 15
    while len(reported) < 4:
        assert time.monotonic() < deadline, f"undelivered results not reported: {reported}"
        time.sleep(0.02)
    assert all(isinstance(error, RuntimeError) for error in reported)
    assert not any(future.done() for future in pending)
    del stream, pending
    gc.collect()

    async def again():
        return await engine.fetch_all(SELECT)

    assert asyncio.run(again()) == [{"A": str(i)} for i in range(40)]
    engine.close()
    deadline = time.monotonic() + 15
    while sc.unfreed("STMT"):
        assert time.monotonic() < deadline, "statements never freed"
        time.sleep(0.05)
