"""A password never shows: every error path a test can reach with a sentinel
password (refused logins, unknown drivers, driver messages that echo the
connection string in any spelling, procedure, bulk and merge failures) and
the repr of every object, run in a child process whose whole output is
searched too (the module logs nothing, and nothing else may print it)."""

from __future__ import annotations

import json

SENTINEL = "Zq7-sentinel-Pw9"

CHILD = r'''
import asyncio, json, sys, warnings
sys.path.insert(0, sys.argv[2])
import vantorel
from vantorel import BlockingEngine, Credentials, Db2iEngine, EngineOptions
from scripted import Scenario, col, diag, param, PARAM_IN, SQL_INTEGER

SENTINEL, host, user, tmp = sys.argv[1], sys.argv[3], sys.argv[4], sys.argv[5]
texts = []

def keep(*values):
    texts.extend(repr(v) for v in values)
    texts.extend(str(v) for v in values)

def failing(call):
    try:
        result = call()
    except BaseException as error:
        keep(error, *error.args, error.__cause__, error.__context__)
        return None
    keep(result)
    return result

warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as caught:
    # A login the server refuses, in every way credentials are made.
    made = [
        Credentials(system=host, user=user, password=SENTINEL),
        Credentials.from_connection_string(f"DRIVER=IBM i Access ODBC Driver;SYSTEM={host};UID={user};PWD={SENTINEL};"),
        Credentials.from_connection_string(f"DRIVER=IBM i Access ODBC Driver;SYSTEM={host};UID={user};Password={SENTINEL};"),
        Credentials.from_dsn(f"SYSTEM={host};UID={user};PWD={SENTINEL}"),
        Credentials.from_connection_string(f"DRIVER={{No Such Driver}};SYSTEM=x;UID=u;PWD={SENTINEL};"),
    ]
    keep(*made)
    for credentials in made:
        engine = failing(lambda: BlockingEngine.connect(credentials, EngineOptions(login_timeout=5)))
        if engine is not None:
            failing(lambda: engine.fetch_value("SELECT 1"))
            failing(lambda: engine.executebatch("INSERT INTO t VALUES (?)", [(1,)]))
            failing(lambda: engine.table_sync().merge_sync("s", "t", [{"a": 1}]))
            engine.close()

    # Driver messages that echo the connection string, in several spellings.
    echo = f"conexion rechazada: DRIVER=x;SYSTEM=s;UID=u;PWD={SENTINEL};pWd={SENTINEL};PASSWORD={SENTINEL}"
    sc = Scenario(tmp, password=SENTINEL)
    refused = Scenario(tmp, password=SENTINEL, name="refused").login(refuse=True, error=diag("28000", echo, -30082))
    failing(lambda: BlockingEngine.connect(refused.credentials()).fetch_value("SELECT 1"))
    leak = diag("42000", echo, -104)
    sc.rule("SELECT A FROM T", error=leak)
    sc.rule("INSERT INTO T (A) VALUES (?)", error=leak)
    sc.rule("INSERT INTO T (A) VALUES (?),(?)", error=leak)
    sc.procedure("L", "P", [param("X", PARAM_IN, SQL_INTEGER, "INTEGER", 10)])
    sc.rule("{CALL L.P(?)}", error=leak)
    sc.rule("SELECT kc.COLUMN_NAME", match="prefix", error=leak)
    engine = BlockingEngine.connect(sc.credentials())
    keep(engine)
    failing(lambda: engine.fetch_all("SELECT A FROM T"))
    failing(lambda: list(engine.stream("SELECT A FROM T")))
    failing(lambda: engine.call_proc("L", "P", {"X": 1}))
    failing(lambda: engine.call_proc_args("L", "P", [1]))
    failing(lambda: list(engine.call_proc_stream("L", "P", {"X": 1})))
    failing(lambda: engine.executebatch("INSERT INTO T (A) VALUES (?)", [(1,), (2,)]))
    report = failing(lambda: engine.batch_execute("INSERT INTO T (A) VALUES (?)", [(1,), (2,)]))
    for failure in report.failures:
        keep(failure, failure.error)
    report = failing(lambda: engine.parallel_execute([("INSERT INTO T (A) VALUES (?)", [(1,)])]))
    for failure in report.failures:
        keep(failure, failure.error)
    sync = engine.table_sync(engine)
    keep(sync)
    failing(lambda: sync.merge_sync("L", "T", [{"A": 1}]))
    failing(lambda: sync.transfer_sync("L", "T", "L", "T", select_sql="SELECT A FROM T"))
    keep(failing(lambda: sync.merge_sync("L", "T", [])))
    engine.close()

    async def on_loop():
        engine = await Db2iEngine.connect(sc.credentials())
        keep(engine, engine.table_sync())
        for call in (lambda: engine.fetch_all("SELECT A FROM T"), lambda: engine.call_proc("L", "P", {"X": 1}),
                     lambda: engine.executebatch("INSERT INTO T (A) VALUES (?)", [(1,), (2,)])):
            try:
                await call()
            except BaseException as error:
                keep(error, *error.args)
        engine.close()

    asyncio.run(on_loop())
    keep(EngineOptions(), *[w.message for w in caught])

print(json.dumps(texts))
'''


def test_the_sentinel_password_never_appears(run_child, sandbox, tmp_path):
    from conftest import ROOT

    done = run_child(CHILD, SENTINEL, str(ROOT / "tests" / "python"), sandbox.host, sandbox.user, str(tmp_path),
                     timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    texts = json.loads(done.stdout.strip().splitlines()[-1])
    # The paths were reached: errors came back, masked where they echo it.
    assert len(texts) > 60
    assert any("PWD=***" in t for t in texts)
    assert any("PASSWORD=***" in t for t in texts)
    assert any("28000" in t for t in texts)
    assert any("TaskFailure(index=" in t for t in texts)
    leaking = [t for t in texts if SENTINEL in t]
    assert leaking == []
    assert SENTINEL not in done.stdout
    assert SENTINEL not in done.stderr
