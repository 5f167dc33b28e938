"""Bulk execution against the scripted driver, which logs the text, length and
parameters of every statement: the multi-row rewrite, rows per statement,
halving of statements that are too long, retries while Db2 for i reports a
busy resource, the lengths an engine learns, and the workers.

Exact rules answer each expected statement with its row count; any other
text gets the driver's default error (42000), so a wrong rewrite fails."""

from __future__ import annotations

import asyncio
import datetime
import decimal
import time

import pytest

import vantorel
from scripted import Scenario, diag
from either_engine import Bulk
from vantorel import BlockingEngine, Db2iEngine, EngineOptions

HEAD1, GROUP1 = "INSERT INTO T (A) VALUES ", "(?)"
HEAD2, GROUP2 = "INSERT INTO T (A, B) VALUES ", "(?, ?)"
BUSY = diag("57033", "[SQL0913] Fila u objeto T en MILIB tipo *FILE en uso.", -913)
RESOURCE = diag("57011", "[SQL0904] Limite de recursos excedido.", -904)
DUPLICATE = diag("23505", "[SQL0803] Valor de clave duplicado.", -803)
TOO_LONG = diag("54001", "[SQL0101] Sentencia SQL demasiado larga o compleja.", -101)


def statement(head: str, group: str, rows: int) -> str:
    return head + ",".join([group] * rows)


def units(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


def answer_sizes(sc: Scenario, head: str, group: str, sizes) -> Scenario:
    """Each statement of one of these row counts succeeds with that count."""
    for n in sizes:
        sc.rule(statement(head, group, n), row_count=n)
    return sc


def executed(sc: Scenario, head: str, group: str) -> list[tuple]:
    """(rows, first parameter, rejected) of every statement, in order."""
    out = []
    for line in sc.executions():
        assert line["sql"].startswith(head), line["sql"][:80]
        rows = line["sql"][len(head):].count(group)
        first = line["params"][0].get("value") if line["params"] else None
        out.append((rows, first, line.get("rejected")))
    return out


def sizes_of(sc: Scenario, head: str, group: str) -> list[int]:
    return [rows for rows, _, _ in executed(sc, head, group)]


@pytest.fixture(params=["async", "blocking"])
async def engines(request):
    """Makes engines of the parametrized kind on a scenario."""
    made: list[Bulk] = []

    async def make(sc: Scenario, **options) -> Bulk:
        opts = EngineOptions(**options)
        if request.param == "async":
            bulk = Bulk(await Db2iEngine.connect(sc.credentials(), opts), False)
        else:
            bulk = Bulk(BlockingEngine.connect(sc.credentials(), opts), True)
        made.append(bulk)
        return bulk

    yield make
    for bulk in made:
        bulk.engine.close()


# --- the rewrite ------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql, rows, sent",
    [
        ("insert into s.t (a, b) values (?, ?)", [(1, "a"), (2, "b"), (3, "c")],
         "insert into s.t (a, b) values (?, ?),(?, ?),(?, ?)"),
        ("INSERT INTO T (A) VALUES   (?)   ", [(1,), (2,), (3,)], "INSERT INTO T (A) VALUES (?),(?),(?)"),
        ("INSERT INTO T (A)\nVALUES\n\t(?)\n", [(1,), (2,), (3,)], "INSERT INTO T (A)\nVALUES (?),(?),(?)"),
        ("INSERT INTO T (A) VaLuEs\u3000(?)\u00a0", [(1,), (2,), (3,)], "INSERT INTO T (A) VaLuEs (?),(?),(?)"),
        ("INSERT INTO T (A, B) VALUES ( ?,? )", [(1, "a"), (2, "b"), (3, "c")],
         "INSERT INTO T (A, B) VALUES ( ?,? ),( ?,? ),( ?,? )"),
        ("INSERT INTO VALUES_LOG (VALUES_SEEN) VALUES (?)", [(1,), (2,), (3,)],
         "INSERT INTO VALUES_LOG (VALUES_SEEN) VALUES (?),(?),(?)"),
        ("INSERT INTO T (A, B) VALUES (?, ?), (?, ?)", [(1, "a", 2, "b"), (3, "c", 4, "d"), (5, "e", 6, "f")],
         "INSERT INTO T (A, B) VALUES (?, ?), (?, ?),(?, ?), (?, ?),(?, ?), (?, ?)"),
        ("UPSERT INTO T (A) VALUES (?)", [(1,), (2,), (3,)], "UPSERT INTO T (A) VALUES (?),(?),(?)"),
    ],
    ids=["lower case kept", "spaces around the group", "line breaks and tabs", "Unicode spaces",
         "group copied verbatim", "last VALUES counts", "two groups pass as one", "need not be INSERT"],
)
async def test_the_one_row_statement_becomes_one_statement_for_all_rows(engines, tmp_path, sql, rows, sent):
    sc = Scenario(tmp_path).rule(sent, row_count=3)
    engine = await engines(sc)
    report = await engine("executebatch", sql, rows)
    assert repr(report) == "BulkReport(rows_affected=3, batches=1)"
    [line] = sc.executions()
    assert line["sql"] == sent
    assert line["units"] == units(sent)
    assert [p["value"] for p in line["params"]] == [value for row in rows for value in row]


