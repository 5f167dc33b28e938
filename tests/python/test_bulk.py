"""Bulk execution on the sandbox database (executebatch, batch_execute,
parallel_execute on both engines), and the classes and module function that
come with it.

Every statement commits on its own, so the rows one statement inserted share
one xmin: grouping a table by xmin shows how the rows were cut into
statements. A column whose default sleeps makes statements slow enough to
watch the workers' sessions."""

from __future__ import annotations

import asyncio
import collections
import datetime
import decimal
import gc
import inspect
import time

import pytest

import vantorel
from either_engine import Bulk
from vantorel import BlockingEngine, Db2iEngine, EngineOptions

SHAPE_NO_VALUES = "error de parametro: executebatch espera un INSERT ... VALUES (?,...)"
SHAPE_ONE_GROUP = "error de parametro: executebatch espera exactamente un grupo (?, ...) despues de VALUES"
NOT_A_TASK = "error de parametro: parallel_execute: cada tarea debe ser una tupla (sql, rows)"
GUARD = ("BlockingEngine: hay un event loop de asyncio corriendo en este hilo. Usa la API async (Db2iEngine) o "
         "llama desde un hilo sin event loop.")
CLOSED = "no se pudo conectar: Pool has been closed"
DUPLICATE = "error de consulta [23505]: "


@pytest.fixture(params=["async", "blocking"])
async def engines(request, credentials):
    """Makes engines of the parametrized kind with the given options."""
    made: list[Bulk] = []

    async def make(**options) -> Bulk:
        opts = EngineOptions(**options)
        if request.param == "async":
            bulk = Bulk(await Db2iEngine.connect(credentials, opts), False)
        else:
            bulk = Bulk(BlockingEngine.connect(credentials, opts), True)
        made.append(bulk)
        return bulk

    yield make
    for bulk in made:
        bulk.close()


def statement_sizes(sandbox, table: str) -> list[int]:
    """Rows per committed statement, in the order of their first id."""
    out = sandbox.psql(f"SELECT count(*) FROM {table} GROUP BY xmin::text ORDER BY min(id)")
    return [int(n) for n in out.split()]


def ids(sandbox, table: str) -> set[int]:
    return {int(n) for n in sandbox.psql(f"SELECT id FROM {table}").split()}


def server_now(sandbox) -> str:
    return sandbox.psql("SELECT clock_timestamp()")


def sessions_since(sandbox, started: str, state: str | None = None) -> int:
    """Client sessions of the sandbox role opened since `started` (so only this
    test's), not counting psql's own."""
    where = f" AND state = '{state}'" if state else ""
    return int(sandbox.psql(
        "SELECT count(*) FROM pg_stat_activity WHERE usename = current_user AND backend_type = 'client backend' "
        "AND pid <> pg_backend_pid() AND application_name <> 'psql' "
        f"AND backend_start >= '{started}'::timestamptz{where}"))


def active_on(sandbox, table: str) -> int:
    return int(sandbox.psql(
        "SELECT count(*) FROM pg_stat_activity WHERE usename = current_user AND state = 'active' "
        f"AND pid <> pg_backend_pid() AND query LIKE '%{table}%'"))


async def wait_for_count(probe, wanted, what: str, deadline_s: float = 15.0) -> None:
    deadline = time.monotonic() + deadline_s
    while not wanted(await asyncio.to_thread(probe)):
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.02)


def slow_table(sandbox, table: str, seconds_per_row: float) -> None:
    """id, the session that inserted the row, and a pause for every row."""
    sandbox.psql(f"CREATE TABLE {table} (id integer PRIMARY KEY, v text, pid integer DEFAULT pg_backend_pid(), "
                 f"pause integer DEFAULT length(pg_sleep({seconds_per_row})::text))")


# --- the rows arrive whole, in the statements the batch size allows ------------------------------------------------


def typed_rows(n: int) -> list[tuple]:
    rows = []
    for i in range(n):
        if i % 7 == 3:
            rows.append((i, None, None, None, None))
            continue
        rows.append((
            i,
            decimal.Decimal(f"{'-' if i % 2 else ''}{i}.{i % 100:02d}"),
            datetime.date(2024, 1, 1) + datetime.timedelta(days=i),
            # 0 gives no fraction, small values a fraction with leading zeros.
            datetime.datetime(2024, 1, 31, 13, 45, 6, (i * 7919) % 1_000_000),
            f"fila {i} ñ 😀𝄞",
        ))
    return rows


