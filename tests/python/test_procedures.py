"""Stored procedures against the scripted driver, on both engines: what the
CALL binds (as the driver's log shows it), large values sent in pieces,
result sets and OUT values, the argument checks made after the catalog read
and before the CALL, procedure errors and the pool, and the life of the
procedure streams (cancel, close, time-outs, retries, threads).

The scenarios answer as the IBM i driver does: CHAR OUT values come back
blank-padded, DECIMAL ones may lack the leading zero ("-.5"), the catalog
rows need not come in parameter order, and an overloaded name lists the
parameters of every signature together."""

from __future__ import annotations

import asyncio
import datetime
import decimal
import gc
import inspect
import itertools
import threading
import time
from typing import Any, Callable, NamedTuple

import pytest

import vantorel
from scripted import (PARAM_IN, PARAM_INOUT, PARAM_OUT, RESULT_COLUMN, RETURN_VALUE, SQL_CHAR, SQL_CLOB,
                      SQL_DECIMAL, SQL_DOUBLE, SQL_INTEGER, SQL_LONGVARCHAR, SQL_TYPE_DATE, SQL_TYPE_TIMESTAMP,
                      SQL_VARCHAR, Scenario, col, connections_closed, diag, param, statements_freed)
from vantorel import BlockingEngine, Db2iEngine, EngineOptions

SQL_C_CHAR, SQL_C_WCHAR = 1, -8
SQL_BIT, SQL_WLONGVARCHAR = -7, -10
MIB = 1 << 20

SCHEMA, PROC = "MILIB", "P"
DICT_METHODS = ("call_proc", "call_proc_stream")
ARGS_METHODS = ("call_proc_args", "call_proc_args_stream")
METHODS = DICT_METHODS + ARGS_METHODS
STREAM_METHODS = ("call_proc_stream", "call_proc_args_stream")

OUT_TOO_EARLY = ("uso invalido de la interfaz: call_proc_stream: out_params solo disponible tras agotar el stream "
                 "(drenar todos los result sets)")
GUARD = ("BlockingEngine: hay un event loop de asyncio corriendo en este hilo. Usa la API async (Db2iEngine) o "
         "llama desde un hilo sin event loop.")
BLOCKING_THREAD = "vantorel-blk"

# A second procedure, called after the one under test to see which
# connection the pool hands out next.
NEXT_CALL = "{CALL MILIB.NEXT(?)}"


def with_next(sc: Scenario) -> Scenario:
    sc.procedure(SCHEMA, "NEXT", [param("X", PARAM_IN, SQL_INTEGER, "INTEGER", 10)])
    return sc.rule(NEXT_CALL)


def rows_of(values: list[str]) -> list[list[str]]:
    return [[v] for v in values]


def numbered(n: int, prefix: str = "") -> list[str]:
    return [f"{prefix}{i}" for i in range(1, n + 1)]


# --- the log ----------------------------------------------------------------------


def one(lines: list[dict]) -> dict:
    assert len(lines) == 1, lines
    return lines[0]


def call_params(sc: Scenario, sql: str) -> list[dict]:
    """The parameters as the driver saw them when the CALL was executed."""
    return one(sc.calls("SQLExecDirectW", sql=sql))["params"]


def wait_for_log(sc: Scenario, settled: Callable[[], Any], what: str, deadline_s: float = 10) -> Any:
    deadline = time.monotonic() + deadline_s
    while not (found := settled()):
        assert time.monotonic() < deadline, f"{what} never showed in the log"
        time.sleep(0.02)
    return found


def assert_connection_reused(sc: Scenario) -> None:
    """The call after the one under test ran on the same, still open, connection (pool_size 1)."""
    connect = one(sc.calls("SQLDriverConnectW"))
    assert sc.calls("SQLDisconnect") == []
    assert one(sc.calls("SQLExecDirectW", sql=NEXT_CALL))["conn"] == connect["handle"]


def assert_connection_replaced(sc: Scenario) -> None:
    """The connection of the call under test was closed, and the next call opened another."""
    first, second = sc.calls("SQLDriverConnectW")
    wait_for_log(sc, lambda: sc.calls("SQLDisconnect", handle=first["handle"]), "the disconnect")
    assert one(sc.calls("SQLExecDirectW", sql=NEXT_CALL))["conn"] == second["handle"]


# --- both engines behind one awaitable face ------------------------------------------


class Api:
    """An engine of either kind; the blocking one is called from a worker
    thread, as a program that runs an event loop would call it."""

    def __init__(self, kind: str, engine: Any) -> None:
        self.kind = kind
        self.engine = engine

    async def call(self, method: str, *args: Any, **kwargs: Any) -> Any:
        bound = getattr(self.engine, method)
        if self.kind == "async":
            return await bound(*args, **kwargs)
        return await asyncio.to_thread(bound, *args, **kwargs)

    async def run(self, method: str, params: Any = None, *, schema: str = SCHEMA, proc: str = PROC,
                  **kwargs: Any) -> tuple[list, dict]:
        """Calls and, for a stream, drains it: (result_sets or the stream's items, out_params)."""
        got = await self.call(method, schema, proc, params, **kwargs)
        if method in STREAM_METHODS:
            return await drain(got), got.out_params
        assert type(got) is vantorel.ProcResult
        return got.result_sets, got.out_params

    def close(self) -> None:
        self.engine.close()


async def open_api(kind: str, sc: Scenario, **options: Any) -> Api:
    if kind == "async":
        return Api(kind, await Db2iEngine.connect(sc.credentials(), EngineOptions(**options)))
    return Api(kind, BlockingEngine.connect(sc.credentials(), EngineOptions(**options)))


@pytest.fixture(params=["async", "blocking"])
async def connect(request):
    """Opens an engine of the test's kind on a scenario; closes it after the test."""
    apis: list[Api] = []

    async def make(sc: Scenario, **options: Any) -> Api:
        api = await open_api(request.param, sc, **options)
        apis.append(api)
        return api

    yield make
    for api in apis:
        api.close()


async def iterate(stream: Any) -> list[tuple[int, list[dict], list[str]]]:
    """Every item left in a procedure stream of either kind, each with what
    the columns getter read right after it. The set_index getter must agree
    with the item."""

    def take(item: Any, out: list) -> None:
        assert type(item) is tuple and len(item) == 2
        index, rows = item
        assert type(index) is int and stream.set_index == index
        out.append((index, rows, stream.columns))

    out: list = []
    if isinstance(stream, vantorel.ProcStream):
        async for item in stream:
            take(item, out)
        return out
    assert isinstance(stream, vantorel.BlockingProcStream)

    def run() -> None:
        for item in stream:
            take(item, out)

    await asyncio.to_thread(run)
    return out


async def drain(stream: Any) -> list[tuple[int, list[dict]]]:
    return [(index, rows) for index, rows, _ in await iterate(stream)]


# --- binding by direction ---------------------------------------------------------------

BIND_CATALOG = [
    param("NAME", PARAM_IN, SQL_CHAR, "CHAR", 10),
    param("QTY", PARAM_INOUT, SQL_INTEGER, "INTEGER", 10),
    param("TOTAL", PARAM_OUT, SQL_DECIMAL, "DECIMAL", 9, decimal_digits=2),
    param("NOTE", PARAM_IN, SQL_VARCHAR, "VARCHAR", 0),
]
BIND_CALL = "{CALL MILIB.P(?,?,?,?)}"
WIDE = {"ctype": SQL_C_WCHAR, "sqltype": SQL_VARCHAR, "digits": 0}


@pytest.mark.parametrize("method, params", [
    ("call_proc", {"NAME": "AB", "QTY": 7}),
    ("call_proc_stream", {"NAME": "AB", "QTY": 7}),
    ("call_proc_args", ["AB", 7, None, None]),
    ("call_proc_args_stream", ("AB", 7, None, None)),
], ids=METHODS)
async def test_parameters_bind_as_wide_text_by_direction(tmp_path, connect, method, params):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, BIND_CATALOG)
    sc.rule(BIND_CALL, out=[{"param": 2, "value": "8"}, {"param": 3, "value": "-.5"}])
    api = await connect(sc)
    sets, out = await api.run(method, params)
    assert sets == []
    assert out == {"QTY": 8, "TOTAL": decimal.Decimal("-0.5")}

    catalog = one(sc.calls("SQLProcedureColumnsW"))
    assert [catalog[k] for k in ("catalog", "schema", "proc", "column")] == [None, SCHEMA, PROC, None]
    assert sc.statements() == [BIND_CALL]
    assert call_params(sc, BIND_CALL) == [
        {"param": 1, "io": 1, "size": 10, "buflen": 22, "ind": 4, "value": "AB", **WIDE},
        {"param": 2, "io": 2, "size": 10, "buflen": 22, "ind": 2, "value": "7", **WIDE},
        {"param": 3, "io": 4, "size": 9, "buflen": 20, "ind": -1, "value": None, **WIDE},
        # Catalog size 0: a one-unit buffer.
        {"param": 4, "io": 1, "size": 1, "buflen": 4, "ind": -1, "value": None, **WIDE},
    ]
    assert [b["param"] for b in sc.calls("SQLBindParameter")] == [1, 2, 3, 4]


@pytest.mark.parametrize("size, units, buflen", [
    (0, 1, 4), (1, 1, 4), (10, 10, 22), (65536, 65536, 131074), (65537, 65536, 131074), (2_000_000, 65536, 131074),
])
async def test_bind_units_follow_the_catalog_size_capped_at_65536(tmp_path, size, units, buflen):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, [param("I", PARAM_IN, SQL_VARCHAR, "VARCHAR", size),
                                                     param("O", PARAM_OUT, SQL_VARCHAR, "VARCHAR", size)])
    sc.rule("{CALL MILIB.P(?,?)}")
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        await engine.call_proc(SCHEMA, PROC)
    assert [(p["io"], p["size"], p["buflen"]) for p in call_params(sc, "{CALL MILIB.P(?,?)}")] == [
        (1, units, buflen), (4, units, buflen)]


