"""The server side failing under running work, on the sandbox: the backend
of a connection killed (pg_terminate_backend) during a fetch, a stream, a
bulk insert, parallel workers and a transfer, and the whole server
restarted under an idle engine.

Each case must end with an exception of the class the error maps to, within
a bounded time (no hang), with no row reported written that is not in the
table, and with the engine serving fresh connections afterwards."""

from __future__ import annotations

import asyncio
import os
import subprocess
import time
from pathlib import Path

import pytest

import vantorel
from either_engine import Bulk
from vantorel import BlockingEngine, Credentials, Db2iEngine, EngineOptions

ROOT = Path(__file__).resolve().parents[2]
# Every case ends well within this; a hang fails instead of blocking the suite.
BOUND_S = 60


def credentials_for(sandbox, database: str) -> Credentials:
    return Credentials.from_connection_string(
        f"DRIVER=IBM i Access ODBC Driver;SYSTEM={sandbox.host};UID={sandbox.user};"
        f"PWD={sandbox.password};DATABASE={database};")


@pytest.fixture(params=["async", "blocking"])
async def engines(request, sandbox):
    made: list[Bulk] = []

    async def make(database: str | None = None, **options) -> Bulk:
        creds = credentials_for(sandbox, database or sandbox.database)
        opts = EngineOptions(**options)
        if request.param == "async":
            bulk = Bulk(await Db2iEngine.connect(creds, opts), False)
        else:
            bulk = Bulk(BlockingEngine.connect(creds, opts), True)
        made.append(bulk)
        return bulk

    yield make
    for bulk in made:
        bulk.close()


def kill_sessions_running(sandbox, marker: str, database: str | None = None) -> int:
    """Terminates the backends whose current statement contains `marker`."""
    return int(sandbox.psql(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
        f"AND query LIKE '%{marker}%' AND query NOT LIKE '%pg_terminate_backend%'", database=database))


async def kill_when_running(sandbox, marker: str, database: str | None = None, after_s: float = 0.3) -> None:
    """Waits until a statement with `marker` runs (and `after_s` more), then kills it."""
    deadline = time.monotonic() + 20
    while True:
        running = int(await asyncio.to_thread(sandbox.psql, (
            "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND state = 'active' "
            f"AND query LIKE '%{marker}%' AND query NOT LIKE '%pg_stat_activity%'"), database))
        if running:
            break
        assert time.monotonic() < deadline, f"no statement with {marker} ever ran"
        await asyncio.sleep(0.02)
    await asyncio.sleep(after_s)
    assert await asyncio.to_thread(kill_sessions_running, sandbox, marker, database) >= 1


async def still_serves(engine: Bulk) -> None:
    """The pool hands out working connections after the fault."""
    for _ in range(3):
        assert await asyncio.wait_for(engine("fetch_value", "SELECT 41 + 1"), BOUND_S) == 42


async def test_a_backend_killed_during_fetch_all(engines, sandbox):
    engine = await engines()
    sql = "SELECT g, pg_sleep(0.002) /* fault-fetch */ FROM generate_series(1, 5000) g"
    call = asyncio.ensure_future(engine("fetch_all", sql))
    await kill_when_running(sandbox, "fault-fetch")
    with pytest.raises(vantorel.QueryError) as caught:
        await asyncio.wait_for(call, BOUND_S)
    assert "57P01" in str(caught.value) or "08S01" in str(caught.value)
    await still_serves(engine)


async def test_a_backend_killed_during_a_stream(engines, sandbox):
    engine = await engines(stream_batch_size=50, prefetch_batches=1)
    sql = "SELECT g, pg_sleep(0.002) /* fault-stream */ FROM generate_series(1, 5000) g"
    got = 0
    with pytest.raises(vantorel.QueryError):
        if engine.blocking:
            def consume() -> None:
                nonlocal got
                for batch in engine.engine.stream(sql):
                    got += len(batch)
                    if got == 50:
                        kill_sessions_running(sandbox, "fault-stream")
            await asyncio.wait_for(asyncio.to_thread(consume), BOUND_S)
        else:
            stream = await engine.engine.stream(sql)
            async for batch in stream:
                got += len(batch)
                if got == 50:
                    await asyncio.to_thread(kill_sessions_running, sandbox, "fault-stream")
    assert 50 <= got < 5000
    await still_serves(engine)


@pytest.fixture
def slow_table(sandbox, request):
    name = f"fault_{request.node.name.split('[')[0][-20:]}_{os.getpid()}".lower()
    sandbox.psql(f"DROP TABLE IF EXISTS {name}")
    # Every row takes 1 ms to insert; the default tags the statement.
    sandbox.psql(f"CREATE TABLE {name} (id integer PRIMARY KEY, v text, "
                 f"pause integer DEFAULT length(pg_sleep(0.001)::text))")
    yield name
    sandbox.psql(f"DROP TABLE IF EXISTS {name}")