@pytest.mark.parametrize(
    "method, kwargs, feed, report",
    [
        ("executebatch", {}, list, "BulkReport(rows_affected=2500, batches=3)"),
        ("executebatch", {"max_workers": 3}, iter, "BulkReport(rows_affected=2500, batches=3)"),
        ("batch_execute", {}, iter, "ParallelReport(rows_affected=2500, failures=0 tareas)"),
    ],
    ids=["executebatch", "executebatch with workers", "batch_execute"],
)
async def test_2500_rows_go_in_statements_of_1000_1000_and_500_with_every_value(
        engines, sandbox, scratch_table, method, kwargs, feed, report):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer PRIMARY KEY, amount numeric(12,2), day date, "
                 "stamp timestamp, name text)")
    engine = await engines()
    rows = typed_rows(2500)
    # The compact group keeps 1000 rows of 5 values below the default budget.
    result = await engine(method, f"INSERT INTO {scratch_table} (id, amount, day, stamp, name) VALUES (?,?,?,?,?)",
                          feed(rows), **kwargs)
    assert repr(result) == report
    assert result.rows_affected == 2500
    assert statement_sizes(sandbox, scratch_table) == [1000, 1000, 500]
    stored = await engine("fetch_all", f"SELECT id, amount, day, stamp, name FROM {scratch_table} ORDER BY id")
    assert stored == [dict(zip(["id", "amount", "day", "stamp", "name"], row)) for row in rows]


async def test_a_lower_case_statement_inserts_its_rows(engines, sandbox, scratch_table):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer, v text)")
    engine = await engines()
    result = await engine("executebatch", f"insert into {scratch_table} (id, v) values (?, ?)",
                          [(1, "a"), (2, "b"), (3, "c")])
    assert repr(result) == "BulkReport(rows_affected=3, batches=1)"
    assert sandbox.psql(f"SELECT string_agg(id || v, ',' ORDER BY id) FROM {scratch_table}") == "1a,2b,3c"


@pytest.mark.parametrize(
    "options, rows, sizes",
    [
        ({"batch_size": 0}, 4, [1, 1, 1, 1]),
        ({"batch_size": 3}, 7, [3, 3, 1]),
        # No budget: the batch size alone, far beyond what 16,000 units allow
        # (one small column keeps the parameters below the sandbox's limit).
        ({"batch_size": 5000, "max_statement_units": 0}, 6000, [5000, 1000]),
        ({"batch_size": 5000}, 6000, "below 5000"),
        ({"max_statement_units": 1}, 3, [1, 1, 1]),
    ],
    ids=["batch_size 0", "batch_size 3", "no budget", "default budget", "budget below one row"],
)
async def test_rows_per_statement_follow_batch_size_and_budget(engines, sandbox, scratch_table, options, rows, sizes):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer)")
    engine = await engines(**options)
    result = await engine("executebatch", f"INSERT INTO {scratch_table} (id) VALUES (?)", [(i,) for i in range(rows)])
    got = statement_sizes(sandbox, scratch_table)
    assert sum(got) == rows == result.rows_affected
    assert result.batches == len(got)
    if sizes == "below 5000":
        # 16,000 units hold about 4,000 groups "(?)," after the head.
        assert 3000 < got[0] < 4000 and got[:-1] == [got[0]] * (len(got) - 1)
    else:
        assert got == sizes


# --- no rows, malformed statements ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, kwargs, report",
    [
        ("executebatch", {}, "BulkReport(rows_affected=0, batches=0)"),
        ("executebatch", {"max_workers": 2}, "BulkReport(rows_affected=0, batches=0)"),
        ("batch_execute", {}, "ParallelReport(rows_affected=0, failures=0 tareas)"),
    ],
    ids=["executebatch", "executebatch with workers", "batch_execute"],
)
async def test_no_rows_give_an_empty_report_after_the_statement_is_checked(
        engines, sandbox, scratch_table, method, kwargs, report):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer)")
    engine = await engines()
    assert repr(await engine(method, f"INSERT INTO {scratch_table} (id) VALUES (?)", [], **kwargs)) == report
    assert repr(await engine(method, f"INSERT INTO {scratch_table} (id) VALUES (?)", iter(()), **kwargs)) == report
    with pytest.raises(vantorel.ParameterError) as info:
        await engine(method, f"INSERT INTO {scratch_table} (id) SELECT 1", [], **kwargs)
    assert str(info.value) == SHAPE_NO_VALUES
    assert sandbox.psql(f"SELECT count(*) FROM {scratch_table}") == "0"


MALFORMED = [
    ("INSERT INTO {t} (id) SELECT 1", SHAPE_NO_VALUES),
    ("insert into {t} (id) select 1 from generate_series(1, 2)", SHAPE_NO_VALUES),
    ("UPDATE {t} SET id = ?", SHAPE_NO_VALUES),
    ("", SHAPE_NO_VALUES),
    ("INSERT INTO {t} (id) VALUES (?);", SHAPE_ONE_GROUP),
    ("INSERT INTO {t} (id) VALUES (?) ; ", SHAPE_ONE_GROUP),
    ("INSERT INTO {t} (id) VALUES ?", SHAPE_ONE_GROUP),
    ("INSERT INTO {t} (id) VALUES   ", SHAPE_ONE_GROUP),
    ("INSERT INTO {t} (id) VALUES (?) RETURNING id", SHAPE_ONE_GROUP),
]


