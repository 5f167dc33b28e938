"""Result streams against the scripted driver: the order of the ODBC calls
of cancel and close, and fetch errors followed by more rows."""

from __future__ import annotations

import asyncio

import pytest

import vantorel
from scripted import Scenario, col, diag
from vantorel import BlockingEngine, Db2iEngine, EngineOptions

SELECT = "SELECT A FROM T"


def one(lines: list[dict]) -> dict:
    assert len(lines) == 1, lines
    return lines[0]


def values(batch: list[dict]) -> list[str]:
    return [row["A"] for row in batch]


async def test_cancel_waits_for_the_running_fetch_then_cancels_and_disconnects(tmp_path):
    sc = Scenario(tmp_path).rule(SELECT, columns=[col("A")], rows=[[str(i)] for i in range(1, 21)],
                                 fetch_delay_ms=500)
    engine = await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=1))
    stream = await engine.stream(SELECT, batch_size=1)
    assert values(await stream.__anext__()) == ["1"]
    pending = asyncio.ensure_future(stream.__anext__())  # the second fetch is running now
    await asyncio.sleep(0.05)
    stream.cancel()
    with pytest.raises(StopAsyncIteration):
        await pending

    fetches = sc.calls("SQLFetch")
    cancel = one(sc.calls("SQLCancel"))
    freed = one(sc.calls("SQLFreeHandle", type="STMT"))
    disconnect = one(sc.calls("SQLDisconnect"))
    assert [f["fetch"] for f in fetches] == [1, 2]  # nothing fetched after the cancel request
    assert not any(f["cancelled"] for f in fetches)
    assert not cancel["interrupted"]
    assert fetches[-1]["seq"] < cancel["seq"] < freed["seq"] < disconnect["seq"]
    engine.close()


async def test_aclose_hands_the_connection_on_only_after_the_running_fetch(tmp_path):
    sc = Scenario(tmp_path).rule(SELECT, columns=[col("A")], rows=[[str(i)] for i in range(1, 21)],
                                 fetch_delay_ms=300)
    sc.rule("SELECT 1", columns=[col("N")], rows=[["1"]])
    engine = await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=1))
    stream = await engine.stream(SELECT, batch_size=1)
    await stream.__anext__()
    await stream.aclose()
    assert await engine.fetch_value("SELECT 1") == "1"

    statement = one(sc.calls("SQLExecDirectW", sql=SELECT))["handle"]
    stream_fetches = sc.calls("SQLFetch", handle=statement)
    freed = one(sc.calls("SQLFreeHandle", type="STMT", handle=statement))
    reuse = one(sc.calls("SQLExecDirectW", sql="SELECT 1"))
    assert sc.calls("SQLCancel") == [] and sc.calls("SQLDisconnect") == []
    assert len(sc.calls("SQLDriverConnectW")) == 1  # the same connection served again
    assert stream_fetches[-1]["seq"] < freed["seq"] < reuse["seq"]
    engine.close()


def error_then_rows(tmp_path) -> Scenario:
    # The third SQLFetch fails; the rows after it are still there.
    return Scenario(tmp_path).rule(SELECT, columns=[col("A")], rows=[[str(i)] for i in range(1, 7)],
                                   fetch_errors=[{"at": 3, "error": diag("HY000", "fallo de lectura", -7)}])


async def test_async_stream_raises_a_fetch_error_once_and_goes_on_with_the_rows_after_it(tmp_path):
    sc = error_then_rows(tmp_path)
    engine = await Db2iEngine.connect(sc.credentials())
    stream = await engine.stream(SELECT, batch_size=2)
    outcomes: list = []
    while True:
        try:
            outcomes.append(values(await stream.__anext__()))
        except StopAsyncIteration:
            break
        except vantorel.QueryError as e:
            outcomes.append(str(e))
    assert outcomes == [["1", "2"], "error de consulta [HY000]: fallo de lectura", ["3", "4"], ["5", "6"]]
    # Fetched on after an error, the cursor's connection is not trusted to
    # the pool again: it was closed at the end, without a cancel.
    assert len(sc.calls("SQLDisconnect")) == 1 and sc.calls("SQLCancel") == []
    engine.close()


