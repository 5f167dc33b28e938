"""Procedure calls against the sandbox's real catalog. PostgreSQL answers
SQLProcedureColumnsW for its procedures but cannot run {CALL}, so what is
tested here is everything decided after the catalog read and before the
CALL: the positional checks against the types and sizes psqlODBC reports,
the count, unknown names and overloads. A call whose arguments pass reaches
the driver and fails there with a QueryError.

psqlODBC reports a varchar argument as varchar of 255 (its MaxVarcharSize)
whatever its declared length, a numeric one as numeric(28, 6), and returns
every overload of a name together, as the IBM i driver does."""

from __future__ import annotations

import asyncio
import os

import pytest

import vantorel
from vantorel import BlockingEngine, Db2iEngine, EngineOptions

BASE = f"vt_proc_{os.getpid()}"
ARGS = f"{BASE}_args"
TYPES = f"{BASE}_types"
OVER = f"{BASE}_over"
NONE = f"{BASE}_none"
SCHEMA = "public"
PID = "SELECT pg_backend_pid()"

CREATE = f"""
CREATE PROCEDURE {SCHEMA}.{ARGS}(IN qty integer, IN code varchar(5)) LANGUAGE plpgsql AS $$ BEGIN END $$;
CREATE PROCEDURE {SCHEMA}.{TYPES}(IN i integer, IN n numeric(9,2), IN f double precision, IN d date,
    IN ts timestamp, IN v varchar(5), INOUT io integer, OUT o varchar) LANGUAGE plpgsql AS $$ BEGIN o := 'x'; END $$;
CREATE PROCEDURE {SCHEMA}.{OVER}(IN a integer) LANGUAGE plpgsql AS $$ BEGIN END $$;
CREATE PROCEDURE {SCHEMA}.{OVER}(IN a integer, IN b text) LANGUAGE plpgsql AS $$ BEGIN END $$;
CREATE PROCEDURE {SCHEMA}.{NONE}() LANGUAGE plpgsql AS $$ BEGIN END $$;
"""
DROP = f"""
DROP PROCEDURE IF EXISTS {SCHEMA}.{ARGS}, {SCHEMA}.{TYPES}, {SCHEMA}.{OVER}(integer), {SCHEMA}.{OVER}(integer, text),
    {SCHEMA}.{NONE};
"""


@pytest.fixture(scope="module")
def procedures(sandbox):
    sandbox.psql(DROP)
    sandbox.psql(CREATE)
    yield
    sandbox.psql(DROP)


class Api:
    """An engine of either kind; the blocking one is called from a worker thread."""

    def __init__(self, kind: str, engine) -> None:
        self.kind = kind
        self.engine = engine

    async def call(self, method: str, *args, **kwargs):
        bound = getattr(self.engine, method)
        if self.kind == "async":
            return await bound(*args, **kwargs)
        return await asyncio.to_thread(bound, *args, **kwargs)


@pytest.fixture(params=["async", "blocking"])
async def api(request, sandbox, procedures):
    credentials = vantorel.Credentials(system=sandbox.host, user=sandbox.user, password=sandbox.password)
    # One connection: a lease not given back would stall the next call.
    options = EngineOptions(pool_size=1)
    if request.param == "async":
        engine = await Db2iEngine.connect(credentials, options)
    else:
        engine = BlockingEngine.connect(credentials, options)
    yield Api(request.param, engine)
    engine.close()


async def raises_before_the_call(api: Api, method: str, proc: str, params, cls=vantorel.ParameterError) -> str:
    """The text of the error the call raises; the connection it used is
    still the pool's only one afterwards."""
    pid = await api.call("fetch_value", PID)
    with pytest.raises(cls) as info:
        await api.call(method, SCHEMA, proc, params)
    assert type(info.value) is cls
    assert await api.call("fetch_value", PID) == pid
    return str(info.value)


def invalid(proc: str, *failures: str) -> str:
    return f"call_proc_args: {len(failures)} parametro(s) invalido(s) para {SCHEMA}.{proc}: " + "; ".join(failures)


