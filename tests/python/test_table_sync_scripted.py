"""Merge against the scripted driver, which answers the key lookup and the
column catalog the way Db2 for i does and logs every statement: the MERGE
texts with their casts, the parameters, the workers and the failures.

Exact rules answer each expected MERGE with its row count; any other text
gets the driver's default error (42000), so a wrong text fails."""

from __future__ import annotations

import decimal

import pytest

import vantorel
from scripted import Scenario, diag
from vantorel import BlockingEngine, Db2iEngine, EngineOptions

PK_SQL = ("SELECT kc.COLUMN_NAME FROM QSYS2.SYSCST c JOIN QSYS2.SYSKEYCST kc ON c.CONSTRAINT_NAME = kc.CONSTRAINT_NAME "
          "AND c.TABLE_SCHEMA = kc.TABLE_SCHEMA WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ? "
          "AND c.CONSTRAINT_TYPE = 'PRIMARY KEY' ORDER BY kc.ORDINAL_POSITION")
UQ_SQL = "SELECT COLUMN_NAME FROM SYSIBM.SQLSPECIALCOLUMNS WHERE TABLE_SCHEM = ? AND TABLE_NAME = ?"
DUPLICATE = diag("23505", "[SQL0803] Valor de clave duplicado.", -803)
NO_VIEW = diag("42704", "[SQL0204] SYSCST en QSYS2 tipo *FILE no encontrado.", -204)

# How the catalog describes LIB.CUST.
CUST_COLUMNS = [
    {"name": "ID", "data_type": 4, "type_name": "INTEGER", "column_size": 10, "decimal_digits": 0},
    {"name": "NAME", "data_type": 12, "type_name": "VARCHAR", "column_size": 40},
    {"name": "AMT", "data_type": 3, "type_name": "DECIMAL", "column_size": 12, "decimal_digits": 2},
]
CAST_GROUP = "(CAST(? AS INTEGER),CAST(? AS VARCHAR(40)),CAST(? AS DECIMAL(12,2)))"


def merge_text(rows: int, group: str = CAST_GROUP, keys=("ID",), columns=("ID", "NAME", "AMT"),
               table: str = "CUST") -> str:
    quoted = ",".join(f'"{c}"' for c in columns)
    on = " AND ".join(f't."{k}" = s."{k}"' for k in keys)
    updates = ",".join(f't."{c}" = s."{c}"' for c in columns if c not in keys)
    update = f"WHEN MATCHED THEN UPDATE SET {updates} " if updates else ""
    sources = ",".join(f's."{c}"' for c in columns)
    return (f'MERGE INTO "LIB"."{table}" AS t USING (VALUES {",".join([group] * rows)}) AS s({quoted}) ON ({on}) '
            f"{update}WHEN NOT MATCHED THEN INSERT ({quoted}) VALUES ({sources})")


def cust(n: int) -> list[dict]:
    return [{"ID": i, "NAME": f"n{i}", "AMT": decimal.Decimal(f"{i}.50")} for i in range(n)]


def scenario(tmp_path, keys=(["ID"],), described=CUST_COLUMNS) -> Scenario:
    sc = Scenario(tmp_path)
    sc.rule(PK_SQL, columns=["COLUMN_NAME"], rows=[list(k) for k in keys])
    sc.rule(UQ_SQL, columns=["COLUMN_NAME"], rows=[])
    sc.table("LIB", "CUST", described)
    return sc


def merges(sc: Scenario) -> list[dict]:
    return [line for line in sc.executions() if line["sql"].startswith("MERGE")]


def values(line: dict) -> list:
    return [p.get("value") for p in line["params"]]


@pytest.fixture(params=["async", "blocking"])
async def sync_for(request):
    engines = []

    async def make(sc: Scenario, **options):
        opts = EngineOptions(**options)
        if request.param == "async":
            engine = await Db2iEngine.connect(sc.credentials(), opts)
        else:
            engine = BlockingEngine.connect(sc.credentials(), opts)
        engines.append(engine)
        sync = engine.table_sync()

        async def merge(*args, **kwargs):
            if request.param == "async":
                return await sync.merge(*args, **kwargs)
            import asyncio
            return await asyncio.to_thread(sync.merge_sync, *args, **kwargs)

        return merge

    yield make
    for engine in engines:
        engine.close()


async def test_merge_sends_one_cast_merge_per_chunk_with_the_rows_values_in_column_order(tmp_path, sync_for):
    sc = scenario(tmp_path)
    sc.rule(merge_text(2), row_count=2)
    sc.rule(merge_text(1), row_count=1)
    merge = await sync_for(sc, merge_chunk_size=2)
    report = await merge("LIB", "CUST", cust(5), max_workers=1)
    assert (report.rows_affected, report.batches, report.used_merge, report.warning) == (5, 3, True, None)
    assert repr(report) == "MergeReport(rows_affected=5, batches=3, used_merge=true, warning=None)"
    sent = merges(sc)
    assert [line["sql"] for line in sent] == [merge_text(2), merge_text(2), merge_text(1)]
    assert [values(line) for line in sent] == [
        [0, "n0", "0.50", 1, "n1", "1.50"], [2, "n2", "2.50", 3, "n3", "3.50"], [4, "n4", "4.50"]]
    # The catalog was asked once, with the names as given.
    lookups = [line for line in sc.executions() if line["sql"] == PK_SQL]
    assert len(lookups) == 1 and values(lookups[0]) == ["LIB", "CUST"]
    assert [(c["schema"], c["table"]) for c in sc.calls("SQLColumnsW")] == [("LIB", "CUST")]