TOO_LONG = "parametro {n} ({name}): el valor ({units} unidades) excede el buffer de {size} del bind"


@pytest.mark.parametrize("size, params, expected", [
    pytest.param(10, {"NAME": "ABCDEFGHIJ"}, (10, 20), id="10 units in CHAR(10)"),
    pytest.param(10, {"NAME": "ABCDEFGH😀"}, (10, 20), id="a surrogate pair closing CHAR(10)"),
    pytest.param(0, {"NAME": "x"}, (1, 2), id="1 unit in a size-0 parameter"),
    pytest.param(10, {"NAME": "ABCDEFGHIJK"}, TOO_LONG.format(n=1, name="NAME", units=11, size=10),
                 id="11 units in CHAR(10)"),
    pytest.param(10, {"NAME": "ABCDEFGHI😀"}, TOO_LONG.format(n=1, name="NAME", units=11, size=10),
                 id="10 characters, 11 units in CHAR(10)"),
    pytest.param(0, {"NAME": "xy"}, TOO_LONG.format(n=1, name="NAME", units=2, size=1),
                 id="2 units in a size-0 parameter"),
    pytest.param(10, {"NAME": "A", "TAG": "ABCD"}, TOO_LONG.format(n=2, name="TAG", units=4, size=3),
                 id="the second parameter"),
])
@pytest.mark.parametrize("method", DICT_METHODS)
async def test_a_value_longer_than_its_bind_buffer_fails_before_the_call(tmp_path, connect, method, size, params,
                                                                         expected):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, [param("NAME", PARAM_IN, SQL_CHAR, "CHAR", size),
                                                     param("TAG", PARAM_IN, SQL_VARCHAR, "VARCHAR", 3)])
    sc.rule("{CALL MILIB.P(?,?)}")
    api = await connect(with_next(sc), pool_size=1)
    if isinstance(expected, tuple):
        await api.run(method, params)
        name = call_params(sc, "{CALL MILIB.P(?,?)}")[0]
        assert (name["size"], name["ind"], name["value"]) == (*expected, params["NAME"])
        return
    with pytest.raises(vantorel.ParameterError) as info:
        await api.call(method, SCHEMA, PROC, params)
    assert type(info.value) is vantorel.ParameterError
    assert str(info.value) == "error de parametro: " + expected
    assert sc.statements() == []
    assert sc.unfreed("STMT") == []
    await api.call("call_proc", SCHEMA, "NEXT")
    assert_connection_reused(sc)


SHUFFLED_CATALOG = [  # as a catalog may list them: not by position
    param("B", PARAM_OUT, SQL_INTEGER, "INTEGER", 10, ordinal_position=2),
    param("C", PARAM_IN, SQL_VARCHAR, "VARCHAR", 5, ordinal_position=3),
    param("A", PARAM_IN, SQL_VARCHAR, "VARCHAR", 5, ordinal_position=1),
]


@pytest.mark.parametrize("method, params", [
    ("call_proc", {"A": "a", "C": "c"}),
    ("call_proc_stream", {"A": "a", "C": "c"}),
    ("call_proc_args", ["a", None, "c"]),
    ("call_proc_args_stream", ["a", None, "c"]),
], ids=METHODS)
async def test_catalog_rows_out_of_ordinal_order_bind_in_ordinal_order(tmp_path, connect, method, params):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, SHUFFLED_CATALOG)
    sc.rule("{CALL MILIB.P(?,?,?)}", out=[{"param": 2, "value": "42"}])
    api = await connect(sc)
    _, out = await api.run(method, params)
    assert out == {"B": 42}
    assert [(p["param"], p["io"], p["value"]) for p in call_params(sc, "{CALL MILIB.P(?,?,?)}")] == [
        (1, 1, "a"), (2, 4, None), (3, 1, "c")]


async def test_positional_checks_number_the_parameters_by_ordinal_position(tmp_path, connect):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, SHUFFLED_CATALOG)
    api = await connect(sc)
    with pytest.raises(vantorel.ProcValidationError) as info:
        await api.call("call_proc_args", SCHEMA, PROC, ["abcdef", None, "c"])
    assert str(info.value) == ("call_proc_args: 1 parametro(s) invalido(s) para MILIB.P: "
                               "[1] A (VARCHAR(5)): el valor 'abcdef' excede el largo maximo 5 de VARCHAR(5)")


async def test_return_value_and_result_column_rows_take_no_marker(tmp_path, connect):
    # Ordinal positions as ODBC numbers them: 0 for the return value, and the
    # result columns in a series of their own.
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, [
        param("RC", RETURN_VALUE, SQL_INTEGER, "INTEGER", 10, ordinal_position=0),
        param("A", PARAM_IN, SQL_VARCHAR, "VARCHAR", 5, ordinal_position=1),
        param("R1", RESULT_COLUMN, SQL_VARCHAR, "VARCHAR", 5, ordinal_position=1),
        param("B", PARAM_OUT, SQL_INTEGER, "INTEGER", 10, ordinal_position=2),
    ])
    sc.rule("{CALL MILIB.P(?,?)}", out=[{"param": 2, "value": "1"}])
    api = await connect(sc)
    # Two items: the count knows only the two parameters.
    result = await api.call("call_proc_args", SCHEMA, PROC, ["a", None])
    assert result.out_params == {"B": 1}
    assert sc.statements() == ["{CALL MILIB.P(?,?)}"]
    assert [(p["io"], p["value"]) for p in call_params(sc, "{CALL MILIB.P(?,?)}")] == [(1, "a"), (4, None)]


@pytest.mark.parametrize("method", METHODS)
async def test_an_overloaded_name_fails_before_any_call(tmp_path, connect, method):
    # The driver matches by name: both signatures' parameters come back together.
    sc = Scenario(tmp_path)
    sc.procedure(SCHEMA, PROC, [param("A", PARAM_IN, SQL_INTEGER, "INTEGER", 10),
                                param("B", PARAM_IN, SQL_VARCHAR, "VARCHAR", 5)])
    sc.procedure(SCHEMA, PROC, [param("A", PARAM_IN, SQL_INTEGER, "INTEGER", 10),
                                param("B", PARAM_IN, SQL_VARCHAR, "VARCHAR", 5),
                                param("C", PARAM_OUT, SQL_INTEGER, "INTEGER", 10)])
    sc.rule("{CALL MILIB.P(", match="prefix")
    api = await connect(with_next(sc), pool_size=1)
    with pytest.raises(vantorel.ParameterError) as info:
        await api.call(method, SCHEMA, PROC)
    assert type(info.value) is vantorel.ParameterError
    assert str(info.value) == (f"error de parametro: {method}: MILIB.P tiene varias firmas en el catalogo "
                               "(sobrecarga); no se puede elegir una")
    assert sc.statements() == []
    await api.call("call_proc", SCHEMA, "NEXT")
    assert_connection_reused(sc)


# --- data at execution ----------------------------------------------------------------------

CLOB_CALL = "{CALL MILIB.P(?,?)}"


def clob_catalog(data_type: int = SQL_CLOB, type_name: str = "CLOB") -> list[dict]:
    return [param("ID", PARAM_IN, SQL_INTEGER, "INTEGER", 10), param("DOC", PARAM_IN, data_type, type_name, 10 * MIB)]


def clob_across_the_piece_marks() -> str:
    """3 MiB + 1 byte of UTF-8 with a character across each mark where a
    1 MiB piece would end: a 2-byte one across the first, a 3-byte one
    across the second (counted from where the second piece starts), a
    4-byte one across the third."""
    text = "a" * (MIB - 1) + "é" + "b" * (MIB - 3) + "€" + "c" * (MIB - 5) + "😀" + "z"
    assert len(text.encode()) == 3 * MIB + 1
    return text


@pytest.mark.parametrize("data_type, type_name", [
    (SQL_CLOB, "CLOB"), (SQL_LONGVARCHAR, "CLOB"), (SQL_WLONGVARCHAR, "DBCLOB"),
], ids=["CLOB", "CLOB as long varchar", "DBCLOB as wide long varchar"])
async def test_a_large_clob_goes_in_pieces_that_never_split_a_character(tmp_path, connect, data_type, type_name):
    text = clob_across_the_piece_marks()
    data = text.encode()
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, clob_catalog(data_type, type_name)).rule(CLOB_CALL)
    api = await connect(sc)
    await api.run("call_proc", {"ID": 5, "DOC": text})

    assert call_params(sc, CLOB_CALL)[1] == {
        "param": 2, "io": 1, "ctype": SQL_C_CHAR, "sqltype": SQL_LONGVARCHAR, "size": 10 * MIB, "digits": 0,
        "buflen": len(data), "ind": -100 - len(data), "data_at_exec": True}
    asked = [line for line in sc.calls("SQLParamData") if not line.get("complete")]
    assert [(line["param"], line["token"]) for line in asked] == [(2, 2)]
    pieces = sc.calls("SQLPutData")
    assert {piece["param"] for piece in pieces} == {2}
    assert [piece["bytes"] for piece in pieces] == [MIB - 1, MIB - 1, MIB - 2, 5]
    ends = list(itertools.accumulate(piece["bytes"] for piece in pieces))
    assert all(data[end] & 0xC0 != 0x80 for end in ends[:-1])  # every piece ends before a character starts
    done = one(sc.calls("SQLParamData", complete=True))
    assert [p.get("value") for p in done["params"]] == ["5", text]
    assert sc.statements() == [CLOB_CALL]


