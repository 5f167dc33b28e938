"""The programs of examples/, run the way a user runs them: a child
interpreter that reads its connection from the DB_* variables. Those that
PostgreSQL can run go to the sandbox; procedures and MERGE go to the
scripted driver, whose log shows what the program sent."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

from conftest import BUILD, ROOT
from scripted import (DRIVER, PARAM_IN, PARAM_OUT, SQL_BIGINT, SQL_DECIMAL, SQL_INTEGER, SQL_VARCHAR, Scenario, col,
                      param)
from test_table_sync_scripted import PK_SQL, merge_text, merges, values

EXAMPLES = ROOT / "examples"


def run_example(name: str, cwd: Path, **variables: str) -> list[str]:
    """Runs examples/NAME with the given variables and no other DB_* or
    APP_ENV; returns its output lines."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DB_") and k != "APP_ENV"}
    env.update(variables, PYTHONPATH=os.pathsep.join([str(BUILD), str(ROOT / "python")]))
    # cwd is a fresh directory: no .env file of the developer's is found.
    result = subprocess.run([sys.executable, str(EXAMPLES / name)], env=env, cwd=cwd, capture_output=True, text=True,
                            timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""
    return result.stdout.splitlines()


def on_sandbox(sandbox, tmp_path: Path, name: str) -> list[str]:
    return run_example(name, tmp_path, DB_SYSTEM_DEMO_DEV=sandbox.host, DB_USER_DEMO_DEV=sandbox.user,
                       DB_PASSWORD_DEMO_DEV=sandbox.password, DEMO_SCHEMA="public")


def on_scripted(sc: Scenario, name: str, schema: str) -> list[str]:
    sc.write()
    return run_example(name, sc.path.parent, DB_SYSTEM_DEMO_DEV=str(sc.path), DB_USER_DEMO_DEV=sc.user,
                       DB_PASSWORD_DEMO_DEV=sc.password, DB_DRIVER=DRIVER, DEMO_SCHEMA=schema)


def assert_lines(got: list[str], expected: list[str]) -> None:
    """Equal line by line; an expected line that starts with "re:" is a pattern."""
    assert len(got) == len(expected), "\n".join(got)
    for line, want in zip(got, expected):
        if want.startswith("re:"):
            assert re.fullmatch(want[3:], line), (want, line)
        else:
            assert line == want


def table_gone(sandbox, table: str) -> bool:
    return sandbox.psql(f"SELECT to_regclass('public.{table}') IS NULL") == "t"


# --- on the sandbox -------------------------------------------------------------------------


def test_quickstart_connects_queries_and_cleans_up(sandbox, tmp_path):
    got = on_sandbox(sandbox, tmp_path, "quickstart.py")
    assert_lines(got, [
        "re:vantorel \\d+\\.\\d+\\.\\d+",
        "== Db2iEngine (asyncio)",
        "rows in public.DEMO_ORDERS: 3",
        "  {'id': 1, 'customer': 'ACME', 'amount': Decimal('1250.50'), 'ordered': datetime.date(2026, 1, 15), "
        "'note': 'new'}",
        "  {'id': 3, 'customer': 'INITECH', 'amount': Decimal('4200.00'), 'ordered': datetime.date(2026, 3, 28), "
        "'note': 'new'}",
        "re:200 concurrent queries in \\d+\\.\\d{3} s, largest total 5550\\.49",
        "== BlockingEngine (plain code)",
        "  {'id': 2, 'customer': 'GLOBEX', 'note': 'shipped'}",
        "  customers: ['ACME', 'GLOBEX', 'INITECH']",
        "  duplicate key refused: IntegrityError",
        "done",
    ])
    assert table_gone(sandbox, "demo_orders")


def test_streams_read_all_leave_early_cancel_and_give_the_one_connection_back(sandbox, tmp_path):
    # The program's engine has a single connection: a stream that kept it
    # would leave the next statement waiting, and the program would fail.
    got = on_sandbox(sandbox, tmp_path, "streams.py")
    assert_lines(got, [
        "all: 20000 rows in 4 batches",
        "early exit: first batch of 100 rows, columns ['id', 'amount']",
        "cancelled after 3000 of 20000 rows",
        "first batch within the time limit: 1000 rows",
        "the connection is free again: 20000 rows",
        "blocking: batches of [8000, 8000, 4000] rows",
    ])
    assert table_gone(sandbox, "demo_history")


def test_bulk_insert_reports_the_failed_statement_and_keeps_the_others(sandbox, tmp_path):
    got = on_sandbox(sandbox, tmp_path, "bulk_insert.py")
    # 500 rows a statement: the duplicate at position 1500 of the second list
    # fails the statement of positions 1500 to 1999, and only that one.
    assert_lines(got, [
        "BulkReport(rows_affected=2500, batches=5)",
        "ParallelReport(rows_affected=1500, failures=1 tareas) on 4 connections",
        're:  TaskFailure\\(index=1500, error="error de consulta \\[23505\\]: .*\\(id\\)=\\(17\\) already exists.*"\\)',
        "  not written: the rows of that statement, from row 1500 of the list",
        "rows in the table: 4000",
    ])
    assert table_gone(sandbox, "demo_items")


# --- on the scripted driver -------------------------------------------------------------------

POWERS_CALL = "{CALL MILIB.DEMO_POWERS(?,?,?)}"


def powers(n: int) -> dict:
    """What the procedure of procedures.py answers for UP_TO = n."""
    numbers = range(1, n + 1)
    return {
        "result_sets": [
            {"columns": [col("N", SQL_INTEGER), col("SQUARE", SQL_BIGINT)],
             "rows": [[str(i), str(i * i)] for i in numbers]},
            {"columns": [col("N", SQL_INTEGER), col("CUBE_OF_N", SQL_BIGINT)],
             "rows": [[str(i), str(i ** 3)] for i in numbers]},
        ],
        "out": [{"param": 2, "value": str(n * (n + 1) * (2 * n + 1) // 6)},
                {"param": 3, "value": "sum of the squares"}],
    }


def test_procedures_give_out_values_result_sets_and_streams(tmp_path):
    sc = Scenario(tmp_path)
    sc.procedure("MILIB", "DEMO_POWERS", [
        param("UP_TO", PARAM_IN, SQL_INTEGER, "INTEGER", 10),
        param("TOTAL", PARAM_OUT, SQL_BIGINT, "BIGINT", 19),
        param("MESSAGE", PARAM_OUT, SQL_VARCHAR, "VARCHAR", 40),
    ])
    sc.rule("CREATE OR REPLACE PROCEDURE MILIB.DEMO_POWERS\n", match="prefix", row_count=0)
    sc.rule("DROP PROCEDURE MILIB.DEMO_POWERS", row_count=0)
    sc.rule(POWERS_CALL, answers=[powers(5), powers(3), powers(5000), powers(5000)])
    got = on_scripted(sc, "procedures.py", "MILIB")
    stream_lines = [f"  set {s} {cols}: {size} rows, up to N={last}"
                    for s, cols in ((0, "['N', 'SQUARE']"), (1, "['N', 'CUBE_OF_N']"))
                    for size, last in ((2000, 2000), (2000, 4000), (1000, 5000))]
    assert_lines(got, [
        "OUT: {'TOTAL': 55, 'MESSAGE': 'sum of the squares'}",
        "squares: [1, 4, 9, 16, 25], cubes: [1, 8, 27, 64, 125]",
        "positional OUT: {'TOTAL': 14, 'MESSAGE': 'sum of the squares'}",
        "re:refused before the CALL: call_proc_args: .*UP_TO \\(INTEGER\\): 'three' .*",
        *stream_lines,
        "stream OUT: {'TOTAL': 41679167500, 'MESSAGE': 'sum of the squares'}",
        "blocking: set 0 began with 100 rows",
    ])
    # The refused call never reached the driver; OUT parameters are sent empty.
    calls = [[p["value"] for p in line["params"]] for line in sc.calls("SQLExecDirectW", sql=POWERS_CALL)]
    assert calls == [["5", None, None], ["3", None, None], ["5000", None, None], ["5000", None, None]]
    assert [line["sql"] for line in sc.executions()][-1] == "DROP PROCEDURE MILIB.DEMO_POWERS"


CUSTOMER_COLUMNS = [
    {"name": "ID", "data_type": 4, "type_name": "INTEGER", "column_size": 10, "decimal_digits": 0},
    {"name": "NAME", "data_type": 12, "type_name": "VARCHAR", "column_size": 40},
    {"name": "BALANCE", "data_type": 3, "type_name": "DECIMAL", "column_size": 11, "decimal_digits": 2},
]
CUSTOMER_GROUP = "(CAST(? AS INTEGER),CAST(? AS VARCHAR(40)),CAST(? AS DECIMAL(11,2)))"
CUSTOMER_ROWS = dict(columns=[col("ID", SQL_INTEGER), col("NAME"), col("BALANCE", SQL_DECIMAL, 11, 2)],
                     rows=[["1", "Ana", "10.50"], ["2", "Luis", "99.90"], ["3", "Eva", "7.25"]])


def test_merge_upserts_by_key_and_transfer_copies_the_table(tmp_path):
    sc = Scenario(tmp_path)
    sc.rule(PK_SQL, columns=["COLUMN_NAME"], rows=[["ID"]])
    for table in ("DEMO_CUSTOMERS", "DEMO_CUSTOMERS_COPY"):
        sc.table("LIB", table, CUSTOMER_COLUMNS)
        sc.rule(f"DROP TABLE LIB.{table}", row_count=0)
        sc.rule(f"CREATE TABLE LIB.{table} (", match="prefix", row_count=0)
        # The transfer writes its rows in as many statements as it fetches batches.
        for rows in (1, 2, 3):
            sc.rule(merge_text(rows, CUSTOMER_GROUP, columns=("ID", "NAME", "BALANCE"), table=table), row_count=rows)
    sc.rule("SELECT * FROM LIB.DEMO_CUSTOMERS", **CUSTOMER_ROWS)
    sc.rule("SELECT ID, NAME, BALANCE FROM LIB.DEMO_CUSTOMERS_COPY ORDER BY ID", **CUSTOMER_ROWS)
    got = on_scripted(sc, "merge_transfer.py", "LIB")
    assert_lines(got, [
        "first merge: MergeReport(rows_affected=2, batches=1, used_merge=true, warning=None)",
        "second merge: MergeReport(rows_affected=2, batches=1, used_merge=true, warning=None)",
        "re:transfer: MergeReport\\(rows_affected=3, batches=[123], used_merge=true, warning=None\\)",
        "  {'ID': 1, 'NAME': 'Ana', 'BALANCE': Decimal('10.50')}",
        "  {'ID': 2, 'NAME': 'Luis', 'BALANCE': Decimal('99.90')}",
        "  {'ID': 3, 'NAME': 'Eva', 'BALANCE': Decimal('7.25')}",
    ])
    sent = merges(sc)
    into_customers = [values(line) for line in sent if '"DEMO_CUSTOMERS" AS t' in line["sql"]]
    assert into_customers == [[1, "Ana", "10.50", 2, "Luis", "0.00"], [2, "Luis", "99.90", 3, "Eva", "7.25"]]
    # The copy carries the source's rows as the source rendered them, in order.
    copied = [value for line in sent if '"DEMO_CUSTOMERS_COPY" AS t' in line["sql"] for value in values(line)]
    assert copied == [value for row in CUSTOMER_ROWS["rows"] for value in row]