@pytest.mark.parametrize(
    "rows, values",
    [
        ([(1, "a"), (2, "b")], [1, "a", 2, "b"]),
        ([[1, "a"], [2, "b"]], [1, "a", 2, "b"]),
        ((iter((i, c)) for i, c in [(1, "a"), (2, "b")]), [1, "a", 2, "b"]),
        (["ab", "cd"], ["a", "b", "c", "d"]),
        ([{"x": 1, "y": 2}, {"z": 3, "w": 4}], ["x", "y", "z", "w"]),
        ([(1,), (2, 3, 4)], [1, 2, 3, 4]),
        ([(None, True), (decimal.Decimal("12.50"), datetime.date(2024, 3, 7))], [None, 1, "12.50", "2024-03-07"]),
        ([(datetime.datetime(2024, 3, 7, 8, 5, 9, 250), datetime.time(23, 59)), (b"\x00\xff", 1.5)],
         ["2024-03-07 08:05:09.000250", "23:59:00", {"hex": "00FF"}, 1.5]),
    ],
    ids=["tuples", "lists", "generators", "str rows", "dict rows", "uneven rows", "null bool decimal date",
         "datetime time bytes float"],
)
async def test_any_iterable_row_gives_its_values_in_order(tmp_path, rows, values):
    sc = Scenario(tmp_path).rule(statement(HEAD2, GROUP2, 2), row_count=2)
    engine = await Db2iEngine.connect(sc.credentials())
    assert repr(await engine.executebatch(HEAD2 + GROUP2, rows)) == "BulkReport(rows_affected=2, batches=1)"
    [line] = sc.executions()
    assert [p.get("value") for p in line["params"]] == values
    engine.close()


@pytest.mark.parametrize(
    "method, kwargs, report",
    [
        ("executebatch", {}, "BulkReport(rows_affected=0, batches=0)"),
        ("executebatch", {"max_workers": 2}, "BulkReport(rows_affected=0, batches=0)"),
        ("batch_execute", {}, "ParallelReport(rows_affected=0, failures=0 tareas)"),
    ],
    ids=["executebatch", "executebatch with workers", "batch_execute"],
)
async def test_no_rows_execute_nothing(engines, tmp_path, method, kwargs, report):
    sc = Scenario(tmp_path).default(row_count=0)
    engine = await engines(sc)
    assert repr(await engine(method, HEAD1 + GROUP1, [], **kwargs)) == report
    assert sc.executions() == []
    if method != "executebatch" or kwargs:
        assert sc.calls("SQLDriverConnectW") == []  # no lease taken either


# --- rows per statement --------------------------------------------------------------------------------------------------

EMOJI_GROUP = "(?, '😀😀😀😀')"  # 15 UTF-16 units for 11 characters