@pytest.mark.parametrize("value, doc, pieces", [
    ("é", {"ctype": SQL_C_CHAR, "sqltype": SQL_LONGVARCHAR, "size": 10 * MIB, "digits": 0, "buflen": 2,
           "ind": -102, "data_at_exec": True}, [2]),
    ("", {**WIDE, "size": 65536, "buflen": 131074, "ind": 0, "value": ""}, []),
    (None, {**WIDE, "size": 65536, "buflen": 131074, "ind": -1, "value": None}, []),
], ids=["one character", "empty", "NULL"])
async def test_only_a_non_empty_clob_is_sent_at_execution(tmp_path, value, doc, pieces):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, clob_catalog()).rule(CLOB_CALL)
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        await engine.call_proc(SCHEMA, PROC, {"ID": 1, "DOC": value})
    assert call_params(sc, CLOB_CALL)[1] == {"param": 2, "io": 1, **doc}
    assert [piece["bytes"] for piece in sc.calls("SQLPutData")] == pieces


@pytest.mark.parametrize("token", [7, 1], ids=["beyond the parameters", "a parameter bound with its value"])
async def test_data_at_execution_asked_for_an_unregistered_token_fails(tmp_path, connect, token):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, clob_catalog()).rule(CLOB_CALL, need_data=[{"token": token}])
    api = await connect(sc)
    with pytest.raises(vantorel.ParameterError) as info:
        await api.call("call_proc", SCHEMA, PROC, {"ID": 5, "DOC": "texto largo"})
    assert str(info.value) == ("error de parametro: el driver pidio data-at-execution de un parametro no registrado "
                               f"como LOB (token {token})")
    assert sc.calls("SQLPutData") == []
    assert sc.unfreed("STMT") == []


# --- result sets -----------------------------------------------------------------------------

SET_A = {"columns": [col("A", SQL_INTEGER)], "rows": [["1"], ["2"]]}
COUNT_ONLY = {"row_count": 3}  # a result without columns
SET_B_EMPTY = {"columns": [col("B")], "rows": []}
SET_C = {"columns": [col("C", SQL_CHAR, 3)], "rows": [["x  "]]}
ROWS_A, ROWS_C = [{"A": 1}, {"A": 2}], [{"C": "x"}]


class Sets(NamedTuple):
    results: list  # what the CALL answers
    materialised: list  # ProcResult.result_sets
    items: list  # a stream's items, each with what its columns getter reads then
    blocking_first: list  # BlockingProcStream.columns before iterating
    last: tuple  # (set_index, columns) once exhausted


SETS = {
    "2 rows, none, 1 row, a row count between": Sets(
        [SET_A, COUNT_ONLY, SET_B_EMPTY, SET_C], [ROWS_A, [], ROWS_C],
        [(0, ROWS_A, ["A"]), (2, ROWS_C, ["C"])], ["A"], (2, ["C"])),
    "no result sets": Sets([], [], [], [], (0, [])),
    "first result without columns": Sets([COUNT_ONLY, SET_C], [ROWS_C], [(0, ROWS_C, ["C"])], ["C"], (0, ["C"])),
    "last set without rows": Sets([SET_A, SET_B_EMPTY], [ROWS_A, []], [(0, ROWS_A, ["A"])], ["A"], (1, ["B"])),
}


@pytest.mark.parametrize("name", list(SETS))
@pytest.mark.parametrize("method, params", [
    ("call_proc", None), ("call_proc_args", [None]), ("call_proc_stream", None), ("call_proc_args_stream", [None]),
], ids=METHODS)
async def test_result_sets_with_columns_are_numbered_and_empty_ones_yield_no_item(tmp_path, connect, method, params,
                                                                                   name):
    case = SETS[name]
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, [param("N", PARAM_OUT, SQL_INTEGER, "INTEGER", 10)])
    sc.rule("{CALL MILIB.P(?)}", result_sets=case.results, out=[{"param": 1, "value": "3"}])
    api = await connect(sc)
    got = await api.call(method, SCHEMA, PROC, params)
    if method not in STREAM_METHODS:
        assert got.result_sets == case.materialised
        assert got.out_params == {"N": 3}
        return
    expected_first = [] if api.kind == "async" else case.blocking_first
    assert (got.set_index, got.columns) == (0, expected_first)
    with pytest.raises(vantorel.InterfaceError) as info:
        got.out_params
    assert str(info.value) == OUT_TOO_EARLY
    assert await iterate(got) == case.items
    assert (got.set_index, got.columns) == case.last
    assert got.out_params == {"N": 3}
    assert got.out_params is not got.out_params  # a new dict on every read


# --- OUT values ---------------------------------------------------------------------------------

OUT_CATALOG = [
    param("N", PARAM_OUT, SQL_INTEGER, "INTEGER", 10),
    param("D", PARAM_OUT, SQL_DECIMAL, "DECIMAL", 5, decimal_digits=2),
    param("C", PARAM_OUT, SQL_CHAR, "CHAR", 10),
    param("V", PARAM_OUT, SQL_VARCHAR, "VARCHAR", 20),
    param("DT", PARAM_OUT, SQL_TYPE_DATE, "DATE", 10),
    param("TS", PARAM_OUT, SQL_TYPE_TIMESTAMP, "TIMESTAMP", 26, decimal_digits=6),
]
OUT_ANSWER = [  # as the IBM i driver renders them
    {"param": 1, "value": "-42"},
    {"param": 2, "value": "-.5"},
    {"param": 3, "value": "AB        "},
    {"param": 4, "value": None},
    {"param": 5, "value": "2024-01-31"},
    {"param": 6, "value": "2024-01-31-12.34.56.123456"},
]
OUT_DEFAULT = {"N": -42, "D": decimal.Decimal("-0.5"), "C": "AB", "V": None, "DT": datetime.date(2024, 1, 31),
               "TS": datetime.datetime(2024, 1, 31, 12, 34, 56, 123456)}


@pytest.mark.parametrize("options, changed", [
    ({}, {}),
    ({"strip_char_padding": False}, {"C": "AB        "}),
    ({"decimal_mode": "float"}, {"D": -0.5}),
    ({"decimal_mode": "str"}, {"D": "-.5"}),
], ids=["defaults", "padding kept", "decimal as float", "decimal as str"])
@pytest.mark.parametrize("method", DICT_METHODS)
async def test_out_values_are_typed_by_their_declared_sql_type(tmp_path, connect, method, options, changed):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, OUT_CATALOG)
    sc.rule("{CALL MILIB.P(?,?,?,?,?,?)}", out=OUT_ANSWER)
    api = await connect(sc, **options)
    _, out = await api.run(method)
    expected = {**OUT_DEFAULT, **changed}
    assert out == expected
    assert list(out) == list(expected)  # parameter order
    assert {k: type(v) for k, v in out.items()} == {k: type(v) for k, v in expected.items()}


AT_CATALOG = [
    param("@ID", PARAM_INOUT, SQL_INTEGER, "INTEGER", 10),
    param("@NAME", PARAM_IN, SQL_VARCHAR, "VARCHAR", 10),
    param("@RES", PARAM_OUT, SQL_VARCHAR, "VARCHAR", 10),
]


@pytest.mark.parametrize("params, bound, out", [
    pytest.param({"ID": 5, "NAME": "x"}, ["5", "x", None], {"@ID": 5, "@RES": "ok"}, id="names without @"),
    pytest.param({"@ID": 5, "ID": 6}, ["5", None, None], {"@ID": 5, "@RES": "ok"}, id="the exact name first"),
    pytest.param({"id": 5, "Name": "x", "@name": "y"}, [None, None, None], {"@ID": None, "@RES": "ok"},
                 id="keys are case-sensitive"),
    pytest.param({"ID": None, "NAME": ""}, [None, "", None], {"@ID": None, "@RES": "ok"},
                 id="None is NULL, empty text is not"),
    pytest.param({"RES": "ignored", "@RES": "ignored", "OTHER": 1, "ID": 2}, ["2", None, None],
                 {"@ID": 2, "@RES": "ok"}, id="OUT values and unknown keys are not bound"),
    pytest.param(None, [None, None, None], {"@ID": None, "@RES": "ok"}, id="params None"),
    pytest.param({}, [None, None, None], {"@ID": None, "@RES": "ok"}, id="empty dict"),
])
@pytest.mark.parametrize("method", DICT_METHODS)
async def test_named_arguments_match_catalog_names(tmp_path, connect, method, params, bound, out):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, AT_CATALOG)
    sc.rule("{CALL MILIB.P(?,?,?)}", out=[{"param": 1, "echo": 1}, {"param": 3, "value": "ok"}])
    api = await connect(sc)
    _, got = await api.run(method, params)
    assert [p["value"] for p in call_params(sc, "{CALL MILIB.P(?,?,?)}")] == bound
    assert got == out


@pytest.mark.parametrize("value, text", [
    (True, "1"), (False, "0"), (-42, "-42"), (2.5, "2.5"), (1e21, "1" + "0" * 21), (1.5e-7, "0.00000015"),
    (-0.0, "-0"), (float("nan"), "NaN"), (float("-inf"), "-inf"), (float(2**63), "9223372036854776000"),
    (2**63, "9223372036854775808"),
    (decimal.Decimal("12.50"), "12.50"), (decimal.Decimal("1E+2"), "1E+2"),
    (datetime.date(2024, 3, 7), "2024-03-07"), (datetime.datetime(2024, 3, 7, 8, 5, 9, 250), "2024-03-07 08:05:09.000250"),
    (datetime.time(23, 59), "23:59:00"), (b"ab", "ab"), (b"a\xff", "a\ufffd"), ("ñandú 😀", "ñandú 😀"),
], ids=repr)
async def test_python_values_reach_the_call_as_text(tmp_path, value, text):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, [param("V", PARAM_IN, SQL_VARCHAR, "VARCHAR", 64)])
    sc.rule("{CALL MILIB.P(?)}")
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        await engine.call_proc(SCHEMA, PROC, {"V": value})
    [bound] = call_params(sc, "{CALL MILIB.P(?)}")
    assert (bound["ctype"], bound["value"]) == (SQL_C_WCHAR, text)