def stored_ids(sandbox, table: str) -> list[int]:
    return [int(n) for n in sandbox.psql(f"SELECT id FROM {table} ORDER BY id").split()]


async def test_a_backend_killed_during_executebatch(engines, sandbox, slow_table):
    engine = await engines(batch_size=200)
    rows = [(i, f"fila {i}") for i in range(3000)]
    call = asyncio.ensure_future(engine("executebatch", f"INSERT INTO {slow_table} (id, v) VALUES (?, ?)", rows))
    await kill_when_running(sandbox, slow_table)
    with pytest.raises(vantorel.QueryError):
        await asyncio.wait_for(call, BOUND_S)
    ids = stored_ids(sandbox, slow_table)
    # The statements before the one killed, whole, and nothing after it.
    assert ids == list(range(len(ids))) and len(ids) % 200 == 0 and len(ids) < 3000
    await still_serves(engine)


async def test_a_backend_killed_under_parallel_workers_reports_only_written_rows(engines, sandbox, slow_table):
    engine = await engines(batch_size=100, pool_size=3)
    rows = [(i, f"fila {i}") for i in range(3000)]
    call = asyncio.ensure_future(engine("batch_execute", f"INSERT INTO {slow_table} (id, v) VALUES (?, ?)", rows,
                                        max_workers=3))
    await kill_when_running(sandbox, slow_table)
    report = await asyncio.wait_for(call, BOUND_S)
    ids = stored_ids(sandbox, slow_table)
    assert report.failures, "the killed worker's statement must be reported"
    # What the report counts is exactly what is in the table.
    assert report.rows_affected == len(ids)
    failed_starts = {f.index for f in report.failures}
    assert all(start % 100 == 0 for start in failed_starts)
    assert not any(start in ids for start in failed_starts)
    assert len(ids) + 100 * len(failed_starts) == 3000
    await still_serves(engine)


SOURCE_DDL = "(id integer PRIMARY KEY, v text)"


@pytest.mark.parametrize("side", ["source", "destination"])
async def test_a_backend_killed_during_a_transfer(engines, sandbox, side, request):
    table = f"fault_transfer_{os.getpid()}"
    sandbox.psql(f"DROP TABLE IF EXISTS {table}; CREATE TABLE {table} {SOURCE_DDL}; "
                 f"INSERT INTO {table} SELECT g, 'fila ' || g FROM generate_series(1, 4000) g")
    sandbox.psql(f"DROP TABLE IF EXISTS {table}; CREATE TABLE {table} (id integer, v text, "
                 "pause integer DEFAULT length(pg_sleep(0.001)::text))", database=sandbox.dest_database)
    try:
        source = await engines()
        dest = await engines(sandbox.dest_database, merge_chunk_size=1000)
        sync = dest.engine.table_sync(source.engine)
        # The source reads slowly too, so either side can be caught working.
        select = f"SELECT id, v /* fault-transfer-read */ FROM {table} WHERE pg_sleep(0.0005) IS NOT NULL ORDER BY id"
        if dest.blocking:
            call = asyncio.ensure_future(asyncio.to_thread(
                sync.transfer_sync, "public", table, "public", table, select_sql=select, primary_key=[]))
        else:
            call = asyncio.ensure_future(sync.transfer("public", table, "public", table, select_sql=select,
                                                       primary_key=[]))
        if side == "source":
            await kill_when_running(sandbox, "fault-transfer-read")
        else:
            await kill_when_running(sandbox, f'INTO "public"."{table}"', sandbox.dest_database)
        with pytest.raises(vantorel.QueryError):
            await asyncio.wait_for(call, BOUND_S)
        ids = [int(n) for n in sandbox.psql(f"SELECT id FROM {table} ORDER BY id",
                                            database=sandbox.dest_database).split()]
        assert ids == list(range(1, len(ids) + 1)) and len(ids) < 4000
        await still_serves(source)
        await still_serves(dest)
    finally:
        sandbox.psql(f"DROP TABLE IF EXISTS {table}")
        sandbox.psql(f"DROP TABLE IF EXISTS {table}", database=sandbox.dest_database)


async def test_the_server_restarted_under_an_idle_engine(engines, sandbox):
    engine = await engines(pool_size=2)
    # Two idle connections in the pool.
    await asyncio.gather(engine("fetch_value", "SELECT pg_sleep(0.2)"), engine("fetch_value", "SELECT pg_sleep(0.2)"))
    subprocess.run([str(ROOT / "scripts" / "sandbox"), "restart"], check=True, timeout=60)
    # The first uses may meet a connection the restart ended: that fails
    # with the mapped class; later ones work on fresh connections.
    failures = 0
    for _ in range(4):
        try:
            assert await asyncio.wait_for(engine("fetch_value", "SELECT 7"), BOUND_S) == 7
        except vantorel.QueryError as error:
            assert any(state in str(error) for state in ("57P01", "08S01", "08003")), str(error)
            failures += 1
    assert failures <= 2
    await still_serves(engine)