def test_blocking_stream_raises_a_fetch_error_and_ends(tmp_path):
    sc = error_then_rows(tmp_path)
    engine = BlockingEngine.connect(sc.credentials())
    stream = engine.stream(SELECT, batch_size=2)
    assert values(next(stream)) == ["1", "2"]
    with pytest.raises(vantorel.QueryError, match="fallo de lectura"):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)
    assert sc.unfreed("STMT") == []  # freed with the error, before the stream object goes
    assert sc.calls("SQLCancel") == []


def test_a_repeated_result_is_served_over_and_over_without_a_log(tmp_path):
    # The form the benchmarks use: a few rows written, many served, no log.
    sc = Scenario(tmp_path).no_log().rule(SELECT, columns=[col("A")], rows=[["1"], ["2"], ["3"]], repeat=3)
    engine = BlockingEngine.connect(sc.credentials())
    batches = [values(batch) for batch in engine.stream(SELECT, batch_size=4)]
    assert batches == [["1", "2", "3", "1"], ["2", "3", "1", "2"], ["3"]]
    engine.close()
    assert list(tmp_path.iterdir()) == [sc.path]  # no log file beside the scenario


# A fetch that fails with a class-08 SQLSTATE in the middle of a result:
# the connection is gone, so it is closed instead of going back to the pool,
# whichever consumer met the error (fetch_one meets it while it drains the
# rows after the first).
LINK_LOST = diag("08S01", "Enlace de comunicaciones perdido.", -30081)


def lost_in_the_middle(tmp_path) -> Scenario:
    sc = Scenario(tmp_path).rule(SELECT, columns=[col("A")], rows=[[str(i)] for i in range(1, 3001)],
                                 fetch_errors=[{"at": 1500, "error": LINK_LOST}])
    sc.rule("SELECT 1", columns=[col("N")], rows=[["1"]])
    return sc


async def async_fetch(engine, method):
    with pytest.raises(vantorel.QueryError, match="08S01"):
        await getattr(engine, method)(SELECT)
    return await engine.fetch_value("SELECT 1")


def blocking_fetch(engine, method):
    with pytest.raises(vantorel.QueryError, match="08S01"):
        getattr(engine, method)(SELECT)
    return engine.fetch_value("SELECT 1")


def blocking_stream(engine, _):
    stream = engine.stream(SELECT, batch_size=1000)
    assert len(next(stream)) == 1000
    with pytest.raises(vantorel.QueryError, match="08S01"):
        next(stream)
    return engine.fetch_value("SELECT 1")


@pytest.mark.parametrize(
    "consumer, method",
    [(async_fetch, "fetch_all"), (async_fetch, "fetch_one"), (blocking_fetch, "fetch_all"),
     (blocking_fetch, "fetch_column"), (blocking_stream, None)],
    ids=["async fetch_all", "async fetch_one", "blocking fetch_all", "blocking fetch_column", "blocking stream"],
)
async def test_a_fetch_error_that_says_the_connection_is_gone_closes_it(tmp_path, consumer, method):
    sc = lost_in_the_middle(tmp_path)
    options = EngineOptions(pool_size=1)
    if consumer is async_fetch:
        engine = await Db2iEngine.connect(sc.credentials(), options)
        assert await consumer(engine, method) == "1"
    else:
        engine = BlockingEngine.connect(sc.credentials(), options)
        assert await asyncio.to_thread(consumer, engine, method) == "1"
    engine.close()

    connects = sc.calls("SQLDriverConnectW")
    assert len(connects) == 2
    [disconnect] = [d for d in sc.calls("SQLDisconnect") if d["seq"] < connects[1]["seq"]]
    assert disconnect["handle"] == connects[0]["handle"]
    assert one(sc.calls("SQLExecDirectW", sql="SELECT 1"))["conn"] == connects[1]["handle"]
    assert sc.calls("SQLCancel") == []