# --- positional checks and argument errors -------------------------------------------------------

ARGS_CATALOG = [param("QTY", PARAM_IN, SQL_INTEGER, "INTEGER", 10), param("CODE", PARAM_IN, SQL_VARCHAR, "VARCHAR", 5)]
ARGS_CALL = "{CALL MILIB.P(?,?)}"


def args_scenario(tmp_path) -> Scenario:
    return with_next(Scenario(tmp_path).procedure(SCHEMA, PROC, ARGS_CATALOG).rule(ARGS_CALL))


@pytest.mark.parametrize("method", ARGS_METHODS)
async def test_failed_positional_checks_are_raised_together_before_the_call(tmp_path, connect, method):
    sc = args_scenario(tmp_path)
    api = await connect(sc, pool_size=1)
    with pytest.raises(vantorel.ProcValidationError) as info:
        await api.call(method, SCHEMA, PROC, ["doce", "ABCDEFG"])
    assert type(info.value) is vantorel.ProcValidationError
    assert str(info.value) == ("call_proc_args: 2 parametro(s) invalido(s) para MILIB.P: "
                               "[1] QTY (INTEGER): 'doce' no es un entero valido para INTEGER; "
                               "[2] CODE (VARCHAR(5)): el valor 'ABCDEFG' excede el largo maximo 5 de VARCHAR(5)")
    assert info.value.args == (str(info.value),)
    assert len(sc.calls("SQLProcedureColumnsW")) == 1
    assert sc.statements() == []
    await api.call("call_proc", SCHEMA, "NEXT")
    assert_connection_reused(sc)


CHECKED_CATALOG = [
    param("I", PARAM_IN, SQL_INTEGER, "INTEGER", 10),
    param("D", PARAM_IN, SQL_DECIMAL, "DECIMAL", 9, decimal_digits=2),
    param("F", PARAM_IN, SQL_DOUBLE, "DOUBLE", 53),
    param("B", PARAM_IN, SQL_BIT, "BOOLEAN", 5),  # room for the word false
    param("DT", PARAM_IN, SQL_TYPE_DATE, "DATE", 10),
    param("V", PARAM_IN, SQL_VARCHAR, "VARCHAR", 40),
    param("L", PARAM_IN, SQL_CLOB, "CLOB", 1_000_000),
    param("O", PARAM_OUT, SQL_INTEGER, "INTEGER", 10),
    param("T", PARAM_IN, SQL_VARCHAR, "", 3),  # no type name: the family's name is shown
    param("N", PARAM_IN, SQL_INTEGER, "", 10),
]
CHECKED_CALL = "{CALL MILIB.P(?,?,?,?,?,?,?,?,?,?)}"
CHECKED_VALID = [1, "1.50", 1.5, True, "2024-01-31", "x", "y", None, "abc", 1]
DECLARED = {1: "I (INTEGER)", 2: "D (DECIMAL(9, 2))", 3: "F (DOUBLE)", 4: "B (BOOLEAN)", 5: "DT (DATE)",
            6: "V (VARCHAR(40))", 9: "T (Text(3))", 10: "N (Integer)"}
NOT_INT = "'{}' no es un entero valido para INTEGER"
NOT_DEC = "'{}' no es un numero valido para DECIMAL(9, 2)"
NOT_BOOL = "'{}' no es un booleano valido para BOOLEAN (0/1 o true/false)"


CHECKS = [
    (1, "12", None), (1, " -7 ", None), (1, "+7", None), (1, 2**31 - 1, None),
    (1, "doce", NOT_INT.format("doce")), (1, "1.0", NOT_INT.format("1.0")), (1, "", NOT_INT.format("")),
    (1, "9223372036854775808", NOT_INT.format("9223372036854775808")),
    (2, "-12.50", None), (2, decimal.Decimal("12.50"), None), (2, 3, None),
    (2, "1e5", NOT_DEC.format("1e5")), (2, decimal.Decimal("1E+2"), NOT_DEC.format("1E+2")),
    (2, "-", NOT_DEC.format("-")), (2, "12,5", NOT_DEC.format("12,5")),
    (3, "1e5", None), (3, "-Infinity", None), (3, "nan", None), (3, float("inf"), None),
    (3, "1,5", "'1,5' no es un numero valido para DOUBLE"), (3, "e5", "'e5' no es un numero valido para DOUBLE"),
    (4, True, None), (4, False, None), (4, "TRUE", None), (4, "fAlSe", None), (4, 1, None),
    (4, "yes", NOT_BOOL.format("yes")), (4, 2, NOT_BOOL.format("2")),
    (5, datetime.date(2024, 1, 31), None), (5, "nope", None),  # the content is not checked
    (5, "", "valor vacio no valido para DATE"), (5, "   ", "valor vacio no valido para DATE"),
    (6, "x" * 40, None), (6, "😀" * 20, None),
    (6, "x" * 41, "el valor '" + "x" * 32 + "…' excede el largo maximo 40 de VARCHAR(40)"),
    (6, "😀" * 21, "el valor '" + "😀" * 21 + "' excede el largo maximo 40 de VARCHAR(40)"),
    (7, "z" * 5000, None),
    (8, "not a number", None),  # an OUT value is dropped unchecked
    (9, "abcd", "el valor 'abcd' excede el largo maximo 3 de Text(3)"),
    (10, "x", "'x' no es un entero valido para Integer"),
]


@pytest.mark.parametrize("position, value, message", CHECKS,
                         ids=[f"[{p}] {v!r:.24} {'passes' if m is None else 'fails'}" for p, v, m in CHECKS])
async def test_each_positional_argument_is_checked_against_its_declared_type(tmp_path, position, value, message):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, CHECKED_CATALOG).rule(CHECKED_CALL)
    args = list(CHECKED_VALID)
    args[position - 1] = value
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        if message is None:
            assert type(await engine.call_proc_args(SCHEMA, PROC, args)) is vantorel.ProcResult
            assert sc.statements() == [CHECKED_CALL]
            if position == 8:
                assert call_params(sc, CHECKED_CALL)[7]["value"] is None
            return
        with pytest.raises(vantorel.ProcValidationError) as info:
            await engine.call_proc_args(SCHEMA, PROC, args)
    assert str(info.value) == (f"call_proc_args: 1 parametro(s) invalido(s) para MILIB.P: "
                               f"[{position}] {DECLARED[position]}: {message}")
    assert sc.statements() == []


PARAMS_NOT_DICT = "error de parametro: call_proc: params debe ser un dict {nombre: valor} (o None)"
PARAMS_NOT_SEQUENCE = ("error de parametro: call_proc_args: params debe ser una secuencia posicional (list/tuple) "
                       "u None; use call_proc con un dict si quiere pasar parametros por nombre")


def wrong_count(received: int) -> str:
    return (f"error de parametro: call_proc_args: MILIB.P espera 2 parametro(s) (en orden ordinal), "
            f"se recibieron {received}")


@pytest.mark.parametrize("method, params, cls, text", [
    pytest.param("call_proc", [1, "A"], vantorel.ParameterError, PARAMS_NOT_DICT, id="call_proc list"),
    pytest.param("call_proc", "QTY", vantorel.ParameterError, PARAMS_NOT_DICT, id="call_proc str"),
    pytest.param("call_proc_stream", (1, "A"), vantorel.ParameterError, PARAMS_NOT_DICT, id="call_proc_stream tuple"),
    pytest.param("call_proc_args", {"QTY": 1}, vantorel.ParameterError, PARAMS_NOT_SEQUENCE, id="call_proc_args dict"),
    pytest.param("call_proc_args", "12", vantorel.ParameterError, PARAMS_NOT_SEQUENCE, id="call_proc_args str"),
    pytest.param("call_proc_args", iter([1, "A"]), vantorel.ParameterError, PARAMS_NOT_SEQUENCE,
                 id="call_proc_args iterator"),
    pytest.param("call_proc_args_stream", {"QTY": 1}, vantorel.ParameterError, PARAMS_NOT_SEQUENCE,
                 id="call_proc_args_stream dict"),
    pytest.param("call_proc", {"QTY": bytearray(b"1")}, TypeError, "tipo de parametro no soportado: bytearray",
                 id="call_proc unconvertible value"),
    # A conversion error is raised at once, ahead of the checks of other items.
    pytest.param("call_proc_args", [bytearray(b"1"), "ABCDEFG"], TypeError,
                 "tipo de parametro no soportado: bytearray", id="call_proc_args unconvertible item"),
    pytest.param("call_proc_args_stream", [1, object()], TypeError, "tipo de parametro no soportado: object",
                 id="call_proc_args_stream unconvertible item"),
    # A wrong count is raised before any item is converted.
    pytest.param("call_proc_args", [1, object(), "A"], vantorel.ParameterError, wrong_count(3),
                 id="call_proc_args 3 items, one unconvertible"),
    pytest.param("call_proc_args", [1], vantorel.ParameterError, wrong_count(1), id="call_proc_args 1 item"),
    pytest.param("call_proc_args", None, vantorel.ParameterError, wrong_count(0), id="call_proc_args None"),
    pytest.param("call_proc_args_stream", [], vantorel.ParameterError, wrong_count(0),
                 id="call_proc_args_stream no items"),
    pytest.param("call_proc_args_stream", (1, bytearray(), "A"), vantorel.ParameterError, wrong_count(3),
                 id="call_proc_args_stream 3 items, one unconvertible"),
])
async def test_argument_errors_are_raised_before_the_call_and_leave_the_engine_usable(tmp_path, connect, method,
                                                                                      params, cls, text):
    sc = args_scenario(tmp_path)
    api = await connect(sc, pool_size=1)
    with pytest.raises(cls) as info:
        await api.call(method, SCHEMA, PROC, params)
    assert type(info.value) is cls
    assert str(info.value) == text
    assert sc.statements() == []
    await api.call("call_proc", SCHEMA, "NEXT")
    assert one(sc.calls("SQLExecDirectW", sql=NEXT_CALL))
    assert len(sc.calls("SQLDriverConnectW")) == 1