@pytest.mark.parametrize(
    "group, options, sizes",
    [
        (GROUP2, {"batch_size": 4}, [4, 4, 2]),
        (GROUP2, {"batch_size": 0}, [1] * 10),
        (GROUP2, {"max_statement_units": ("rows", 3)}, [3, 3, 3, 1]),
        (GROUP2, {"max_statement_units": ("rows", 3, -1)}, [2] * 5),
        (GROUP2, {"max_statement_units": ("rows", 5), "batch_size": 3}, [3, 3, 3, 1]),
        (GROUP2, {"max_statement_units": 1}, [1] * 10),
        (GROUP2, {"max_statement_units": 0, "batch_size": 7}, [7, 3]),
        (GROUP2, {"max_statement_units": 0, "batch_size": 10}, [10]),
        (GROUP2, {"max_workers": 0}, [10]),
        # Lengths count UTF-16 units: characters alone would fit 9 rows.
        (EMOJI_GROUP, {"max_statement_units": ("rows", 7)}, [7, 3]),
    ],
    ids=["batch_size 4", "batch_size 0", "budget of 3 rows", "one unit short of 3 rows", "batch_size below budget",
         "budget below one row", "no budget", "no budget, all rows", "max_workers 0 is serial", "non-BMP text"],
)
async def test_rows_per_statement_follow_batch_size_and_budget(engines, tmp_path, group, options, sizes):
    def length(spec):
        if isinstance(spec, tuple):
            _, rows, *delta = spec
            return units(statement(HEAD2, group, rows)) + sum(delta)
        return spec

    kwargs = {"max_workers": options["max_workers"]} if "max_workers" in options else {}
    options = {name: length(value) for name, value in options.items() if name != "max_workers"}
    sc = answer_sizes(Scenario(tmp_path), HEAD2, group, range(1, 11))
    engine = await engines(sc, **options)
    rows = [(i,) if group == EMOJI_GROUP else (i, f"r{i}") for i in range(10)]
    report = await engine("executebatch", HEAD2 + group, rows, **kwargs)
    assert repr(report) == f"BulkReport(rows_affected=10, batches={len(sizes)})"
    assert sizes_of(sc, HEAD2, group) == sizes
    assert [line["units"] for line in sc.executions()] == [units(statement(HEAD2, group, n)) for n in sizes]
    # Pieces of one size share their text: it is prepared once and run again.
    assert [line["units"] for line in sc.calls("SQLPrepareW")] == [
        units(statement(HEAD2, group, n)) for n in dict.fromkeys(sizes)]
    starts = [0]
    for n in sizes[:-1]:
        starts.append(starts[-1] + n)
    assert [first for _, first, _ in executed(sc, HEAD2, group)] == starts


# --- too long: halve and retry -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("limit, rejected", [("hy090_above", "HY090"), ("too_long_above", "54001")],
                         ids=["HY090", "SQL0101"])
@pytest.mark.parametrize("method, kwargs", [("executebatch", {}), ("batch_execute", {"max_workers": 1})],
                         ids=["executebatch", "batch_execute"])
async def test_a_too_long_piece_is_retried_as_two_halves_before_any_other_piece(
        engines, tmp_path, limit, rejected, method, kwargs):
    # 1000 rows make 7027 units, 500 rows 3527: the limit lies between.
    sc = answer_sizes(Scenario(tmp_path), HEAD2, GROUP2, [500, 200]).limits(**{limit: 5000})
    engine = await engines(sc)
    report = await engine(method, HEAD2 + GROUP2, [(i, f"r{i}") for i in range(2500)], **kwargs)
    if method == "executebatch":
        assert repr(report) == "BulkReport(rows_affected=2500, batches=5)"
    else:
        assert repr(report) == "ParallelReport(rows_affected=2500, failures=0 tareas)"
    # Every 1000-row piece fails in turn; its halves come next.
    assert executed(sc, HEAD2, GROUP2) == [
        (1000, 0, rejected), (500, 0, None), (500, 500, None),
        (1000, 1000, rejected), (500, 1000, None), (500, 1500, None),
        (500, 2000, None),
    ]
    failed_units = units(statement(HEAD2, GROUP2, 1000))
    assert [line["units"] for line in sc.executions()][0] == failed_units

    # The next operation stays below the length that failed.
    seen = len(sc.executions())
    report = await engine(method, HEAD2 + GROUP2, [(i, f"s{i}") for i in range(1200)], **kwargs)
    assert report.rows_affected == 1200
    assert executed(sc, HEAD2, GROUP2)[seen:] == [(500, 0, None), (500, 500, None), (200, 1000, None)]
    assert all(line["units"] < failed_units for line in sc.executions()[seen:])