@pytest.mark.parametrize("sql, message", MALFORMED,
                         ids=["INSERT SELECT", "lower-case SELECT", "UPDATE", "empty", "semicolon",
                              "semicolon and spaces", "no parentheses", "nothing after VALUES", "RETURNING"])
@pytest.mark.parametrize("method, kwargs", [("executebatch", {}), ("executebatch", {"max_workers": 2}),
                                            ("batch_execute", {})],
                         ids=["executebatch", "executebatch with workers", "batch_execute"])
async def test_a_statement_not_of_one_row_insert_shape_is_refused(engines, sandbox, scratch_table, sql, message,
                                                                  method, kwargs):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer)")
    engine = await engines()
    with pytest.raises(vantorel.ParameterError) as info:
        await engine(method, sql.format(t=scratch_table), [(1,), (2,)], **kwargs)
    assert type(info.value) is vantorel.ParameterError
    assert str(info.value) == message
    # Run as written, several of these would have inserted rows.
    assert sandbox.psql(f"SELECT count(*) FROM {scratch_table}") == "0"


# --- a failing statement: collected, raised, and what stays committed ----------------------------------------------

PIECES = [range(0, 1000), range(1000, 2000), range(2000, 2500)]


def whole_pieces(present: set[int]) -> bool:
    return all(set(piece) <= present or not (set(piece) & present) for piece in PIECES)


@pytest.mark.parametrize(
    "taken, kwargs, failures, kept",
    [
        ({2250}, {}, [2000], range(0, 2000)),
        ({250, 2250}, {}, [0, 2000], range(1000, 2000)),
        ({250}, {"max_workers": 1}, [0], range(1000, 2500)),
    ],
    ids=["last piece", "first and last piece", "first piece, one worker"],
)
async def test_a_duplicate_key_without_fail_fast_is_reported_with_the_first_row_of_its_piece(
        engines, sandbox, scratch_table, taken, kwargs, failures, kept):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer PRIMARY KEY, v text)")
    sandbox.psql(f"INSERT INTO {scratch_table} VALUES " + ",".join(f"({i}, 'before')" for i in taken))
    engine = await engines()
    report = await engine("batch_execute", f"INSERT INTO {scratch_table} (id, v) VALUES (?,?)",
                          [(i, f"v{i}") for i in range(2500)], **kwargs)
    assert repr(report) == f"ParallelReport(rows_affected={len(kept)}, failures={len(failures)} tareas)"
    assert report.rows_affected == len(kept)
    assert sorted(f.index for f in report.failures) == failures
    for failure in report.failures:
        assert isinstance(failure, vantorel.TaskFailure)
        assert failure.error.startswith(DUPLICATE) and "duplicate key" in failure.error
    # The failed pieces' rows are not retried; every other row is there.
    assert ids(sandbox, scratch_table) == set(kept) | taken


@pytest.mark.parametrize(
    "method, kwargs, taken, kept",
    [
        ("batch_execute", {"fail_fast": True, "max_workers": 1}, 2250, range(0, 2000)),
        # The later pieces are dropped.
        ("batch_execute", {"fail_fast": True, "max_workers": 1}, 250, range(0)),
        ("batch_execute", {"fail_fast": True}, 2250, None),
        ("executebatch", {}, 2250, range(0, 2000)),
        ("executebatch", {}, 1250, range(0, 1000)),
        ("executebatch", {"max_workers": 3}, 2250, None),
    ],
    ids=["fail_fast, one worker, last piece", "fail_fast, one worker, first piece", "fail_fast, workers",
         "executebatch, last piece", "executebatch, middle piece", "executebatch with 3 workers"],
)
async def test_a_duplicate_key_is_raised_and_earlier_statements_stay_committed(
        engines, sandbox, scratch_table, method, kwargs, taken, kept):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer PRIMARY KEY, v text)")
    sandbox.psql(f"INSERT INTO {scratch_table} VALUES ({taken}, 'before')")
    engine = await engines()
    with pytest.raises(vantorel.IntegrityError) as info:
        await engine(method, f"INSERT INTO {scratch_table} (id, v) VALUES (?,?)",
                     [(i, f"v{i}") for i in range(2500)], **kwargs)
    assert str(info.value).startswith(DUPLICATE) and "duplicate key" in str(info.value)
    present = ids(sandbox, scratch_table) - {taken}
    if kept is None:
        # Workers ran at once: which pieces ended before the failure varies,
        # but each is all there or not at all, and the failed one is not.
        assert whole_pieces(present) and not present & set(PIECES[taken // 1000])
    else:
        assert present == set(kept)


# --- every row is converted before anything runs -------------------------------------------------------------------------

# batch_size 100 on a one-column insert: statements of 100 rows.
OVERLAP_OPTIONS = {"batch_size": 100}
UNSUPPORTED = "tipo de parametro no soportado: bytearray"


async def test_executebatch_converts_every_row_before_anything_runs(engines, sandbox, scratch_table):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer)")
    started = server_now(sandbox)
    engine = await engines(**OVERLAP_OPTIONS)
    rows = [(i,) for i in range(1500)]
    rows[1234] = (bytearray(b"x"),)
    with pytest.raises(TypeError) as info:
        await engine("executebatch", f"INSERT INTO {scratch_table} (id) VALUES (?)", rows)
    assert str(info.value) == UNSUPPORTED
    assert sessions_since(sandbox, started) == 0
    assert sandbox.psql(f"SELECT count(*) FROM {scratch_table}") == "0"


async def test_a_row_that_fails_to_convert_is_raised_rather_than_an_earlier_failed_statement(
        engines, sandbox, scratch_table):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer PRIMARY KEY)")
    sandbox.psql(f"INSERT INTO {scratch_table} VALUES (10)")
    engine = await engines(**OVERLAP_OPTIONS)
    rows = [(i,) for i in range(1500)]
    rows[1234] = (bytearray(b"x"),)
    # The rows are converted first: the failing row is raised, and the
    # duplicate never reaches the database.
    with pytest.raises(TypeError) as info:
        await engine("executebatch", f"INSERT INTO {scratch_table} (id) VALUES (?)", rows)
    assert str(info.value) == UNSUPPORTED
    assert ids(sandbox, scratch_table) == {10}