class Row(list):
    pass


class Args(tuple):
    pass


class Named(dict):
    pass


@pytest.mark.parametrize("method, params", [
    ("call_proc", Named(QTY=1, CODE="A")), ("call_proc_stream", Named(QTY=1, CODE="A")),
    ("call_proc_args", Row([1, "A"])), ("call_proc_args_stream", Args((1, "A"))),
], ids=["dict subclass", "dict subclass to a stream", "list subclass", "tuple subclass to a stream"])
async def test_subclasses_of_the_accepted_containers_are_accepted(tmp_path, connect, method, params):
    sc = args_scenario(tmp_path)
    api = await connect(sc)
    await api.run(method, params)
    assert [p["value"] for p in call_params(sc, ARGS_CALL)] == ["1", "A"]


def not_found(method: str, proc: str = "NOPE", schema: str = SCHEMA) -> str:
    return (f"error de parametro: {method}: no se encontro el procedimiento {schema}.{proc} en el catalogo "
            "(o no tiene parametros)")


@pytest.mark.parametrize("method, schema, proc, params, text, catalog_read", [
    pytest.param("call_proc", SCHEMA, "NOPE", None, not_found("call_proc"), True, id="call_proc unknown"),
    pytest.param("call_proc_args", SCHEMA, "NOPE", [1, 2], not_found("call_proc_args"), True,
                 id="call_proc_args unknown"),
    pytest.param("call_proc_stream", SCHEMA, "NOPE", {"QTY": 1}, not_found("call_proc"), True,
                 id="call_proc_stream unknown"),
    pytest.param("call_proc_args_stream", SCHEMA, "NOPE", [1], not_found("call_proc_args"), True,
                 id="call_proc_args_stream unknown"),
    # The names reach the catalog as given: no change of case.
    pytest.param("call_proc", "milib", "p", None, not_found("call_proc", "p", "milib"), True,
                 id="call_proc lower-case names"),
    pytest.param("call_proc_args_stream", SCHEMA, "p", [1, "A"], not_found("call_proc_args", "p"), True,
                 id="call_proc_args_stream lower-case name"),
    # A procedure without parameters is not told apart from an unknown one.
    pytest.param("call_proc", SCHEMA, "NOARGS", None, not_found("call_proc", "NOARGS"), True,
                 id="call_proc no parameters"),
    pytest.param("call_proc_args_stream", SCHEMA, "NOARGS", [], not_found("call_proc_args", "NOARGS"), True,
                 id="call_proc_args_stream no parameters"),
    # The materialising calls check the container first; the streams only
    # after the catalog read.
    pytest.param("call_proc", SCHEMA, "NOPE", [1], PARAMS_NOT_DICT, False, id="call_proc unknown, list"),
    pytest.param("call_proc_args", SCHEMA, "NOPE", {"QTY": 1}, PARAMS_NOT_SEQUENCE, False,
                 id="call_proc_args unknown, dict"),
    pytest.param("call_proc_stream", SCHEMA, "NOPE", [1], not_found("call_proc"), True,
                 id="call_proc_stream unknown, list"),
    pytest.param("call_proc_args_stream", SCHEMA, "NOPE", {"QTY": 1}, not_found("call_proc_args"), True,
                 id="call_proc_args_stream unknown, dict"),
    pytest.param("call_proc_stream", SCHEMA, PROC, [1], PARAMS_NOT_DICT, True, id="call_proc_stream known, list"),
    pytest.param("call_proc_args_stream", SCHEMA, PROC, {"QTY": 1}, PARAMS_NOT_SEQUENCE, True,
                 id="call_proc_args_stream known, dict"),
])
async def test_an_unknown_procedure_and_the_order_of_the_checks(tmp_path, connect, method, schema, proc, params,
                                                                 text, catalog_read):
    sc = args_scenario(tmp_path).procedure(SCHEMA, "NOARGS", [])
    api = await connect(sc, pool_size=1)
    with pytest.raises(vantorel.ParameterError) as info:
        await api.call(method, schema, proc, params)
    assert type(info.value) is vantorel.ParameterError
    assert str(info.value) == text
    lookups = [(line["schema"], line["proc"]) for line in sc.calls("SQLProcedureColumnsW")]
    assert lookups == ([(schema, proc)] if catalog_read else [])
    assert sc.statements() == []
    await api.call("call_proc", SCHEMA, "NEXT")
    assert len(sc.calls("SQLDriverConnectW")) == 1


# --- procedure errors and the pool ---------------------------------------------------------------

LINK_LOST = diag("08S01", "Enlace de comunicaciones perdido.", -30081)
HOST_CLOSED = diag("HY000", "CWBCO1047 - El sistema remoto cerro la conexion.", 8405)


@pytest.mark.parametrize("error, cls, dropped", [
    (diag("23505", "[SQL0803] Valor de clave duplicado.", -803), vantorel.IntegrityError, False),
    (diag("42000", "[SQL0104] Simbolo ; no valido.", -104), vantorel.SqlSyntaxError, False),
    (diag("22001", "[SQL0404] Valor demasiado largo.", -404), vantorel.DataError, False),
    (diag("75001", "[SQL0438] Cliente inexistente.", -438), vantorel.QueryError, False),
    (diag("57033", "[SQL0913] Fila u objeto T en MILIB tipo *FILE en uso.", -913), vantorel.QueryError, False),
    (LINK_LOST, vantorel.QueryError, True),
    (HOST_CLOSED, vantorel.QueryError, True),
], ids=["23505", "42000", "22001", "signalled 75001", "57033", "08S01", "native 8405"])
@pytest.mark.parametrize("method", DICT_METHODS)
async def test_a_procedure_error_maps_by_sqlstate_and_frees_its_connection(tmp_path, connect, method, error, cls,
                                                                           dropped):
    sc = with_next(Scenario(tmp_path).procedure(SCHEMA, PROC, ARGS_CATALOG).rule(ARGS_CALL, error=error))
    api = await connect(sc, pool_size=1)
    with pytest.raises(cls) as info:
        await api.call(method, SCHEMA, PROC, {"QTY": 1})
    assert type(info.value) is cls
    assert str(info.value) == f"error de consulta [{error['sqlstate']}]: {error['message']}"
    assert sc.unfreed("STMT") == []
    await api.call("call_proc", SCHEMA, "NEXT")
    (assert_connection_replaced if dropped else assert_connection_reused)(sc)


@pytest.mark.parametrize("error, dropped", [(LINK_LOST, True), (HOST_CLOSED, True),
                                            (diag("HY000", "fallo de lectura", -7), False)],
                         ids=["08S01", "native 8405", "HY000"])
@pytest.mark.parametrize("kind, consumer", [("async", "call_proc"), ("blocking", "call_proc"),
                                            ("blocking", "stream")])
async def test_a_fetch_error_that_says_the_connection_is_gone_closes_it(tmp_path, kind, consumer, error, dropped):
    sc = with_next(Scenario(tmp_path).procedure(SCHEMA, PROC, ARGS_CATALOG))
    sc.rule(ARGS_CALL, result_sets=[{"columns": [col("A")], "rows": rows_of(numbered(3000)),
                                     "fetch_errors": [{"at": 1500, "error": error}]}])
    api = await open_api(kind, sc, pool_size=1)
    try:
        with pytest.raises(vantorel.QueryError, match=error["sqlstate"]):
            if consumer == "call_proc":
                await api.call("call_proc", SCHEMA, PROC)
            else:
                stream = await api.call("call_proc_stream", SCHEMA, PROC, batch_size=1000)
                assert len((await asyncio.to_thread(next, stream))[1]) == 1000
                await asyncio.to_thread(next, stream)
        await api.call("call_proc", SCHEMA, "NEXT")
        (assert_connection_replaced if dropped else assert_connection_reused)(sc)
    finally:
        api.close()


async def test_proc_result_holds_its_objects_and_has_a_fixed_repr(tmp_path):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, [param("N", PARAM_OUT, SQL_INTEGER, "INTEGER", 10)])
    sc.rule("{CALL MILIB.P(?)}", result_sets=[SET_A], out=[{"param": 1, "value": "3"}])
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        result = await engine.call_proc(SCHEMA, PROC)
    assert repr(result) == "ProcResult(result_sets=[...], out_params={...})"
    assert result.result_sets is result.result_sets and result.out_params is result.out_params
    assert (result.result_sets, result.out_params) == ([ROWS_A], {"N": 3})
    with pytest.raises(AttributeError):
        result.out_params = {}


# --- the asynchronous stream ------------------------------------------------------------------------

ONE_ARG = [param("X", PARAM_IN, SQL_INTEGER, "INTEGER", 10)]
ONE_ARG_CALL = "{CALL MILIB.P(?)}"