async def test_a_failed_length_bounds_later_statements_even_after_it_once_succeeded(engines, tmp_path):
    # The first 1000-row statement fails as too long, the second succeeds:
    # later operations stay one unit below the failed length.
    sc = Scenario(tmp_path).rule(statement(HEAD2, GROUP2, 1000), answers=[
        {"error": diag("HY090", "[unixODBC]Invalid string or buffer length", 0)}, {"row_count": 1000}])
    answer_sizes(sc, HEAD2, GROUP2, [999, 500, 2])
    engine = await engines(sc)
    report = await engine("executebatch", HEAD2 + GROUP2, [(i, "x") for i in range(2000)])
    assert repr(report) == "BulkReport(rows_affected=2000, batches=3)"
    assert [(n, first) for n, first, _ in executed(sc, HEAD2, GROUP2)] == [(1000, 0), (500, 0), (500, 500),
                                                                          (1000, 1000)]
    report = await engine("executebatch", HEAD2 + GROUP2, [(i, "y") for i in range(2000)])
    assert repr(report) == "BulkReport(rows_affected=2000, batches=3)"
    assert sizes_of(sc, HEAD2, GROUP2)[4:] == [999, 999, 2]


@pytest.mark.parametrize(
    "error, halved, raised, text",
    [
        (diag("HY090", "[unixODBC]Invalid string or buffer length", 0), True, None, None),
        (TOO_LONG, True, None, None),
        (diag("HY000", "[SQL0101] Sentencia demasiado larga.", -101), True, None, None),
        (diag("HY000", "[SQL0101] Sentencia demasiado larga.", 101), True, None, None),
        (diag("42000", "Sentencia demasiado compleja.", -54001), True, None, None),
        (diag("54001", "[SQL0101] Sentencia SQL demasiado larga o compleja.", 0), False, vantorel.QueryError,
         "error de consulta [54001]: [SQL0101] Sentencia SQL demasiado larga o compleja."),
        (diag("42000", "[SQL0104] Token no valido.", -104), False, vantorel.SqlSyntaxError,
         "error de consulta [42000]: [SQL0104] Token no valido."),
    ],
    ids=["HY090", "54001 -101", "native -101", "native 101", "native -54001", "54001 without native", "syntax"],
)
async def test_which_failures_halve_a_piece(engines, tmp_path, error, halved, raised, text):
    sc = Scenario(tmp_path).rule(statement(HEAD1, GROUP1, 4), error=error)
    answer_sizes(sc, HEAD1, GROUP1, [2])
    engine = await engines(sc)
    rows = [(i,) for i in range(4)]
    if halved:
        assert repr(await engine("executebatch", HEAD1 + GROUP1, rows)) == "BulkReport(rows_affected=4, batches=2)"
        assert sizes_of(sc, HEAD1, GROUP1) == [4, 2, 2]
    else:
        with pytest.raises(raised) as info:
            await engine("executebatch", HEAD1 + GROUP1, rows)
        assert type(info.value) is raised and str(info.value) == text
        assert sizes_of(sc, HEAD1, GROUP1) == [4]


ONE_ROW_TOO_LONG = [
    ("hy090_above", "HY090", "error de consulta [HY090]: [Vantorel][Scripted] invalid string or buffer length"),
    ("too_long_above", "54001", "error de consulta [54001]: [Vantorel][Scripted] SQL statement too long or complex"),
]