@pytest.mark.parametrize(
    "bad_row, error, text",
    [
        (None, vantorel.InterfaceError, GUARD),
        (1234, TypeError, UNSUPPORTED),
        (0, TypeError, UNSUPPORTED),
    ],
    ids=["every row converts", "a later row fails", "the first row fails"],
)
async def test_blocking_executebatch_on_a_loop_thread_raises_a_failing_row_before_the_guard(
        credentials, sandbox, scratch_table, bad_row, error, text):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer)")
    engine = BlockingEngine.connect(credentials, EngineOptions(**OVERLAP_OPTIONS))
    started = server_now(sandbox)
    rows = [(i,) for i in range(1500)]
    if bad_row is not None:
        rows[bad_row] = (bytearray(b"x"),)
    with pytest.raises(error) as info:
        engine.executebatch(f"INSERT INTO {scratch_table} (id) VALUES (?)", rows)
    assert str(info.value) == text
    assert sessions_since(sandbox, started) == 0
    engine.close()


# --- workers and connections -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, max_workers, pool_size, workers",
    [
        (10, 8, 4, 4),
        (2, 8, 4, 2),
        (10, None, 8, 4),  # EngineOptions.max_workers, 4 by default
        (10, 3, 8, 3),
        (10, 0, 4, 1),
        (10, 8, 0, 1),  # pool_size 0 acts as 1
    ],
    ids=["pool bound", "row bound", "default workers", "requested", "zero workers", "zero pool"],
)
async def test_batch_execute_starts_the_smallest_of_pool_workers_and_rows(
        engines, sandbox, scratch_table, rows, max_workers, pool_size, workers):
    slow_table(sandbox, scratch_table, 0.1)
    started = server_now(sandbox)
    engine = await engines(pool_size=pool_size, batch_size=1)
    report = await engine("batch_execute", f"INSERT INTO {scratch_table} (id) VALUES (?)",
                          [(i,) for i in range(rows)], max_workers=max_workers)
    assert repr(report) == f"ParallelReport(rows_affected={rows}, failures=0 tareas)"
    # Each worker opened its own connection, now idle in the pool.
    assert sessions_since(sandbox, started) == workers
    assert int(sandbox.psql(f"SELECT count(DISTINCT pid) FROM {scratch_table}")) == workers
    assert statement_sizes(sandbox, scratch_table) == [1] * rows


