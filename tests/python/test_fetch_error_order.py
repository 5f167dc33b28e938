"""Which error a fetch raises when a result has both a value that cannot be
converted and a failing fetch: the driver's error wins, whatever the order
in which they were met, and a conversion error is raised only once the whole
result has been read (so the connection is back in a known state)."""

from __future__ import annotations

import asyncio
import datetime

import pytest

import vantorel
from scripted import SQL_TYPE_DATE, Scenario, col, diag
from vantorel import BlockingEngine, Db2iEngine, EngineOptions

ROWS = 3000  # several chunks
DATES = "SELECT D FROM T"
ROW_IN_USE = diag("57033", "[SQL0913] Fila en uso.", -913)
IN_USE_TEXT = "error de consulta [57033]: [SQL0913] Fila en uso."
BAD_DATE = 'fecha invalida del driver: "2024/02/29"'


def dates(tmp_path, failing_fetch: int | None) -> Scenario:
    # Row 2 cannot be converted; row 1 can.
    cells = [["2024-01-31"], ["2024/02/29"]] + [["2024-01-31"]] * (ROWS - 2)
    errors = [] if failing_fetch is None else [{"at": failing_fetch, "error": ROW_IN_USE}]
    sc = Scenario(tmp_path)
    sc.rule(DATES, columns=[col("D", SQL_TYPE_DATE)], rows=cells, fetch_errors=errors)
    sc.rule("SELECT 1", columns=[col("ONE")], rows=[["1"]])
    sc.write()
    return sc


class Engine:
    """One engine of either kind, called the same way from a test."""

    def __init__(self, kind: str) -> None:
        self.kind = kind
        self.engine = None

    async def connect(self, sc: Scenario) -> "Engine":
        options = EngineOptions(pool_size=1)
        if self.kind == "async":
            self.engine = await Db2iEngine.connect(sc.credentials(), options)
        else:
            self.engine = await asyncio.to_thread(BlockingEngine.connect, sc.credentials(), options)
        return self

    async def call(self, method: str, sql: str):
        if self.kind == "async":
            return await getattr(self.engine, method)(sql)
        return await asyncio.to_thread(getattr(self.engine, method), sql)

    def close(self) -> None:
        self.engine.close()


@pytest.fixture(params=["async", "blocking"])
def engine(request):
    wrapper = Engine(request.param)
    yield wrapper
    if wrapper.engine is not None:
        wrapper.close()


@pytest.mark.parametrize("method", ["fetch_all", "fetch_column", "fetch_one", "fetch_value"])
async def test_a_failing_fetch_wins_over_a_conversion_error_met_earlier(tmp_path, engine, method):
    # fetch_all and fetch_column meet the bad date in row 2, long before the
    # 2,500th fetch fails; fetch_one and fetch_value convert row 1 only.
    sc = dates(tmp_path, failing_fetch=2500)
    await engine.connect(sc)
    with pytest.raises(vantorel.QueryError) as raised:
        await engine.call(method, DATES)
    assert type(raised.value) is vantorel.QueryError
    assert str(raised.value) == IN_USE_TEXT
    fetched = len(sc.calls("SQLFetch", handle=sc.calls("SQLExecDirectW", sql=DATES)[0]["handle"]))
    assert fetched == 2500
    assert await engine.call("fetch_value", "SELECT 1") == "1"  # pool_size 1: the connection came back


@pytest.mark.parametrize("method", ["fetch_all", "fetch_column"])
async def test_a_conversion_error_is_raised_after_the_whole_result_was_fetched(tmp_path, engine, method):
    sc = dates(tmp_path, failing_fetch=None)
    await engine.connect(sc)
    with pytest.raises(vantorel.DataError, match=BAD_DATE):
        await engine.call(method, DATES)
    fetched = len(sc.calls("SQLFetch"))
    assert fetched == ROWS + 1  # every row and the end
    assert await engine.call("fetch_value", "SELECT 1") == "1"


@pytest.mark.parametrize("method, expected", [("fetch_one", {"D": datetime.date(2024, 1, 31)}),
                                              ("fetch_value", datetime.date(2024, 1, 31))])
async def test_shapes_that_keep_the_first_row_never_convert_the_bad_one(tmp_path, engine, method, expected):
    sc = dates(tmp_path, failing_fetch=None)
    await engine.connect(sc)
    assert await engine.call(method, DATES) == expected
    assert await engine.call("fetch_value", "SELECT 1") == "1"