@pytest.mark.parametrize("limit, rejected, text", ONE_ROW_TOO_LONG, ids=["HY090", "SQL0101"])
async def test_a_one_row_statement_that_is_too_long_is_raised(engines, tmp_path, limit, rejected, text):
    sc = Scenario(tmp_path).limits(**{limit: units(HEAD1 + GROUP1) - 1})
    engine = await engines(sc)
    with pytest.raises(vantorel.QueryError) as info:
        await engine("executebatch", HEAD1 + GROUP1, [(i,) for i in range(4)])
    assert type(info.value) is vantorel.QueryError
    assert str(info.value) == text
    assert executed(sc, HEAD1, GROUP1) == [(4, 0, rejected), (2, 0, rejected), (1, 0, rejected)]


@pytest.mark.parametrize("limit, rejected, text", ONE_ROW_TOO_LONG, ids=["HY090", "SQL0101"])
async def test_batch_execute_reports_every_row_that_is_too_long_alone(engines, tmp_path, limit, rejected, text):
    sc = Scenario(tmp_path).limits(**{limit: units(HEAD1 + GROUP1) - 1})
    engine = await engines(sc)
    report = await engine("batch_execute", HEAD1 + GROUP1, [(i,) for i in range(4)], max_workers=1)
    assert repr(report) == "ParallelReport(rows_affected=0, failures=4 tareas)"
    assert [(f.index, f.error) for f in report.failures] == [(i, text) for i in range(4)]
    assert [(n, first) for n, first, _ in executed(sc, HEAD1, GROUP1)] == [
        (4, 0), (2, 0), (1, 0), (1, 1), (2, 2), (1, 2), (1, 3)]


# --- busy resource: retried three times --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "answers, raised, text, executions, pauses",
    [
        ([{"error": BUSY}], vantorel.QueryError,
         "error de consulta [57033]: [SQL0913] Fila u objeto T en MILIB tipo *FILE en uso.", 4, 0.6),
        ([{"error": RESOURCE}], vantorel.QueryError,
         "error de consulta [57011]: [SQL0904] Limite de recursos excedido.", 4, 0.6),
        ([{"error": BUSY}, {"error": BUSY}, {"row_count": 3}], None, None, 3, 0.3),
        ([{"error": BUSY}, {"error": RESOURCE}, {"error": BUSY}, {"row_count": 3}], None, None, 4, 0.6),
        ([{"error": diag("57033", "[SQL0913] En uso.", 913)}, {"row_count": 3}], None, None, 2, 0.1),
        ([{"error": BUSY}, {"error": DUPLICATE}], vantorel.IntegrityError,
         "error de consulta [23505]: [SQL0803] Valor de clave duplicado.", 2, 0.1),
        ([{"error": DUPLICATE}], vantorel.IntegrityError,
         "error de consulta [23505]: [SQL0803] Valor de clave duplicado.", 1, 0.0),
    ],
    ids=["-913 every time", "-904 every time", "-913 twice", "busy three times", "native 913", "busy then duplicate",
         "duplicate"],
)
async def test_a_busy_resource_is_retried_three_times_with_growing_pauses(
        engines, tmp_path, answers, raised, text, executions, pauses):
    sc = Scenario(tmp_path).rule(statement(HEAD1, GROUP1, 3), answers=answers)
    engine = await engines(sc)
    started = time.monotonic()
    if raised is None:
        report = await engine("executebatch", HEAD1 + GROUP1, [(1,), (2,), (3,)])
        assert repr(report) == "BulkReport(rows_affected=3, batches=1)"  # counted once
    else:
        with pytest.raises(raised) as info:
            await engine("executebatch", HEAD1 + GROUP1, [(1,), (2,), (3,)])
        assert type(info.value) is raised and str(info.value) == text
    elapsed = time.monotonic() - started
    # Pauses of 100, 200 and 300 ms before the retries.
    assert pauses <= elapsed < pauses + 1.5
    assert [line["execution"] for line in sc.executions()] == list(range(executions))


async def test_only_the_error_after_the_retries_decides_the_halving(engines, tmp_path):
    sc = Scenario(tmp_path).rule(statement(HEAD1, GROUP1, 2), answers=[{"error": BUSY}, {"error": TOO_LONG}])
    answer_sizes(sc, HEAD1, GROUP1, [1])
    engine = await engines(sc)
    report = await engine("executebatch", HEAD1 + GROUP1, [(1,), (2,)])
    assert repr(report) == "BulkReport(rows_affected=2, batches=2)"
    assert [(n, first) for n, first, _ in executed(sc, HEAD1, GROUP1)] == [(2, 1), (2, 1), (1, 1), (1, 2)]


