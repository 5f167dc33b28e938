"""Every row of an asynchronous stream reaches the consumer exactly once, in
order, however its __anext__ calls are abandoned: timed out by
asyncio.wait_for or asyncio.timeout and retried, cancelled and followed at
once by more iteration, or interrupted after the batch had arrived and
before the awaiting coroutine could take it. A batch an abandoned call had
already taken must go to the next call, not vanish with the cancelled
future or the interrupted coroutine."""

from __future__ import annotations

import asyncio
import itertools
import time

import pytest

import vantorel
from scripted import Scenario, col, diag
from vantorel import Db2iEngine, EngineOptions

# Timeouts for wait_for, cycled: short enough to hit every stage of a call
# (waiting for the slot, for the channel, for the delivery to the loop).
TIMEOUTS = (0.0005, 0.001, 0.002, 0.003, 0.005, 0.0075, 0.01)


def assert_rows(rows: list, expected: list, context: str = "") -> None:
    """Compares long row lists with a short message: lengths and the first difference."""
    if rows == expected:
        return
    first = next((i for i, (a, b) in enumerate(zip(rows, expected)) if a != b), min(len(rows), len(expected)))
    pytest.fail(f"{context}got {len(rows)} rows, expected {len(expected)}; first difference at index {first}: "
                f"got {rows[first:first + 3]}, expected {expected[first:first + 3]}")


async def within_timeout(awaitable, timeout: float):
    async with asyncio.timeout(timeout):
        return await awaitable


# The two ways asyncio bounds an await. From Python 3.12 both cancel the
# task that awaits the future itself, so a batch set just before the
# deadline fired reaches a task that is being cancelled.
LIMITS = {"asyncio.wait_for": asyncio.wait_for, "asyncio.timeout": within_timeout}


async def collect_with_retries(stream, key: str, timeouts, deadline_s: float,
                               limit=asyncio.wait_for) -> tuple[list, int]:
    """Iterates with a time limit per __anext__, retrying after each timeout.
    Returns the rows' values and how many calls timed out."""
    rows: list = []
    timed_out = 0
    deadline = time.monotonic() + deadline_s
    for timeout in itertools.cycle(timeouts):
        assert time.monotonic() < deadline, f"the stream stalled after {len(rows)} rows"
        try:
            batch = await limit(stream.__anext__(), timeout)
        except TimeoutError:
            timed_out += 1
            continue
        except StopAsyncIteration:
            return rows, timed_out
        rows.extend(row[key] for row in batch)
    raise AssertionError("unreachable")


async def test_wait_for_retries_lose_and_repeat_no_rows_of_a_large_stream(credentials):
    rows_total = 200_000
    async with await Db2iEngine.connect(credentials) as engine:
        stream = await engine.stream(f"SELECT g FROM generate_series(1, {rows_total}) g", batch_size=1000)
        rows, _ = await collect_with_retries(stream, "g", TIMEOUTS, deadline_s=120)
    assert_rows(rows, list(range(1, rows_total + 1)))


@pytest.mark.parametrize("limit", list(LIMITS))
async def test_timed_out_retries_while_slow_fetches_run_lose_and_repeat_no_rows(tmp_path, limit):
    # Each one-row batch takes about 3 ms to fetch: the timeouts around that
    # end calls while they wait for the fetch and while the row is handed over.
    rows_total = 600
    sc = Scenario(tmp_path).rule("SELECT A FROM T", columns=[col("A")],
                                 rows=[[str(i)] for i in range(1, rows_total + 1)], fetch_delay_ms=3)
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        stream = await engine.stream("SELECT A FROM T", batch_size=1)
        rows, timed_out = await collect_with_retries(stream, "A", (0.001, 0.002, 0.003, 0.0035, 0.004, 0.005),
                                                     deadline_s=60, limit=LIMITS[limit])
    assert_rows(rows, [str(i) for i in range(1, rows_total + 1)])
    assert timed_out > 0  # the retries really happened
    assert len(sc.calls("SQLFetch")) == rows_total + 1  # and nothing was fetched twice


async def cancel_first_anext(stream, moment: str) -> list:
    """Cancels a first __anext__ at some moment. Returns the rows it had
    received when the cancel came too late (the future had completed)."""
    pending = stream.__anext__()
    if moment == "after one loop turn":
        await asyncio.sleep(0)
    elif moment == "after the batch was handed to the loop":
        # The loop is blocked: the batch is delivered to it meanwhile, and
        # the callback that would set the result has not run yet.
        time.sleep(0.2)
    if pending.cancel():
        return []
    return [row["g"] for row in pending.result()]