def stream_scenario(tmp_path, values: list[str], **result: Any) -> Scenario:
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, ONE_ARG)
    sc.rule(ONE_ARG_CALL, result_sets=[{"columns": [col("A")], "rows": rows_of(values), **result}])
    return with_next(sc)


def item(*values: str, index: int = 0) -> tuple[int, list[dict]]:
    return index, [{"A": v} for v in values]


async def test_cancel_waits_for_the_running_fetch_then_cancels_and_closes_the_connection(tmp_path):
    sc = stream_scenario(tmp_path, numbered(20), fetch_delay_ms=500)
    async with await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=1)) as engine:
        stream = await engine.call_proc_stream(SCHEMA, PROC, batch_size=1)
        assert await stream.__anext__() == item("1")
        pending = asyncio.ensure_future(stream.__anext__())  # the second fetch is running now
        await asyncio.sleep(0.05)
        assert stream.cancel() is None
        with pytest.raises(StopAsyncIteration):
            await pending
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        with pytest.raises(vantorel.InterfaceError, match="solo disponible tras agotar"):
            stream.out_params
        await engine.call_proc(SCHEMA, "NEXT")  # connects anew
        first = sc.calls("SQLDriverConnectW")[0]
        disconnect = one(wait_for_log(sc, lambda: sc.calls("SQLDisconnect", handle=first["handle"]),
                                      "the disconnect"))
    statement = one(sc.calls("SQLExecDirectW", sql=ONE_ARG_CALL))["handle"]
    fetches = sc.calls("SQLFetch", handle=statement)
    cancel = one(sc.calls("SQLCancel"))
    freed = one(sc.calls("SQLFreeHandle", type="STMT", handle=statement))
    assert [f["fetch"] for f in fetches] == [1, 2]  # nothing fetched after the cancel request
    assert not any(f["cancelled"] for f in fetches)
    assert cancel["handle"] == statement and not cancel["interrupted"]
    assert fetches[-1]["seq"] < cancel["seq"] < freed["seq"] < disconnect["seq"]
    assert_connection_replaced(sc)


async def test_aclose_returns_the_connection_once_the_running_fetch_has_ended(tmp_path):
    sc = stream_scenario(tmp_path, numbered(20), fetch_delay_ms=300)
    async with await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=1)) as engine:
        stream = await engine.call_proc_stream(SCHEMA, PROC, batch_size=1)
        assert await stream.__anext__() == item("1")
        assert await stream.aclose() is None
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        with pytest.raises(vantorel.InterfaceError) as info:
            stream.out_params
        assert str(info.value) == OUT_TOO_EARLY
        await engine.call_proc(SCHEMA, "NEXT")
        assert_connection_reused(sc)
    statement = one(sc.calls("SQLExecDirectW", sql=ONE_ARG_CALL))["handle"]
    fetches = sc.calls("SQLFetch", handle=statement)
    freed = one(sc.calls("SQLFreeHandle", type="STMT", handle=statement))
    reuse = one(sc.calls("SQLExecDirectW", sql=NEXT_CALL))
    assert sc.calls("SQLCancel") == []
    assert fetches[-1]["seq"] < freed["seq"] < reuse["seq"]


async def test_async_with_gives_the_stream_and_closes_it_letting_the_exception_through(tmp_path):
    sc = stream_scenario(tmp_path, numbered(20))
    async with await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=1)) as engine:
        stream = await engine.call_proc_args_stream(SCHEMA, PROC, [1], batch_size=2)
        with pytest.raises(ZeroDivisionError):
            async with stream as entered:
                assert entered is stream
                assert await entered.__anext__() == item("1", "2")
                1 / 0
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        await engine.call_proc(SCHEMA, "NEXT")
        assert_connection_reused(sc)
    assert sc.calls("SQLCancel") == []


async def test_an_abandoned_unfinished_stream_costs_its_connection(tmp_path):
    sc = stream_scenario(tmp_path, numbered(20), fetch_delay_ms=200)
    async with await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=1)) as engine:
        stream = await engine.call_proc_stream(SCHEMA, PROC, batch_size=1)
        await stream.__anext__()
        del stream
        gc.collect()
        first = sc.calls("SQLDriverConnectW")[0]
        wait_for_log(sc, lambda: sc.calls("SQLDisconnect", handle=first["handle"]), "the disconnect")
        assert one(sc.calls("SQLCancel"))
        await engine.call_proc(SCHEMA, "NEXT")
        assert_connection_replaced(sc)


async def test_two_pending_anext_one_waits_and_the_other_ends_at_once(tmp_path):
    sc = stream_scenario(tmp_path, numbered(3), fetch_delay_ms=300)
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        stream = await engine.call_proc_stream(SCHEMA, PROC, batch_size=1)
        assert await stream.__anext__() == item("1")
        calls = {asyncio.ensure_future(stream.__anext__()), asyncio.ensure_future(stream.__anext__())}
        done, waiting = await asyncio.wait(calls, return_when=asyncio.FIRST_COMPLETED)
        assert len(done) == 1 and len(waiting) == 1
        assert isinstance(done.pop().exception(), StopAsyncIteration)
        assert await waiting.pop() == item("2")
        assert await drain(stream) == [item("3")]  # the stream stayed open


@pytest.mark.parametrize("method, params", [("call_proc_stream", None), ("call_proc_args_stream", [None])])
async def test_query_timeout_raises_and_the_late_batch_still_arrives(tmp_path, method, params):
    # Every fetch takes 1.5 s: the batch and, after it, the fetch that ends the set.
    sc = stream_scenario(tmp_path, ["1"], fetch_delay_ms=1500)
    async with await Db2iEngine.connect(sc.credentials(), EngineOptions(query_timeout=1)) as engine:
        stream = await getattr(engine, method)(SCHEMA, PROC, params, batch_size=1)
        started = time.monotonic()
        with pytest.raises(vantorel.InterfaceError) as raised:
            await stream.__anext__()
        assert 0.8 < time.monotonic() - started < 1.4
        assert str(raised.value) == "uso invalido de la interfaz: call_proc_stream: timeout de 1s esperando el lote"
        await asyncio.sleep(0.8)  # the batch has come in meanwhile
        started = time.monotonic()
        assert await stream.__anext__() == item("1")
        assert time.monotonic() - started < 0.3
        rest: list = []
        while True:
            try:
                rest.append(await stream.__anext__())
            except vantorel.InterfaceError:
                continue  # the closing fetch is slow as well
            except StopAsyncIteration:
                break
        assert rest == []
        assert stream.out_params == {}


FETCH_ERROR = "error de consulta [HY000]: fallo de lectura"


def error_then_rows(tmp_path) -> Scenario:
    # The third SQLFetch fails; the rows after it are still there.
    return stream_scenario(tmp_path, numbered(6), fetch_errors=[{"at": 3, "error": diag("HY000", "fallo de lectura", -7)}])


async def outcomes_of(stream) -> list:
    """The rest of an asynchronous stream: each item, or the text of the error raised in its place."""
    out: list = []
    while True:
        try:
            out.append(await stream.__anext__())
        except StopAsyncIteration:
            return out
        except vantorel.QueryError as e:
            out.append(str(e))


async def test_a_fetch_error_does_not_end_a_proc_stream(tmp_path):
    sc = error_then_rows(tmp_path)
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        stream = await engine.call_proc_stream(SCHEMA, PROC, batch_size=2)
        assert await outcomes_of(stream) == [item("1", "2"), FETCH_ERROR, item("3", "4"), item("5", "6")]
        assert stream.out_params == {}


def test_a_fetch_error_ends_a_blocking_proc_stream(tmp_path):
    sc = error_then_rows(tmp_path)
    engine = BlockingEngine.connect(sc.credentials(), EngineOptions(pool_size=1))
    try:
        stream = engine.call_proc_stream(SCHEMA, PROC, batch_size=2)
        assert next(stream) == item("1", "2")
        with pytest.raises(vantorel.QueryError) as info:
            next(stream)
        assert str(info.value) == FETCH_ERROR
        with pytest.raises(StopIteration):
            next(stream)
        with pytest.raises(vantorel.InterfaceError) as early:
            stream.out_params
        assert str(early.value) == OUT_TOO_EARLY
        assert sc.unfreed("STMT") == []  # freed with the error, while the stream object lives
        engine.call_proc(SCHEMA, "NEXT")
        assert_connection_reused(sc)
    finally:
        engine.close()


@pytest.mark.parametrize("batch_size, option, sizes", [
    (5, None, [5, 5, 2]),
    (0, None, [1] * 12),
    (None, 7, [7, 5]),
], ids=["batch_size 5", "batch_size 0", "the engine's stream_batch_size"])
@pytest.mark.parametrize("method, params", [("call_proc_stream", {"X": 1}), ("call_proc_args_stream", [1])])
async def test_a_set_of_twelve_rows_comes_in_batches_of_the_batch_size(tmp_path, connect, method, params,
                                                                        batch_size, option, sizes):
    sc = stream_scenario(tmp_path, numbered(12))
    api = await connect(sc, **({} if option is None else {"stream_batch_size": option}))
    stream = await api.call(method, SCHEMA, PROC, params, batch_size=batch_size)
    items = await drain(stream)
    assert [len(rows) for _, rows in items] == sizes
    assert {index for index, _ in items} == {0}
    assert [row["A"] for _, rows in items for row in rows] == numbered(12)


