"""Every row of an asynchronous stream reaches the consumer exactly once, in
order, however its __anext__ calls are abandoned: timed out by
asyncio.wait_for and retried, or cancelled and followed at once by more
iteration. A batch the task had already taken for an abandoned call must go
to the next call, not vanish with the cancelled future."""

from __future__ import annotations

import asyncio
import itertools
import time

import pytest

from scripted import Scenario, col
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


async def collect_with_retries(stream, key: str, timeouts, deadline_s: float) -> tuple[list, int]:
    """Iterates with wait_for, retrying after each timeout. Returns the rows'
    values and how many calls timed out."""
    rows: list = []
    timed_out = 0
    deadline = time.monotonic() + deadline_s
    for timeout in itertools.cycle(timeouts):
        assert time.monotonic() < deadline, f"the stream stalled after {len(rows)} rows"
        try:
            batch = await asyncio.wait_for(stream.__anext__(), timeout)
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


async def test_wait_for_retries_while_slow_fetches_run_lose_and_repeat_no_rows(tmp_path):
    # Each one-row batch takes about 3 ms to fetch: the timeouts around that
    # end calls while they wait for the fetch and while the row is handed over.
    rows_total = 600
    sc = Scenario(tmp_path).rule("SELECT A FROM T", columns=[col("A")],
                                 rows=[[str(i)] for i in range(1, rows_total + 1)], fetch_delay_ms=3)
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        stream = await engine.stream("SELECT A FROM T", batch_size=1)
        rows, timed_out = await collect_with_retries(stream, "A", (0.001, 0.002, 0.003, 0.0035, 0.004, 0.005),
                                                     deadline_s=60)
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