# --- parallel_execute ----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "bad_task, error_class, error_text",
    [
        ("INSERT INTO {t} (id, v) SELECT 9, 'x'", vantorel.ParameterError, SHAPE_NO_VALUES),
        ("INSERT INTO {t} (id, v) VALUES (?, ?)", vantorel.IntegrityError, DUPLICATE),
    ],
    ids=["malformed statement", "duplicate key"],
)
@pytest.mark.parametrize("fail_fast", [False, True], ids=["collected", "fail_fast"])
async def test_parallel_execute_runs_every_task_and_reports_the_failed_ones_position(
        engines, sandbox, scratch_table, bad_task, error_class, error_text, fail_fast):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer PRIMARY KEY, v text, "
                 "pause integer DEFAULT length(pg_sleep(0.05)::text))")
    sandbox.psql(f"INSERT INTO {scratch_table} (id, v) VALUES (99, 'before')")
    good = f"INSERT INTO {scratch_table} (id, v) VALUES (?, ?)"
    tasks = [
        (good, [(1, "a"), (2, "b"), (3, "c")]),
        (bad_task.format(t=scratch_table), [(99, "again")]),
        (good, [(10 + i, "slow") for i in range(6)]),  # about 0.3 s: still running when task 1 fails
    ]
    engine = await engines()
    if fail_fast:
        with pytest.raises(error_class) as info:
            await engine("parallel_execute", tasks, fail_fast=True)
        assert str(info.value).startswith(error_text)
    else:
        report = await engine("parallel_execute", tasks)
        assert repr(report) == "ParallelReport(rows_affected=9, failures=1 tareas)"
        [failure] = report.failures
        assert failure.index == 1
        assert failure.error.startswith(error_text)
        if error_class is vantorel.ParameterError:
            assert failure.error == SHAPE_NO_VALUES
    # fail_fast cancels nothing: the other tasks ran to their end.
    assert ids(sandbox, scratch_table) == {1, 2, 3, 99} | set(range(10, 16))


@pytest.mark.parametrize(
    "bad",
    [
        lambda sql: [sql, [(2, "b")]],
        lambda sql: (sql, [(2, "b")], None),
        lambda sql: (sql,),
        lambda sql: "ab",
        lambda sql: None,
    ],
    ids=["list", "3-tuple", "1-tuple", "2-character str", "None"],
)
async def test_parallel_execute_refuses_an_item_that_is_not_a_2_tuple_before_anything_runs(
        engines, sandbox, scratch_table, bad):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer, v text)")
    sql = f"INSERT INTO {scratch_table} (id, v) VALUES (?, ?)"
    started = server_now(sandbox)
    engine = await engines()
    with pytest.raises(vantorel.ParameterError) as info:
        await engine("parallel_execute", [(sql, [(1, "a")]), bad(sql)])
    assert type(info.value) is vantorel.ParameterError
    assert str(info.value) == NOT_A_TASK
    assert sandbox.psql(f"SELECT count(*) FROM {scratch_table}") == "0"
    assert sessions_since(sandbox, started) == 0


async def test_parallel_execute_takes_tuple_subclasses_from_any_iterable(engines, sandbox, scratch_table):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer, v text)")
    Task = collections.namedtuple("Task", "sql rows")
    sql = f"INSERT INTO {scratch_table} (id, v) VALUES (?, ?)"
    engine = await engines()
    report = await engine("parallel_execute", (Task(sql, [(i, "x"), (i + 100, "y")]) for i in range(3)))
    assert repr(report) == "ParallelReport(rows_affected=6, failures=0 tareas)"
    assert report.failures == []
    assert ids(sandbox, scratch_table) == {0, 1, 2, 100, 101, 102}


# --- cancellation, closed engines, the blocking guard ---------------------------------------------------------------


async def test_cancelling_a_parallel_insert_leaves_no_connection_leased(sandbox, scratch_table, credentials):
    slow_table(sandbox, scratch_table, 0.05)
    pool_size = 3
    started = server_now(sandbox)
    engine = await Db2iEngine.connect(credentials, EngineOptions(pool_size=pool_size, batch_size=1))
    sql = f"INSERT INTO {scratch_table} (id) VALUES (?)"
    pending = engine.batch_execute(sql, [(i,) for i in range(60)])
    await wait_for_count(lambda: active_on(sandbox, scratch_table), lambda n: n > 0, "the insert never started")
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await wait_for_count(lambda: active_on(sandbox, scratch_table), lambda n: n == 0,
                         "statements of the cancelled insert kept running")
    assert sessions_since(sandbox, started) <= pool_size
    await wait_for_count(lambda: sessions_since(sandbox, started, "active"), lambda n: n == 0,
                         "a session of the engine stayed busy")
    # pool_size calls at once each hold a connection for a while: one lease
    # kept by the cancelled insert would make one of them wait 30 s.
    pids = await asyncio.wait_for(asyncio.gather(*(
        engine.fetch_value("SELECT pg_backend_pid() + length(pg_sleep(0.3)::text)") for _ in range(pool_size))), 10)
    assert len(set(pids)) == pool_size
    assert sessions_since(sandbox, started) == pool_size
    before = int(sandbox.psql(f"SELECT count(*) FROM {scratch_table}"))
    report = await asyncio.wait_for(engine.batch_execute(sql, [(1000 + i,) for i in range(4)]), 10)
    assert repr(report) == "ParallelReport(rows_affected=4, failures=0 tareas)"
    assert int(sandbox.psql(f"SELECT count(*) FROM {scratch_table}")) == before + 4
    engine.close()