@pytest.mark.parametrize("method", ["call_proc_args", "call_proc_args_stream"])
async def test_positional_checks_use_the_catalogs_types_and_sizes(api, method):
    text = await raises_before_the_call(api, method, ARGS, ["doce", "x" * 256], vantorel.ProcValidationError)
    assert text == invalid(ARGS, "[1] qty (int4): 'doce' no es un entero valido para int4",
                           "[2] code (varchar(255)): el valor '" + "x" * 32
                           + "…' excede el largo maximo 255 de varchar(255)")


TYPES_VALID = [1, "-12.50", "1e5", "2024-01-31", "2024-01-31 10:00:00", "abc", 7, None]


@pytest.mark.parametrize("position, value, failure", [
    (1, "doce", "[1] i (int4): 'doce' no es un entero valido para int4"),
    (2, "1e5", "[2] n (numeric(28, 6)): '1e5' no es un numero valido para numeric(28, 6)"),
    (3, "uno", "[3] f (float8): 'uno' no es un numero valido para float8"),
    (4, " ", "[4] d (date): valor vacio no valido para date"),
    (5, "", "[5] ts (timestamp without time zone): valor vacio no valido para timestamp without time zone"),
    (6, "y" * 256, "[6] v (varchar(255)): el valor '" + "y" * 32 + "…' excede el largo maximo 255 de varchar(255)"),
    (7, "7.5", "[7] io (int4): '7.5' no es un entero valido para int4"),  # INOUT values are checked too
], ids=["int4", "numeric", "float8", "date", "timestamp", "varchar", "INOUT int4"])
async def test_one_failed_check_per_type_reported_by_the_driver(api, position, value, failure):
    args = list(TYPES_VALID)
    args[position - 1] = value
    text = await raises_before_the_call(api, "call_proc_args", TYPES, args, vantorel.ProcValidationError)
    assert text == invalid(TYPES, failure)


@pytest.mark.parametrize("method", ["call_proc_args", "call_proc_args_stream"])
@pytest.mark.parametrize("out_value", [None, "not checked"], ids=["OUT None", "OUT value dropped"])
async def test_arguments_that_pass_the_checks_reach_the_call(api, method, out_value):
    # The CALL itself is what PostgreSQL cannot run.
    args = TYPES_VALID[:-1] + [out_value]
    with pytest.raises(vantorel.QueryError):
        await api.call(method, SCHEMA, TYPES, args)
    assert await api.call("fetch_value", "SELECT 1") == 1


@pytest.mark.parametrize("method", ["call_proc_args", "call_proc_args_stream"])
async def test_a_wrong_count_names_the_catalogs_parameter_count(api, method):
    text = await raises_before_the_call(api, method, ARGS, [1, "a", None])
    assert text == (f"error de parametro: call_proc_args: {SCHEMA}.{ARGS} espera 2 parametro(s) (en orden ordinal), "
                    "se recibieron 3")


def not_found(method: str, proc: str) -> str:
    return (f"error de parametro: {method}: no se encontro el procedimiento {SCHEMA}.{proc} en el catalogo "
            "(o no tiene parametros)")


@pytest.mark.parametrize("method, prefix, params", [
    ("call_proc", "call_proc", None),
    ("call_proc_args", "call_proc_args", [1, "a"]),
    ("call_proc_stream", "call_proc", {"qty": 1}),
    ("call_proc_args_stream", "call_proc_args", [1, "a"]),
])
@pytest.mark.parametrize("proc", [f"{BASE}_missing", ARGS.upper(), NONE],
                         ids=["unknown", "upper-case name of a lower-case procedure", "no parameters"])
async def test_a_procedure_the_catalog_does_not_list_is_not_found(api, method, prefix, params, proc):
    assert await raises_before_the_call(api, method, proc, params) == not_found(prefix, proc)


@pytest.mark.parametrize("method", ["call_proc", "call_proc_args", "call_proc_stream", "call_proc_args_stream"])
async def test_an_overloaded_name_is_refused(api, method):
    text = await raises_before_the_call(api, method, OVER, None)
    assert text == (f"error de parametro: {method}: {SCHEMA}.{OVER} tiene varias firmas en el catalogo (sobrecarga); "
                    "no se puede elegir una")