async def test_keys_given_skip_the_lookup_but_the_casts_still_come_from_the_catalog(tmp_path, sync_for):
    sc = scenario(tmp_path, keys=())
    sc.rule(merge_text(3, keys=("ID", "NAME")), row_count=3)
    merge = await sync_for(sc)
    report = await merge("LIB", "CUST", cust(3), ["ID", "NAME"])
    assert (report.rows_affected, report.used_merge) == (3, True)
    assert not [line for line in sc.executions() if line["sql"] in (PK_SQL, UQ_SQL)]
    assert len(sc.calls("SQLColumnsW")) == 1


async def test_the_casts_come_from_the_table_named_exactly_not_from_a_pattern_match(tmp_path, sync_for):
    sc = scenario(tmp_path, keys=())
    # The catalog takes names as patterns: "_" also matches the X of CXST,
    # which it lists first.
    sc.data["tables"] = []
    sc.table("LIB", "CXST", [{"name": "ID", "data_type": 12, "type_name": "VARCHAR", "column_size": 3}])
    sc.table("LIB", "C_ST", CUST_COLUMNS)
    sc.rule(merge_text(1, table="C_ST"), row_count=1)
    merge = await sync_for(sc)
    report = await merge("LIB", "C_ST", cust(1), ["ID"])
    assert report.rows_affected == 1


async def test_every_column_a_key_leaves_out_the_update_clause(tmp_path, sync_for):
    sc = scenario(tmp_path)
    text = merge_text(1, "(CAST(? AS INTEGER))", columns=("ID",))
    assert "WHEN MATCHED" not in text
    sc.rule(text, row_count=1)
    merge = await sync_for(sc)
    report = await merge("LIB", "CUST", [{"ID": 7}])
    assert (report.rows_affected, report.used_merge) == (1, True)


async def test_a_column_the_catalog_does_not_describe_keeps_a_bare_marker(tmp_path, sync_for):
    sc = scenario(tmp_path, described=CUST_COLUMNS[:2])
    group = "(CAST(? AS INTEGER),CAST(? AS VARCHAR(40)),?)"
    sc.rule(merge_text(2, group), row_count=2)
    merge = await sync_for(sc)
    report = await merge("LIB", "CUST", cust(2))
    assert report.rows_affected == 2


async def test_the_unique_index_columns_are_the_keys_each_once_when_there_is_no_primary_key(tmp_path, sync_for):
    sc = scenario(tmp_path, keys=())
    sc.data["rules"] = [r for r in sc.data["rules"] if r.get("exact") != UQ_SQL]
    # A NULL is no name; a repeated name counts once.
    sc.rule(UQ_SQL, columns=["COLUMN_NAME"], rows=[["NAME"], [None], ["ID"], ["NAME"]])
    sc.rule(merge_text(1, keys=("NAME", "ID")), row_count=1)
    merge = await sync_for(sc)
    report = await merge("LIB", "CUST", cust(1))
    assert (report.rows_affected, report.used_merge) == (1, True)


async def test_a_failing_key_lookup_is_raised_and_the_second_query_not_tried(tmp_path, sync_for):
    sc = scenario(tmp_path)
    sc.data["rules"] = [r for r in sc.data["rules"] if r.get("exact") != PK_SQL]
    sc.rule(PK_SQL, error=NO_VIEW)
    merge = await sync_for(sc)
    with pytest.raises(vantorel.SqlSyntaxError, match="42704"):
        await merge("LIB", "CUST", cust(2))
    assert [line["sql"] for line in sc.executions()] == [PK_SQL]


async def test_parallel_workers_split_the_chunks(tmp_path, sync_for):
    sc = scenario(tmp_path)
    # Slow enough that every worker takes a chunk before the first is done.
    sc.rule(merge_text(1), row_count=1, delay_ms=150)
    merge = await sync_for(sc, merge_chunk_size=1, pool_size=3)
    report = await merge("LIB", "CUST", cust(6))
    assert (report.rows_affected, report.batches) == (6, 6)
    sent = merges(sc)
    assert sorted(values(line)[0] for line in sent) == list(range(6))
    assert len({line["conn"] for line in sent}) == 3


async def test_a_failing_chunk_under_fail_fast_is_raised_and_stops_the_rest(tmp_path, sync_for):
    sc = scenario(tmp_path)
    sc.rule(merge_text(2), answers=[{"row_count": 2}, {"error": DUPLICATE}])
    sc.rule(merge_text(1), row_count=1)
    merge = await sync_for(sc, merge_chunk_size=2)
    with pytest.raises(vantorel.IntegrityError, match="23505"):
        await merge("LIB", "CUST", cust(7), max_workers=1)
    # Stopped after the failing second chunk: the others never ran.
    assert len(merges(sc)) == 2