# What each form checks before it takes a connection: the serial executebatch
# takes its lease first; the forms with workers check the statement first and
# take no lease for no rows.
CLOSED_ENGINE = [
    ("executebatch", ("INSERT INTO t SELECT 1", [(1,)]), {}, vantorel.ConnectError, CLOSED),
    ("executebatch", ("INSERT INTO t SELECT 1", [(1,)]), {"max_workers": 0}, vantorel.ConnectError, CLOSED),
    ("executebatch", ("INSERT INTO t SELECT 1", [(1,)]), {"max_workers": 1}, vantorel.ConnectError, CLOSED),
    ("executebatch", ("INSERT INTO t VALUES (?)", []), {}, vantorel.ConnectError, CLOSED),
    ("executebatch", ("INSERT INTO t VALUES (?)", [(i,) for i in range(2500)]), {}, vantorel.ConnectError, CLOSED),
    ("executebatch", ("INSERT INTO t SELECT ?", [(i,) for i in range(2500)]), {}, vantorel.ConnectError, CLOSED),
    ("executebatch", ("INSERT INTO t SELECT 1", [(1,)]), {"max_workers": 2}, vantorel.ParameterError,
     SHAPE_NO_VALUES),
    ("executebatch", ("INSERT INTO t VALUES (?)", []), {"max_workers": 2}, None,
     "BulkReport(rows_affected=0, batches=0)"),
    ("batch_execute", ("INSERT INTO t VALUES (?);", [(1,)]), {}, vantorel.ParameterError, SHAPE_ONE_GROUP),
    ("batch_execute", ("INSERT INTO t VALUES (?)", []), {}, None,
     "ParallelReport(rows_affected=0, failures=0 tareas)"),
    ("batch_execute", ("INSERT INTO t VALUES (?)", [(1,)]), {}, vantorel.ConnectError, CLOSED),
    ("batch_execute", ("INSERT INTO t VALUES (?)", [(1,)]), {"fail_fast": True}, vantorel.ConnectError, CLOSED),
    ("parallel_execute", ([],), {}, None, "ParallelReport(rows_affected=0, failures=0 tareas)"),
    ("parallel_execute", ([("INSERT INTO t VALUES (?)", [(1,)])],), {"fail_fast": True}, vantorel.ConnectError,
     CLOSED),
]


@pytest.mark.parametrize(
    "method, args, kwargs, error_class, text", CLOSED_ENGINE,
    ids=["executebatch malformed", "executebatch 0 workers malformed", "executebatch 1 worker malformed",
         "executebatch no rows", "executebatch many rows", "executebatch many rows malformed",
         "executebatch 2 workers malformed", "executebatch 2 workers no rows",
         "batch_execute malformed", "batch_execute no rows", "batch_execute", "batch_execute fail_fast",
         "parallel_execute no tasks", "parallel_execute fail_fast"],
)
async def test_a_closed_engine_shows_what_each_form_checks_before_taking_a_connection(
        engines, method, args, kwargs, error_class, text):
    engine = await engines()
    engine.close()
    if error_class is None:
        assert repr(await engine(method, *args, **kwargs)) == text
        return
    with pytest.raises(error_class) as info:
        await engine(method, *args, **kwargs)
    assert type(info.value) is error_class
    assert str(info.value) == text


async def test_parallel_execute_reports_a_task_that_got_no_connection(engines):
    engine = await engines()
    engine.close()
    report = await engine("parallel_execute", [("INSERT INTO t VALUES (?)", [(1,)]), ("INSERT INTO t SELECT 1", [])])
    assert repr(report) == "ParallelReport(rows_affected=0, failures=2 tareas)"
    assert sorted((f.index, f.error) for f in report.failures) == [(0, CLOSED), (1, CLOSED)]


@pytest.mark.parametrize(
    "method, args",
    [
        ("executebatch", ("INSERT INTO t (a) VALUES (?)", [(1,)])),
        ("batch_execute", ("INSERT INTO t (a) VALUES (?)", [(1,)])),
        ("parallel_execute", ([("INSERT INTO t (a) VALUES (?)", [(1,)])],)),
    ],
    ids=["executebatch", "batch_execute", "parallel_execute"],
)
async def test_blocking_bulk_methods_refuse_to_run_on_a_loop_thread(credentials, method, args):
    engine = BlockingEngine.connect(credentials)
    with pytest.raises(vantorel.InterfaceError) as info:
        getattr(engine, method)(*args)
    assert str(info.value) == GUARD
    engine.close()


# --- arguments -----------------------------------------------------------------------------------------------------


class Boom(Exception):
    pass


def exploding_rows():
    yield (1,)
    raise Boom("fila rota")