@pytest.mark.parametrize("moment", ["at once", "after one loop turn", "after the batch was handed to the loop"])
async def test_cancelled_anext_followed_by_async_for_yields_every_row(credentials, moment):
    rows_total = 50_000
    expected = list(range(1, rows_total + 1))
    async with await Db2iEngine.connect(credentials, EngineOptions(pool_size=2)) as engine:
        # The window is a race: a few trials, bounded in number and time.
        deadline = time.monotonic() + 4
        trial = 0
        while trial < 2 or (trial < 20 and time.monotonic() < deadline):
            stream = await engine.stream(f"SELECT g FROM generate_series(1, {rows_total}) g", batch_size=1000)
            rows = await cancel_first_anext(stream, moment)
            if moment == "at once":
                assert rows == [], "a future cancelled before the loop ran again took a batch"
            rows += [row["g"] async for batch in stream for row in batch]
            assert_rows(rows, expected, f"trial {trial}: ")
            trial += 1


# --- an awaiting coroutine interrupted once its outcome has arrived -----------
# The coroutine is stepped by hand, so the moment is exact: the __anext__
# future is complete, and the coroutine has not resumed to take its outcome.


class Interrupted(Exception):
    pass


async def awaiting(awaitable):
    return await awaitable


def interrupt(coro, how: str) -> None:
    if how == "closed":
        coro.close()
        return
    thrown = asyncio.CancelledError() if how == "cancelled" else Interrupted()
    with pytest.raises(type(thrown)):
        coro.throw(thrown)


async def until_done(future, deadline_s: float = 10) -> None:
    deadline = time.monotonic() + deadline_s
    while not future.done():
        assert time.monotonic() < deadline, "the __anext__ future never completed"
        await asyncio.sleep(0.001)


async def outcomes_of(stream) -> list:
    """What the rest of the stream gives: each batch's values, or the text of
    the error raised in its place."""
    out: list = []
    while True:
        try:
            out.append([row["A"] for row in await stream.__anext__()])
        except StopAsyncIteration:
            return out
        except vantorel.QueryError as e:
            out.append(str(e))


FETCH_ERROR = "error de consulta [HY000]: fallo de lectura"


@pytest.mark.parametrize("how", ["cancelled", "another exception", "closed"])
@pytest.mark.parametrize(("outcome", "expected"), [
    ("a batch", [["1", "2"], ["3", "4"], ["5", "6"]]),
    # The third SQLFetch fails and the stream goes on: the error must reach
    # the consumer in its place as well, or a batch is missing unannounced.
    ("a fetch error", [["1", "2"], FETCH_ERROR, ["3", "4"], ["5", "6"]]),
])
async def test_an_outcome_its_coroutine_did_not_take_goes_to_the_next_anext(tmp_path, how, outcome, expected):
    sc = Scenario(tmp_path).rule("SELECT A FROM T", columns=[col("A")], rows=[[str(i)] for i in range(1, 7)],
                                 fetch_errors=[{"at": 3, "error": diag("HY000", "fallo de lectura", -7)}]
                                 if outcome == "a fetch error" else [])
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        stream = await engine.stream("SELECT A FROM T", batch_size=2)
        before = [[row["A"] for row in await stream.__anext__()]] if outcome == "a fetch error" else []
        coro = awaiting(stream.__anext__())
        future = coro.send(None)  # the coroutine now waits for this future
        await until_done(future)
        interrupt(coro, how)
        assert before + await outcomes_of(stream) == expected


async def test_an_untaken_batch_goes_to_an_anext_that_already_waits(tmp_path):
    # One row per half-second fetch: the later __anext__ waits for the
    # second row when the first comes back to the stream, and must not wait
    # for that fetch to get the first.
    sc = Scenario(tmp_path).rule("SELECT A FROM T", columns=[col("A")], rows=[["1"], ["2"], ["3"]],
                                 fetch_delay_ms=500)
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        stream = await engine.stream("SELECT A FROM T", batch_size=1)
        coro = awaiting(stream.__anext__())
        future = coro.send(None)
        await until_done(future)
        later = stream.__anext__()
        await asyncio.sleep(0.05)
        assert not later.done()
        interrupt(coro, "cancelled")
        assert [row["A"] for row in await later] == ["1"]
        assert len(sc.calls("SQLFetch")) == 1  # the second fetch had not ended yet
        assert await outcomes_of(stream) == [["2"], ["3"]]


async def test_a_batch_one_task_took_is_not_given_again_when_another_task_is_cancelled(tmp_path):
    # A slow first fetch: both tasks wait for the future before it completes.
    sc = Scenario(tmp_path).rule("SELECT A FROM T", columns=[col("A")], rows=[["1"], ["2"]], fetch_delay_ms=200)
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        stream = await engine.stream("SELECT A FROM T", batch_size=1)
        future = stream.__anext__()
        # Runs first once the future completes: `other` is cancelled before it
        # resumes, after `taker` has been scheduled to take the batch.
        future.add_done_callback(lambda _: other.cancel())
        taker = asyncio.create_task(awaiting(future))
        other = asyncio.create_task(awaiting(future))
        assert [row["A"] for row in await taker] == ["1"]
        with pytest.raises(asyncio.CancelledError):
            await other
        assert await outcomes_of(stream) == [["2"]]