# --- what an engine learns ------------------------------------------------------------------------------------------------


async def test_the_longest_success_caps_every_later_operation_of_the_engine(engines, tmp_path):
    sc = answer_sizes(Scenario(tmp_path), HEAD1, GROUP1, [1000, 3, 1])
    engine = await engines(sc)
    assert repr(await engine("executebatch", HEAD1 + GROUP1, [(1,), (2,), (3,)])) == \
        "BulkReport(rows_affected=3, batches=1)"
    report = await engine("executebatch", HEAD1 + GROUP1, [(i,) for i in range(10_000)])
    assert repr(report) == "BulkReport(rows_affected=10000, batches=3334)"
    later = executed(sc, HEAD1, GROUP1)[1:]
    assert [n for n, _, _ in later] == [3] * 3333 + [1]
    assert [first for _, first, _ in later] == list(range(0, 10_000, 3))

    # A separate engine has learned nothing.
    seen = len(sc.executions())
    other = await engines(sc)
    report = await other("executebatch", HEAD1 + GROUP1, [(i,) for i in range(10_000)])
    assert repr(report) == "BulkReport(rows_affected=10000, batches=10)"
    assert sizes_of(sc, HEAD1, GROUP1)[seen:] == [1000] * 10


@pytest.mark.parametrize(
    "method, args, kwargs, report",
    [
        ("executebatch", (HEAD1 + GROUP1, [(i,) for i in range(30)]), {},
         "BulkReport(rows_affected=30, batches=10)"),
        ("executebatch", (HEAD1 + GROUP1, [(i,) for i in range(30)]), {"max_workers": 2},
         "BulkReport(rows_affected=30, batches=10)"),
        ("batch_execute", (HEAD1 + GROUP1, [(i,) for i in range(30)]), {},
         "ParallelReport(rows_affected=30, failures=0 tareas)"),
        ("parallel_execute", ([(HEAD1 + GROUP1, [(i,) for i in range(15)]),
                               ("insert into T (A) values (?)", [(i,) for i in range(15)])],), {},
         "ParallelReport(rows_affected=30, failures=0 tareas)"),
    ],
    ids=["executebatch", "executebatch with workers", "batch_execute", "parallel_execute"],
)
async def test_the_learned_length_holds_for_every_method_and_statement(engines, tmp_path, method, args, kwargs,
                                                                      report):
    sc = answer_sizes(Scenario(tmp_path), HEAD1, GROUP1, [3])
    answer_sizes(sc, "insert into T (A) values ", GROUP1, [3])
    engine = await engines(sc)
    await engine("executebatch", HEAD1 + GROUP1, [(1,), (2,), (3,)])
    assert repr(await engine(method, *args, **kwargs)) == report
    texts = [line["sql"] for line in sc.executions()[1:]]
    assert len(texts) == 10 and all(text.count(GROUP1) == 3 for text in texts)


async def test_only_a_one_row_statement_longer_than_the_budget_raises_it(engines, tmp_path):
    longer_head = "INSERT INTO A_MUCH_LONGER_TABLE_NAME (B) VALUES "
    sc = answer_sizes(Scenario(tmp_path), HEAD1, GROUP1, [3, 6])
    answer_sizes(sc, longer_head, GROUP1, [1])
    engine = await engines(sc)
    await engine("executebatch", HEAD1 + GROUP1, [(1,), (2,), (3,)])  # budget: 3 rows of HEAD1, 36 units
    # Its one-row statement (51 units) alone is over the budget: sent anyway, row by row.
    report = await engine("executebatch", longer_head + GROUP1, [(1,), (2,), (3,)])
    assert repr(report) == "BulkReport(rows_affected=3, batches=3)"
    assert all(line["units"] == units(longer_head + GROUP1) for line in sc.executions()[1:])
    # Its success is the new longest: 6 rows of HEAD1 fit in 51 units.
    report = await engine("executebatch", HEAD1 + GROUP1, [(i,) for i in range(30)])
    assert repr(report) == "BulkReport(rows_affected=30, batches=5)"
    assert [line["sql"].count(GROUP1) for line in sc.executions()[4:]] == [6] * 5