SQL1 = "INSERT INTO t (a) VALUES (?)"
# (method, arguments made afresh for each run, keyword arguments, exception, its text when it has one of ours)
BAD_ARGUMENTS = [
    ("executebatch", lambda: (b"INSERT INTO t (a) VALUES (?)", [(1,)]), {}, TypeError, None),
    ("executebatch", lambda: (SQL1, 5), {}, TypeError, None),
    ("executebatch", lambda: (SQL1, [(1,), 5]), {}, TypeError, None),
    ("executebatch", lambda: (SQL1, [(1,), (bytearray(b"x"),)]), {}, TypeError,
     "tipo de parametro no soportado: bytearray"),
    ("executebatch", lambda: (SQL1, exploding_rows()), {}, Boom, "fila rota"),
    ("executebatch", lambda: (SQL1, [(1,)]), {"max_workers": -1}, OverflowError, None),
    ("executebatch", lambda: (SQL1, [(1,)]), {"max_workers": 1.5}, TypeError, None),
    ("executebatch", lambda: (SQL1, [(1,)]), {"max_workers": "2"}, TypeError, None),
    ("executebatch", lambda: (SQL1, [(1,)], 2), {}, TypeError, None),
    ("batch_execute", lambda: (SQL1, [(object(),)]), {}, TypeError, "tipo de parametro no soportado: object"),
    ("batch_execute", lambda: (SQL1, [(1,)]), {"max_workers": -2}, OverflowError, None),
    ("batch_execute", lambda: (SQL1, [(1,)], 2), {}, TypeError, None),
    ("parallel_execute", lambda: (5,), {}, TypeError, None),
    ("parallel_execute", lambda: ([(5, [(1,)])],), {}, TypeError, None),
    ("parallel_execute", lambda: ([(SQL1, [(1,)]), (SQL1, [(bytearray(),)])],), {}, TypeError,
     "tipo de parametro no soportado: bytearray"),
    ("parallel_execute", lambda: ([(SQL1, 7)],), {}, TypeError, None),
    ("parallel_execute", lambda: ([(SQL1, [(1,)])],), {"max_workers": -1}, OverflowError, None),
]


@pytest.mark.parametrize(
    "method, args, kwargs, error_class, text", BAD_ARGUMENTS,
    ids=["sql bytes", "rows int", "row int", "bytearray value", "iterator raises", "negative workers",
         "float workers", "str workers", "positional workers", "object value", "batch_execute negative workers",
         "batch_execute positional workers", "tasks int", "task sql int", "task bytearray value", "task rows int",
         "parallel_execute negative workers"],
)
@pytest.mark.parametrize("kind", ["async", "blocking"])
async def test_argument_and_conversion_errors_are_raised_by_the_call_itself(
        credentials, sandbox, method, args, kwargs, error_class, text, kind):
    started = server_now(sandbox)
    if kind == "async":
        engine = await Db2iEngine.connect(credentials)
        # Not through the awaitable: the call raises before it returns one.
        with pytest.raises(error_class) as info:
            getattr(engine, method)(*args(), **kwargs)
    else:
        engine = BlockingEngine.connect(credentials)
        with pytest.raises(error_class) as info:
            await asyncio.to_thread(getattr(engine, method), *args(), **kwargs)
    if text is not None:
        assert str(info.value) == text
    engine.close()
    assert sessions_since(sandbox, started) == 0


# --- plan_concurrency ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "total_rows, min_rows_per_worker, max_workers, expected",
    [
        (0, 500, 4, 1),
        (200, 500, 4, 1),
        (1001, 500, 4, 3),
        (1000, 500, 4, 2),
        (10000, 500, 4, 4),
        (10, 0, 0, 1),
        (0, 0, 0, 1),
        (7, 1, 0, 1),
        (7, 1, 100, 7),
        (2**64 - 1, 1, 2**64 - 1, 2**64 - 1),
        (2**64 - 1, 2**64 - 1, 8, 1),
    ],
    ids=["no rows", "fewer rows than one worker's", "just over two workers'", "exactly two workers'",
         "capped by max_workers", "all zero but rows", "all zero", "max_workers 0", "one row each",
         "largest values", "largest minimum"],
)
def test_plan_concurrency(total_rows, min_rows_per_worker, max_workers, expected):
    assert vantorel.plan_concurrency(total_rows, min_rows_per_worker, max_workers) == expected


def test_plan_concurrency_takes_keywords():
    assert vantorel.plan_concurrency(max_workers=4, total_rows=1001, min_rows_per_worker=500) == 3


@pytest.mark.parametrize(
    "args, error",
    [
        ((-1, 500, 4), OverflowError),
        ((1000, -1, 4), OverflowError),
        ((1000, 500, -1), OverflowError),
        ((2**64, 500, 4), OverflowError),
        ((1.5, 500, 4), TypeError),
        (("1000", 500, 4), TypeError),
        ((1000, None, 4), TypeError),
        ((1000, 500), TypeError),
    ],
    ids=["negative rows", "negative minimum", "negative workers", "rows beyond 64 bits", "float", "str", "None",
         "two arguments"],
)
def test_plan_concurrency_refuses_what_is_not_a_non_negative_64_bit_int(args, error):
    with pytest.raises(error):
        vantorel.plan_concurrency(*args)