@pytest.mark.parametrize("moment", ["before the first item", "after the first item", "after close"])
@pytest.mark.parametrize("method, params", [("call_proc_stream", None), ("call_proc_args_stream", [None])])
def test_blocking_out_params_are_refused_until_the_stream_is_exhausted(tmp_path, method, params, moment):
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, [param("N", PARAM_OUT, SQL_INTEGER, "INTEGER", 10)])
    sc.rule("{CALL MILIB.P(?)}", result_sets=[SET_A], out=[{"param": 1, "value": "3"}])
    engine = BlockingEngine.connect(sc.credentials())
    try:
        stream = getattr(engine, method)(SCHEMA, PROC, params, batch_size=1)
        if moment != "before the first item":
            assert next(stream) == (0, [{"A": 1}])
        if moment == "after close":
            stream.close()
        with pytest.raises(vantorel.InterfaceError) as info:
            stream.out_params
        assert str(info.value) == OUT_TOO_EARLY
        if moment != "after close":
            assert [rows for _, rows in stream] == ([[{"A": 1}], [{"A": 2}]] if moment == "before the first item"
                                                    else [[{"A": 2}]])
            assert stream.out_params == {"N": 3}
    finally:
        engine.close()


@pytest.mark.parametrize("how", ["closed twice", "dropped"])
def test_a_blocking_proc_stream_given_up_early_returns_its_connection(tmp_path, how):
    sc = stream_scenario(tmp_path, numbered(6))
    engine = BlockingEngine.connect(sc.credentials(), EngineOptions(pool_size=1))
    try:
        stream = engine.call_proc_stream(SCHEMA, PROC, batch_size=2)
        assert next(stream) == item("1", "2")
        if how == "closed twice":
            assert stream.close() is None
            assert stream.close() is None
            with pytest.raises(StopIteration):
                next(stream)
        else:
            del stream
            gc.collect()
        engine.call_proc(SCHEMA, "NEXT")
        assert_connection_reused(sc)
        assert sc.calls("SQLCancel") == []
    finally:
        engine.close()


@pytest.mark.parametrize("second", ["next", "close"])
def test_a_blocking_proc_stream_refuses_another_thread_during_a_slow_next(tmp_path, second):
    sc = stream_scenario(tmp_path, numbered(2), fetch_delay_ms=800)
    engine = BlockingEngine.connect(sc.credentials())
    try:
        stream = engine.call_proc_stream(SCHEMA, PROC, batch_size=1)
        got: list = []
        worker = threading.Thread(target=lambda: got.append(next(stream)), daemon=True)
        worker.start()
        time.sleep(0.2)  # the worker's fetch is running
        started = time.monotonic()
        with pytest.raises(RuntimeError):
            next(stream) if second == "next" else stream.close()
        assert time.monotonic() - started < 0.4  # refused at once, not after the fetch
        worker.join(10)
        assert got == [item("1")]
        assert next(stream) == item("2")  # the refused call changed nothing
    finally:
        engine.close()


def test_a_blocking_proc_stream_outlives_its_engine_without_hanging(tmp_path):
    sc = stream_scenario(tmp_path, numbered(5))
    engine = BlockingEngine.connect(sc.credentials())
    stream = engine.call_proc_stream(SCHEMA, PROC, batch_size=2)
    del engine
    gc.collect()
    outcome: list = []

    def consume() -> None:
        try:
            outcome.append([len(rows) for _, rows in stream])
        except vantorel.ConnectError as e:
            outcome.append(str(e))

    worker = threading.Thread(target=consume, daemon=True)
    worker.start()
    worker.join(30)
    assert not worker.is_alive(), "iteration hung"
    assert outcome == [[2, 2, 1]] or outcome[0].startswith("no se pudo conectar: panic: ")


@pytest.mark.parametrize("method", METHODS)
async def test_blocking_methods_refuse_a_running_loop_before_any_database_work(tmp_path, method):
    sc = args_scenario(tmp_path)
    engine = BlockingEngine.connect(sc.credentials())
    try:
        with pytest.raises(vantorel.InterfaceError) as info:
            getattr(engine, method)(SCHEMA, PROC, object())  # the guard comes before the params check
        assert type(info.value) is vantorel.InterfaceError
        assert str(info.value) == GUARD
        assert sc.calls("SQLDriverConnectW") == []
    finally:
        engine.close()


# --- no row lost or repeated when __anext__ calls are abandoned ------------------------------------

TIMEOUTS = (0.001, 0.002, 0.003, 0.0035, 0.004, 0.005)


async def within_timeout(awaitable, timeout: float):
    async with asyncio.timeout(timeout):
        return await awaitable


LIMITS = {"asyncio.wait_for": asyncio.wait_for, "asyncio.timeout": within_timeout}


async def collect_with_retries(stream, limit, deadline_s: float) -> tuple[list, int]:
    """Iterates with a time limit per __anext__, retrying after each
    timeout. Returns (set_index, value) per row and how many calls timed out."""
    rows: list = []
    timed_out = 0
    deadline = time.monotonic() + deadline_s
    for timeout in itertools.cycle(TIMEOUTS):
        assert time.monotonic() < deadline, f"the stream stalled after {len(rows)} rows"
        try:
            index, batch = await limit(stream.__anext__(), timeout)
        except TimeoutError:
            timed_out += 1
            continue
        except StopAsyncIteration:
            return rows, timed_out
        rows.extend((index, row["A"]) for row in batch)
    raise AssertionError("unreachable")


@pytest.mark.parametrize("limit", list(LIMITS))
async def test_timed_out_retries_while_slow_fetches_run_lose_and_repeat_no_rows(tmp_path, limit):
    # Each one-row batch takes about 3 ms to fetch: the timeouts around that
    # end calls while they wait for the fetch and while the row is handed over.
    per_set = 300
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, [param("N", PARAM_OUT, SQL_INTEGER, "INTEGER", 10)])
    sc.rule("{CALL MILIB.P(?)}", out=[{"param": 1, "value": "7"}], result_sets=[
        {"columns": [col("A")], "rows": rows_of(numbered(per_set, "a")), "fetch_delay_ms": 3},
        COUNT_ONLY,
        {"columns": [col("A")], "rows": rows_of(numbered(per_set, "b")), "fetch_delay_ms": 3},
    ])
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        stream = await engine.call_proc_stream(SCHEMA, PROC, batch_size=1)
        rows, timed_out = await collect_with_retries(stream, LIMITS[limit], deadline_s=60)
        assert stream.out_params == {"N": 7}
    expected = [(0, v) for v in numbered(per_set, "a")] + [(1, v) for v in numbered(per_set, "b")]
    assert rows == expected
    assert timed_out > 0  # the retries really happened
    statement = one(sc.calls("SQLExecDirectW", sql="{CALL MILIB.P(?)}"))["handle"]
    assert len(sc.calls("SQLFetch", handle=statement)) == 2 * per_set + 2  # and nothing was fetched twice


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


@pytest.mark.parametrize("how", ["cancelled", "another exception", "closed"])
@pytest.mark.parametrize("outcome, expected", [
    ("a batch", [item("1", "2"), item("3", "4"), item("5", "6")]),
    # The third SQLFetch fails and the stream goes on: the error must reach
    # the consumer in its place as well, or a batch is missing unannounced.
    ("a fetch error", [item("1", "2"), FETCH_ERROR, item("3", "4"), item("5", "6")]),
])
async def test_an_outcome_its_coroutine_did_not_take_goes_to_the_next_anext(tmp_path, how, outcome, expected):
    # The coroutine is stepped by hand, so the moment is exact: the __anext__
    # future is complete, and the coroutine has not resumed to take it.
    sc = error_then_rows(tmp_path) if outcome == "a fetch error" else stream_scenario(tmp_path, numbered(6))
    async with await Db2iEngine.connect(sc.credentials()) as engine:
        stream = await engine.call_proc_stream(SCHEMA, PROC, batch_size=2)
        before = [await stream.__anext__()] if outcome == "a fetch error" else []
        coro = awaiting(stream.__anext__())
        future = coro.send(None)  # the coroutine now waits for this future
        await until_done(future)
        interrupt(coro, how)
        assert before + await outcomes_of(stream) == expected


# --- concurrency and threads ---------------------------------------------------------------------------

ECHO_CALL = "{CALL MILIB.ECHO(?,?)}"


def echo_scenario(tmp_path) -> Scenario:
    sc = Scenario(tmp_path).procedure(SCHEMA, "ECHO", [param("N", PARAM_IN, SQL_INTEGER, "INTEGER", 10),
                                                       param("R", PARAM_OUT, SQL_INTEGER, "INTEGER", 10)])
    return sc.rule(ECHO_CALL, delay_ms=20, out=[{"param": 2, "echo": 1}],
                   result_sets=[{"columns": [col("V")], "rows": [["x"]]}])


def echo_args(i: int) -> tuple[str, Any]:
    method = METHODS[i % len(METHODS)]
    return method, ({"N": i} if method in DICT_METHODS else [i, None])


CALLS = 40


async def test_many_concurrent_calls_share_a_small_pool_without_stalling(tmp_path):
    sc = echo_scenario(tmp_path)
    async with await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=2)) as engine:
        async def one_call(i: int) -> int:
            method, params = echo_args(i)
            got = await getattr(engine, method)(SCHEMA, "ECHO", params)
            if method in STREAM_METHODS:
                assert [entry async for entry in got] == [(0, [{"V": "x"}])]
            else:
                assert got.result_sets == [[{"V": "x"}]]
            return got.out_params["R"]

        results = await asyncio.wait_for(asyncio.gather(*(one_call(i) for i in range(CALLS))), 60)
    assert results == list(range(CALLS))
    assert len(sc.calls("SQLDriverConnectW")) <= 2
    assert len(sc.statements()) == CALLS and sc.unfreed("STMT") == []


