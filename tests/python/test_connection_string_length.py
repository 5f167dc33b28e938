"""A connection string longer than SQLDriverConnectW can take (32,767 UTF-16
units) is refused when the engine is asked for, before any ODBC call; the
longest one that fits reaches the driver whole."""

from __future__ import annotations

import asyncio

import pytest

import vantorel
from scripted import DRIVER, Scenario
from vantorel import BlockingEngine, ConfigurationError, Credentials, Db2iEngine

LIMIT = 32767
PAIR = "\U0001F600"  # one character, two UTF-16 units


def units(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


def too_long(n: int) -> str:
    return f"configuracion invalida: la cadena de conexion tiene {n} unidades UTF-16 y el maximo es 32767"


def padded(sc: Scenario, total: int, tail: str = "") -> Credentials:
    """Credentials whose connection string has exactly `total` units; the
    password (which the scenario then expects) ends with `tail`."""
    head = f"DRIVER={{{DRIVER}}};SYSTEM={sc.path};UID={sc.user};PWD="
    password = "p" * (total - units(head) - units(tail) - 1) + tail
    sc.login(password=password)
    sc.write()
    dsn = head + password + ";"
    assert units(dsn) == total
    return Credentials.from_connection_string(dsn)


async def connect_fails(kind: str, credentials: Credentials) -> BaseException:
    with pytest.raises(ConfigurationError) as raised:
        if kind == "async":
            Db2iEngine.connect(credentials)  # never awaited: the call itself must raise
        else:
            await asyncio.to_thread(BlockingEngine.connect, credentials)
    return raised.value


@pytest.mark.parametrize(
    "total, tail",
    [(LIMIT + 1, ""), (LIMIT + 1, PAIR), (100_000, "")],
    ids=["one unit over", "surrogate pair crossing the limit", "far over"],
)
@pytest.mark.parametrize("kind", ["async", "blocking"])
async def test_overlong_connection_string_fails_at_call_time_without_reaching_the_driver(tmp_path, kind, total,
                                                                                        tail):
    sc = Scenario(tmp_path).rule("SELECT 1", columns=["N"], rows=[["1"]])
    credentials = padded(sc, total, tail)
    assert str(await connect_fails(kind, credentials)) == too_long(total)
    assert sc.calls("SQLDriverConnectW") == []
    assert sc.calls("SQLAllocHandle") == []


@pytest.mark.parametrize("tail", ["", PAIR], ids=["ascii", "surrogate pair ending at the limit"])
@pytest.mark.parametrize("kind", ["async", "blocking"])
async def test_connection_string_of_exactly_32767_units_logs_in_whole(tmp_path, kind, tail):
    sc = Scenario(tmp_path).rule("SELECT 1", columns=["N"], rows=[["1"]])
    credentials = padded(sc, LIMIT, tail)
    # The scenario accepts only the whole password: a cut string would fail the login.
    if kind == "async":
        engine = await Db2iEngine.connect(credentials)
        assert await engine.fetch_value("SELECT 1") == "1"
    else:
        engine = await asyncio.to_thread(BlockingEngine.connect, credentials)
        assert await asyncio.to_thread(engine.fetch_value, "SELECT 1") == "1"
    engine.close()
    assert [c["rc"] for c in sc.calls("SQLDriverConnectW")] == [0]


@pytest.mark.parametrize("engine_class", [Db2iEngine, BlockingEngine], ids=["async", "blocking"])
def test_from_env_with_an_overlong_password_fails_at_call_time(monkeypatch, engine_class):
    monkeypatch.setenv("DB_SYSTEM_LONG_QA", "h")
    monkeypatch.setenv("DB_USER_LONG_QA", "u")
    monkeypatch.setenv("DB_PASSWORD_LONG_QA", "p" * LIMIT)
    monkeypatch.setenv("DB_DRIVER", "D")
    # "DRIVER=D;SYSTEM=h;UID=u;PWD=" and the closing ";" add 29 units.
    with pytest.raises(ConfigurationError) as raised:
        engine_class.from_env("long", "qa")
    assert str(raised.value) == too_long(LIMIT + 29)
    assert isinstance(raised.value, vantorel.VantorelError)