# --- the classes ----------------------------------------------------------------------------------------------------

SIGNATURES = [
    ("executebatch", "(self, /, sql, rows, *, max_workers=None)"),
    ("batch_execute", "(self, /, sql, rows, *, max_workers=None, fail_fast=False)"),
    ("parallel_execute", "(self, /, tasks, *, max_workers=None, fail_fast=False)"),
]


@pytest.mark.parametrize("cls", [Db2iEngine, BlockingEngine], ids=["Db2iEngine", "BlockingEngine"])
@pytest.mark.parametrize("name, signature", SIGNATURES, ids=[name for name, _ in SIGNATURES])
def test_method_signatures(cls, name, signature):
    assert str(inspect.signature(getattr(cls, name))) == signature


def test_plan_concurrency_signature_and_module():
    assert str(inspect.signature(vantorel.plan_concurrency)) == "(total_rows, min_rows_per_worker, max_workers)"
    assert vantorel.plan_concurrency.__module__ == "vantorel"
    assert "total_rows" in vantorel.plan_concurrency.__doc__


@pytest.mark.parametrize("name, word", [("executebatch", "batch_size"), ("batch_execute", "fail_fast"),
                                        ("parallel_execute", "(sql, rows)")])
def test_only_the_async_methods_have_docstrings(name, word):
    assert word in getattr(Db2iEngine, name).__doc__
    assert getattr(BlockingEngine, name).__doc__ is None


@pytest.mark.parametrize("name", ["BulkReport", "TaskFailure", "ParallelReport"])
def test_report_classes_have_no_constructor_and_belong_to_vantorel(name):
    cls = getattr(vantorel, name)
    assert cls.__module__ == "vantorel"
    assert repr(cls) == f"<class 'vantorel.{name}'>"
    assert not cls.__doc__
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()


async def test_report_attributes_are_read_only(engines, sandbox, scratch_table):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer PRIMARY KEY)")
    sandbox.psql(f"INSERT INTO {scratch_table} VALUES (1)")
    engine = await engines()
    sql = f"INSERT INTO {scratch_table} (id) VALUES (?)"
    bulk = await engine("executebatch", sql, [(2,)])
    parallel = await engine("batch_execute", sql, [(1,)])
    [failure] = parallel.failures
    for obj, attribute, value in [(bulk, "rows_affected", 5), (bulk, "batches", 5), (parallel, "rows_affected", 5),
                                  (parallel, "failures", []), (failure, "index", 5), (failure, "error", "x")]:
        with pytest.raises(AttributeError):
            setattr(obj, attribute, value)
    assert (bulk.rows_affected, bulk.batches, parallel.rows_affected) == (1, 1, 0)
    assert (failure.index, type(failure.error)) == (0, str)


async def test_each_read_of_failures_gives_a_new_list_of_new_objects(engines, sandbox, scratch_table):
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer PRIMARY KEY)")
    sandbox.psql(f"INSERT INTO {scratch_table} VALUES (0), (2)")
    engine = await engines(batch_size=1)
    report = await engine("batch_execute", f"INSERT INTO {scratch_table} (id) VALUES (?)", [(0,), (1,), (2,)])
    first, second = report.failures, report.failures
    assert first is not second
    assert all(a is not b for a, b in zip(first, second))
    assert sorted((f.index, f.error) for f in first) == sorted((f.index, f.error) for f in second)
    assert sorted(f.index for f in first) == [0, 2]
    first.clear()
    assert len(report.failures) == 2
    assert repr(report) == "ParallelReport(rows_affected=1, failures=2 tareas)"


def escaped(text: str) -> str:
    """The error as a TaskFailure's repr writes it between its double quotes
    (enough for ASCII driver messages)."""
    named = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    return "".join(named.get(ch) or (f"\\u{{{ord(ch):x}}}" if ord(ch) < 0x20 or ord(ch) == 0x7F else ch)
                   for ch in text)


async def test_task_failure_repr_escapes_the_drivers_message(engines, sandbox, scratch_table):
    # PostgreSQL quotes the constraint's name and psqlODBC adds a line.
    sandbox.psql(f"CREATE TABLE {scratch_table} (id integer PRIMARY KEY)")
    sandbox.psql(f"INSERT INTO {scratch_table} VALUES (5)")
    engine = await engines()
    report = await engine("batch_execute", f"INSERT INTO {scratch_table} (id) VALUES (?)", [(5,)])
    [failure] = report.failures
    assert '"' in failure.error and "\n" in failure.error
    assert repr(failure) == f'TaskFailure(index=0, error="{escaped(failure.error)}")'