def test_many_threads_calling_one_blocking_engine_share_a_small_pool_without_stalling(tmp_path):
    sc = echo_scenario(tmp_path)
    engine = BlockingEngine.connect(sc.credentials(), EngineOptions(pool_size=2))
    results: dict[int, Any] = {}

    def one_call(i: int) -> None:
        try:
            method, params = echo_args(i)
            got = getattr(engine, method)(SCHEMA, "ECHO", params)
            if method in STREAM_METHODS:
                assert list(got) == [(0, [{"V": "x"}])]
            results[i] = got.out_params["R"]
        except BaseException as e:  # reported by the test thread
            results[i] = e

    threads = [threading.Thread(target=one_call, args=(i,), daemon=True) for i in range(CALLS)]
    try:
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 60
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        assert not any(thread.is_alive() for thread in threads), "calls stalled"
        assert results == {i: i for i in range(CALLS)}
        assert len(sc.calls("SQLDriverConnectW")) <= 2
    finally:
        engine.close()


THREADS_CALL = "{CALL MILIB.P(?,?,?)}"


def threads_scenario(tmp_path) -> Scenario:
    sc = Scenario(tmp_path).procedure(SCHEMA, PROC, [param("X", PARAM_IN, SQL_INTEGER, "INTEGER", 10),
                                                     param("R", PARAM_OUT, SQL_INTEGER, "INTEGER", 10),
                                                     param("DOC", PARAM_IN, SQL_CLOB, "CLOB", 10 * MIB)])
    sc.rule(THREADS_CALL, out=[{"param": 2, "echo": 1}], result_sets=[
        {"columns": [col("A")], "rows": rows_of(numbered(6000))}, COUNT_ONLY,
        {"columns": [col("B")], "rows": [["1"]]}])
    sc.procedure(SCHEMA, "SLOW", ONE_ARG)
    sc.rule("{CALL MILIB.SLOW(?)}", result_sets=[{"columns": [col("S")], "rows": rows_of(numbered(20)),
                                                  "fetch_delay_ms": 300}])
    sc.write()
    return sc


ARGS = {"X": 1, "DOC": "é" * 10}  # the CLOB goes at execution


def async_call_proc(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials())
        assert (await engine.call_proc(SCHEMA, PROC, ARGS)).out_params == {"R": 1}
        return engine
    return [asyncio.run(run())]


def blocking_call_proc_args(sc: Scenario) -> list:
    engine = BlockingEngine.connect(sc.credentials())
    assert engine.call_proc_args(SCHEMA, PROC, [1, None, "é" * 10]).out_params == {"R": 1}
    return [engine]


def async_stream_drained(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials())
        stream = await engine.call_proc_stream(SCHEMA, PROC, ARGS, batch_size=1000)
        assert sum([len(rows) async for _, rows in stream]) == 6001
        return engine, stream
    return list(asyncio.run(run()))


def async_stream_cancelled_during_a_slow_fetch(sc: Scenario) -> list:
    async def run():
        engine = await Db2iEngine.connect(sc.credentials(), EngineOptions(pool_size=1))
        stream = await engine.call_proc_stream(SCHEMA, "SLOW", batch_size=1)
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
        stream = await engine.call_proc_stream(SCHEMA, "SLOW", batch_size=1)
        await stream.__anext__()
        await asyncio.sleep(0.05)  # the task is fetching ahead
        del stream
        gc.collect()
        return engine
    return [asyncio.run(run())]


def blocking_stream_drained(sc: Scenario) -> list:
    engine = BlockingEngine.connect(sc.credentials())
    stream = engine.call_proc_args_stream(SCHEMA, PROC, [1, None, "é" * 10], batch_size=1000)
    assert sum(len(rows) for _, rows in stream) == 6001
    return [engine, stream]


def blocking_stream_closed_early(sc: Scenario) -> list:
    engine = BlockingEngine.connect(sc.credentials())
    stream = engine.call_proc_stream(SCHEMA, PROC, ARGS, batch_size=10)
    assert len(next(stream)[1]) == 10
    stream.close()
    return [engine, stream]


THREAD_SCENARIOS: dict[str, tuple[Callable[[Scenario], list], Callable[[Scenario], bool]]] = {
    "async call_proc with a CLOB at execution": (async_call_proc, statements_freed),
    "blocking call_proc_args with a CLOB at execution": (blocking_call_proc_args, statements_freed),
    "async stream drained": (async_stream_drained, statements_freed),
    "async stream cancelled during a slow fetch": (async_stream_cancelled_during_a_slow_fetch, connections_closed),
    "async stream dropped mid-flight": (async_stream_dropped_mid_flight, connections_closed),
    "blocking stream drained": (blocking_stream_drained, statements_freed),
    "blocking stream closed early": (blocking_stream_closed_early, statements_freed),
}


@pytest.mark.parametrize("name", list(THREAD_SCENARIOS))
def test_every_odbc_call_of_a_procedure_runs_on_a_blocking_thread(tmp_path, name):
    run, settled = THREAD_SCENARIOS[name]
    sc = threads_scenario(tmp_path)
    kept = run(sc)  # alive until the log has been read: dropping is a scenario of its own
    wait_for_log(sc, lambda: settled(sc), "the cleanup")
    elsewhere = [(line["seq"], line["call"], line.get("thread")) for line in sc.log()
                 if line.get("thread") != BLOCKING_THREAD]
    assert elsewhere == []
    del kept


# --- the class surface ------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, name, signature", [
    ("ProcStream", "cancel", "(self, /)"),
    ("ProcStream", "aclose", "(self, /)"),
    ("ProcStream", "__aenter__", "(self, /)"),
    ("ProcStream", "__aexit__", "(self, /, _exc_type=None, _exc_value=None, _traceback=None)"),
    ("BlockingProcStream", "close", "(self, /)"),
])
def test_stream_method_signatures(cls, name, signature):
    assert str(inspect.signature(getattr(getattr(vantorel, cls), name))) == signature


@pytest.mark.parametrize("cls", ["ProcResult", "ProcStream", "BlockingProcStream"])
def test_procedure_classes_have_no_constructor_and_belong_to_vantorel(cls):
    klass = getattr(vantorel, cls)
    assert klass.__module__ == "vantorel"
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        klass()


DOCSTRINGS = [
    ("BlockingEngine", "call_proc", None),
    ("BlockingEngine", "call_proc_args",
     "Variante POSICIONAL de `call_proc` (secuencia en orden ordinal, sin\nnombres). Valida cada valor contra el "
     "tipo/largo declarado del parametro\ny levanta `ProcValidationError` si hay fallos. Ver `Db2iEngine`."),
    ("Db2iEngine", "call_proc_stream",
     "Streaming de un `CALL` con params por NOMBRE (`dict`): devuelve un\n`ProcStream` que itera "
     "`(set_index, list[Row])` por lotes sin\nmaterializar todos los result sets. Los OUT/INOUT quedan en\n"
     "`stream.out_params` tras agotar. La metadata y el dict se validan\neager (en el call, no iterando)."),
    ("Db2iEngine", "call_proc_args_stream",
     "Streaming de un `CALL` POSICIONAL (`list`/`tuple` en orden ordinal):\ndevuelve un `ProcStream` de "
     "`(set_index, list[Row])`. Valida eager\ncontra el catalogo (`ProcValidationError` en el call); los "
     "OUT/INOUT\nquedan en `stream.out_params` tras agotar."),
    ("BlockingEngine", "call_proc_stream",
     "Streaming sync de un `CALL` con params por NOMBRE: devuelve un\n`BlockingProcStream` iterable de "
     "`(set_index, list[Row])` por lotes.\nLos OUT/INOUT quedan en `stream.out_params` tras agotar."),
    ("BlockingEngine", "call_proc_args_stream",
     "Streaming sync de un `CALL` POSICIONAL: devuelve un\n`BlockingProcStream` de `(set_index, list[Row])`. "
     "Valida eager\n(`ProcValidationError` en el call); OUT en `out_params` tras agotar."),
    ("ProcStream", "columns", "Columnas del result set actual."),
    ("ProcStream", "set_index", "Indice (0-based) del result set actual entre los entregados."),
    ("ProcStream", "out_params",
     "OUT/INOUT del procedimiento. Solo disponible tras agotar el stream;\nsi no, levanta `InterfaceError` "
     "(nunca parcial)."),
    ("ProcStream", "aclose",
     "Corta el stream ya: aborta la tarea (no busca un `SQLCancel` ordenado\n-- para eso esta `cancel()`) y "
     "cierra el canal si no esta en uso."),
    ("BlockingProcStream", "columns", "Columnas del result set actual."),
    ("BlockingProcStream", "set_index", "Indice (0-based) del result set actual entre los entregados."),
    ("BlockingProcStream", "out_params",
     "OUT/INOUT del procedimiento. Solo tras agotar; si no, `InterfaceError`."),
    ("BlockingProcStream", "close",
     "Cierra el stream sin agotar: libera el statement y devuelve la\nconexion al pool. `out_params` queda no "
     "disponible (estricto)."),
    ("BlockingProcStream", None,
     "Iterador sincrono por lotes sobre un `CALL` multi-result-set. Itera\n`(set_index, list[Row])`; los sets "
     "vacios se saltan. `out_params` estricto\ntras agotar. RAM acotada a un lote (el cursor nunca materializa "
     "todo)."),
    ("ProcStream", None, ""),
    ("ProcResult", None, ""),
]


@pytest.mark.parametrize("cls, member, doc", DOCSTRINGS,
                         ids=[f"{cls}.{member}" if member else cls for cls, member, _ in DOCSTRINGS])
def test_docstrings(cls, member, doc):
    target = getattr(vantorel, cls)
    if member is not None:
        target = getattr(target, member)
    assert target.__doc__ == doc