# --- workers -------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("fail_fast", [False, True], ids=["collected", "fail_fast"])
async def test_fail_fast_stops_the_other_workers_after_their_current_statement(engines, tmp_path, fail_fast):
    # The first statement to run fails; every later one takes 100 ms.
    sc = Scenario(tmp_path).rule(statement(HEAD1, GROUP1, 1), answers=[
        {"error": DUPLICATE}, {"row_count": 1, "delay_ms": 100}])
    engine = await engines(sc, batch_size=1, pool_size=2)
    rows = [(i,) for i in range(12)]
    if fail_fast:
        with pytest.raises(vantorel.IntegrityError):
            await engine("batch_execute", HEAD1 + GROUP1, rows, max_workers=2, fail_fast=True)
        # The failing statement, the other worker's current one, and at most
        # one it claimed as the failure arrived: the queued pieces are dropped.
        assert len(sc.executions()) <= 3
    else:
        report = await engine("batch_execute", HEAD1 + GROUP1, rows, max_workers=2)
        assert repr(report) == "ParallelReport(rows_affected=11, failures=1 tareas)"
        [failure] = report.failures
        [failed] = [line for line in sc.executions() if line["execution"] == 0]
        assert failure.index == failed["params"][0]["value"]
        assert failure.error == "error de consulta [23505]: [SQL0803] Valor de clave duplicado."
        assert sorted(line["params"][0]["value"] for line in sc.executions()) == list(range(12))


@pytest.mark.parametrize(
    "max_workers, pool_size, connections",
    [(1, 4, 1), (3, 4, 3), (None, 8, 4), (4, 2, 2), (0, 4, 1)],
    ids=["one at a time", "three at a time", "default max_workers", "pool bound", "zero workers"],
)
async def test_parallel_execute_runs_at_most_max_workers_tasks_at_once(engines, tmp_path, max_workers, pool_size,
                                                                       connections):
    sc = Scenario(tmp_path).rule(statement(HEAD1, GROUP1, 1), row_count=1, delay_ms=150)
    engine = await engines(sc, pool_size=pool_size)
    report = await engine("parallel_execute", [(HEAD1 + GROUP1, [(i,)]) for i in range(5)], max_workers=max_workers)
    assert repr(report) == "ParallelReport(rows_affected=5, failures=0 tareas)"
    # Tasks that ran at once each opened a connection; later ones reused them.
    assert len(sc.calls("SQLDriverConnectW")) == connections
    assert sorted(line["params"][0]["value"] for line in sc.executions()) == list(range(5))


async def test_task_failure_shows_the_first_row_and_the_escaped_error(engines, tmp_path):
    message = 'clave "K1" duplicada en C:\\datos\tcol\r\nfin\x07\x00 it\'s; PWD=secreto;'
    sc = Scenario(tmp_path).rule(statement(HEAD1, GROUP1, 1), answers=[
        {"row_count": 1}, {"error": diag("23505", message, -803)}, {"row_count": 1}])
    engine = await engines(sc, batch_size=1)
    report = await engine("batch_execute", HEAD1 + GROUP1, [(10,), (11,), (12,)], max_workers=1)
    assert repr(report) == "ParallelReport(rows_affected=2, failures=1 tareas)"
    [failure] = report.failures
    assert failure.index == 1
    assert failure.error == ('error de consulta [23505]: clave "K1" duplicada en C:\\datos\tcol\r\nfin\x07\x00 it\'s; '
                             'PWD=***;')
    assert repr(failure) == (r"""TaskFailure(index=1, error="error de consulta [23505]: clave \"K1\" duplicada en """
                             r"""C:\\datos\tcol\r\nfin\u{7}\0 it's; PWD=***;")""")
