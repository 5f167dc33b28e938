"""Every ODBC call runs on one of the system's threads for blocking work
("vantorel-blk"): never on the caller's thread (a Python thread that drops
or closes something), never on a runtime worker ("vantorel-rt"). The
scripted driver logs the name of the thread of each call.

Each scenario below ends in some cleanup that may run in the background;
the test waits (with a deadline) until that cleanup shows in the log, then
checks the thread of every call."""

from __future__ import annotations

import asyncio
import gc
import time
from typing import Callable

import pytest

from scripted import Scenario, col, connections_closed, statements_freed
from vantorel import BlockingEngine, Db2iEngine, EngineOptions

BLOCKING_THREAD = "vantorel-blk"
ROWS = 3000  # several chunks of a fetch
SELECT = "SELECT A FROM T"
SLOW = "SELECT S FROM SLOW"  # every fetch waits 300 ms
SLOW_FEW = "SELECT F FROM SLOW"  # three rows, 200 ms each
UPDATE = "UPDATE T SET A = 1"


def scenario(tmp_path) -> Scenario:
    sc = Scenario(tmp_path)
    sc.rule(SELECT, columns=[col("A")], rows=[[str(i)] for i in range(1, ROWS + 1)])
    sc.rule(SLOW, columns=[col("S")], rows=[[str(i)] for i in range(1, 21)], fetch_delay_ms=300)
    sc.rule(SLOW_FEW, columns=[col("F")], rows=[["1"], ["2"], ["3"]], fetch_delay_ms=200)
    sc.rule(UPDATE, row_count=3)
    sc.write()
    return sc


# --- scenarios: each returns what must stay alive until the log is checked ------


def async_fetch_all(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials())
        assert len(await engine.fetch_all(SELECT)) == ROWS
        return engine
    return [asyncio.run(run())]


def blocking_fetch_all(sc: Scenario) -> list:
    engine = BlockingEngine.connect(sc.credentials())
    assert len(engine.fetch_all(SELECT)) == ROWS
    return [engine]


def async_execute(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials())
        assert await engine.execute(UPDATE) == 3
        return engine
    return [asyncio.run(run())]


def blocking_execute(sc: Scenario) -> list:
    engine = BlockingEngine.connect(sc.credentials())
    assert engine.execute(UPDATE) == 3
    return [engine]


def async_stream_aclose_after_the_first_batch(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=1))
        stream = await engine.stream(SELECT, batch_size=100)
        assert len(await stream.__anext__()) == 100
        await stream.aclose()
        return engine, stream
    return list(asyncio.run(run()))


def async_stream_cancel_during_a_slow_fetch(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=1))
        stream = await engine.stream(SLOW, batch_size=1)
        await stream.__anext__()
        pending = asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0.05)  # the second fetch is running
        stream.cancel()
        with pytest.raises(StopAsyncIteration):
            await pending
        return engine, stream
    return list(asyncio.run(run()))


def async_stream_dropped_mid_flight(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=1))
        stream = await engine.stream(SLOW, batch_size=1)
        await stream.__anext__()
        await asyncio.sleep(0.05)  # the task is fetching ahead
        del stream
        gc.collect()
        return engine
    return [asyncio.run(run())]


def blocking_stream_dropped_early(sc: Scenario) -> list:
    engine = BlockingEngine.connect(sc.credentials(), EngineOptions(pool_size=1))
    stream = engine.stream(SELECT, batch_size=10)
    assert len(next(stream)) == 10
    del stream
    gc.collect()
    return [engine]


def db2i_engine_closed_and_dropped_during_a_slow_fetch(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials())
        pending = engine.fetch_all(SLOW_FEW)
        await asyncio.sleep(0.1)  # the fetch is running
        engine.close()
        del engine
        gc.collect()
        assert [row["F"] for row in await pending] == ["1", "2", "3"]
    asyncio.run(run())
    return []


def db2i_engine_closed_with_idle_connections(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=3))
        await asyncio.gather(*(engine.fetch_all(SLOW_FEW) for _ in range(3)))  # three connections, now idle
        engine.close()
        return engine
    return [asyncio.run(run())]


def blocking_engine_closed_with_idle_connections(sc: Scenario) -> list:
    engine = BlockingEngine.connect(sc.credentials())
    assert engine.fetch_value(SELECT) == "1"
    engine.close()
    return [engine]


def db2i_engine_dropped_with_an_idle_connection(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials())
        assert await engine.fetch_value(SELECT) == "1"
        del engine
        gc.collect()
    asyncio.run(run())
    return []


def blocking_engine_dropped_with_an_idle_connection(sc: Scenario) -> list:
    engine = BlockingEngine.connect(sc.credentials())
    assert engine.fetch_value(SELECT) == "1"
    del engine
    gc.collect()
    return []


SCENARIOS: dict[str, tuple[Callable[[Scenario], list], Callable[[Scenario], bool]]] = {
    "async fetch_all over several chunks": (async_fetch_all, statements_freed),
    "blocking fetch_all over several chunks": (blocking_fetch_all, statements_freed),
    "async execute": (async_execute, statements_freed),
    "blocking execute": (blocking_execute, statements_freed),
    "async stream aclose after the first batch": (async_stream_aclose_after_the_first_batch, statements_freed),
    "async stream cancel during a slow fetch": (async_stream_cancel_during_a_slow_fetch, connections_closed),
    "async stream dropped mid-flight": (async_stream_dropped_mid_flight, connections_closed),
    "blocking stream dropped early": (blocking_stream_dropped_early, statements_freed),
    "Db2iEngine closed and dropped during a slow fetch": (db2i_engine_closed_and_dropped_during_a_slow_fetch,
                                                          connections_closed),
    "Db2iEngine closed with idle connections": (db2i_engine_closed_with_idle_connections, connections_closed),
    "BlockingEngine closed with idle connections": (blocking_engine_closed_with_idle_connections,
                                                    connections_closed),
    "Db2iEngine dropped with an idle connection": (db2i_engine_dropped_with_an_idle_connection, connections_closed),
    "BlockingEngine dropped with an idle connection": (blocking_engine_dropped_with_an_idle_connection,
                                                       connections_closed),
}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_every_odbc_call_runs_on_a_blocking_thread(tmp_path, name):
    run, settled = SCENARIOS[name]
    sc = scenario(tmp_path)
    # Kept alive until the log has been checked: dropping is a scenario of its own.
    kept = run(sc)
    deadline = time.monotonic() + 10
    while not settled(sc):
        assert time.monotonic() < deadline, "the cleanup never showed in the log"
        time.sleep(0.05)
    log = sc.log()
    assert all("thread" in line for line in log)
    elsewhere = [(line["seq"], line["call"], line["thread"]) for line in log if line["thread"] != BLOCKING_THREAD]
    assert elsewhere == []
    del kept
