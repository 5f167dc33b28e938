"""Table sync on the sandbox: merging records into a table (plain INSERT
when no key is known, since PostgreSQL cannot run the MERGE text), copying a
table or a query's result from one database into the other, and the checks
made before any of it touches a connection.

Every statement commits on its own, so the rows one statement inserted share
one xmin: grouping a table by xmin shows how the rows were cut into
statements."""

from __future__ import annotations

import asyncio
import datetime
import decimal
import inspect
import os

import pytest

import vantorel
from vantorel import BlockingEngine, Credentials, Db2iEngine, EngineOptions

NOT_A_DICT = "error de parametro: merge(): cada record debe ser un dict"
EMPTY = 'MergeReport(rows_affected=0, batches=0, used_merge=false, warning=Some("merge(): records vacio, nada para hacer"))'
MERGE_SYNC_ONLY = "uso invalido de la interfaz: merge_sync solo esta disponible via BlockingEngine.table_sync()"
TRANSFER_SYNC_ONLY = "uso invalido de la interfaz: transfer_sync solo esta disponible via BlockingEngine.table_sync()"
NO_SOURCE = "uso invalido de la interfaz: transfer() requiere que table_sync(source=...) se cree con un engine origen"
NO_SOURCE_SYNC = ("uso invalido de la interfaz: transfer_sync() requiere que table_sync(source=...) se cree con un "
                  "engine origen")


def no_key_warning(schema: str, table: str) -> str:
    return f"{schema}.{table} no tiene PK/indice unico en el catalogo -- se hizo INSERT simple, no MERGE"


def credentials_for(sandbox, database: str, password: str | None = None) -> Credentials:
    return Credentials.from_connection_string(
        f"DRIVER=IBM i Access ODBC Driver;SYSTEM={sandbox.host};UID={sandbox.user};"
        f"PWD={sandbox.password if password is None else password};DATABASE={database};")


class Side:
    """A TableSync of either engine kind, its methods called the way that
    kind is meant to be used (the blocking ones off the loop's thread)."""

    def __init__(self, sync, blocking: bool) -> None:
        self.sync = sync
        self.blocking = blocking

    async def merge(self, *args, **kwargs):
        if self.blocking:
            return await asyncio.to_thread(self.sync.merge_sync, *args, **kwargs)
        return await self.sync.merge(*args, **kwargs)

    async def transfer(self, *args, **kwargs):
        if self.blocking:
            return await asyncio.to_thread(self.sync.transfer_sync, *args, **kwargs)
        return await self.sync.transfer(*args, **kwargs)


@pytest.fixture(params=["async", "blocking"])
async def syncs(request, sandbox):
    """Makes a Side: destination on `dest` database, optional source on the
    main one, both with the given options."""
    engines = []

    async def make(dest: str | None = None, with_source: bool = False, password: str | None = None,
                   **options) -> Side:
        opts = EngineOptions(**options)
        creds = [credentials_for(sandbox, dest or sandbox.database, password)]
        if with_source:
            creds.append(credentials_for(sandbox, sandbox.database))
        made = []
        for c in creds:
            if request.param == "async":
                made.append(await Db2iEngine.connect(c, opts))
            else:
                made.append(BlockingEngine.connect(c, opts))
        engines.extend(made)
        sync = made[0].table_sync(made[1]) if with_source else made[0].table_sync()
        return Side(sync, request.param == "blocking")

    yield make
    for engine in engines:
        engine.close()


@pytest.fixture
def tables(sandbox, request):
    """Table names unique to this test, dropped from both databases after it."""
    made: list[tuple[str, str]] = []

    def name(suffix: str, database: str | None = None) -> str:
        table = f"ts_{request.node.name.split('[')[0][-30:]}_{suffix}_{os.getpid()}".lower()
        db = database or sandbox.database
        sandbox.psql(f"DROP TABLE IF EXISTS {table}", database=db)
        made.append((table, db))
        return table

    yield name
    for table, db in made:
        sandbox.psql(f"DROP TABLE IF EXISTS {table}", database=db)


def statement_sizes(sandbox, table: str, database: str | None = None) -> list[int]:
    out = sandbox.psql(f"SELECT count(*) FROM {table} GROUP BY xmin::text ORDER BY min(id)", database=database)
    return [int(n) for n in out.split()]


def records(n: int) -> list[dict]:
    out = []
    for i in range(n):
        out.append({
            "id": i,
            "amount": None if i % 5 == 4 else decimal.Decimal(f"{'-' if i % 2 else ''}{i}.{i % 100:02d}"),
            "day": datetime.date(2024, 1, 1) + datetime.timedelta(days=i),
            "stamp": datetime.datetime(2024, 1, 31, 13, 45, 6, (i * 7919) % 1_000_000),
            "name": f"fila {i} ñ 😀𝄞",
        })
    return out


TYPED = "(id integer, amount numeric(12,2), day date, stamp timestamp, name text)"


# --- merge ------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("keys, table_ddl", [
    ([], "(id integer PRIMARY KEY, amount numeric(12,2), day date, stamp timestamp, name text)"),
    (None, TYPED),
], ids=["primary_key=[] skips the catalog", "a table without key or unique index"])
async def test_merge_without_a_key_writes_plain_inserts_with_the_warning(syncs, sandbox, tables, keys, table_ddl):
    table = tables("m")
    sandbox.psql(f"CREATE TABLE {table} {table_ddl}")
    side = await syncs(merge_chunk_size=400)
    rows = records(1000)
    report = await side.merge("public", table, rows, primary_key=keys)
    assert (report.rows_affected, report.batches, report.used_merge) == (1000, 3, False)
    assert report.warning == no_key_warning("public", table)
    assert repr(report) == (f"MergeReport(rows_affected=1000, batches=3, used_merge=false, "
                            f"warning=Some(\"{no_key_warning('public', table)}\"))")
    assert statement_sizes(sandbox, table) == [400, 400, 200]
    engine = await Db2iEngine.connect(credentials_for(sandbox, sandbox.database))
    try:
        stored = await engine.fetch_all(f"SELECT id, amount, day, stamp, name FROM {table} ORDER BY id")
    finally:
        engine.close()
    assert stored == rows


async def test_merge_takes_the_first_records_keys_as_columns(syncs, sandbox, tables):
    table = tables("m")
    sandbox.psql(f"CREATE TABLE {table} (id integer, x text)")
    side = await syncs()
    # A key the first record lacks is ignored; the order is the first record's.
    report = await side.merge("public", table, iter([{"id": 1}, {"x": "no", "id": 2}]), primary_key=[])
    assert report.rows_affected == 2
    assert sandbox.psql(f"SELECT id, coalesce(x, '-') FROM {table} ORDER BY id") == "1|-\n2|-"


@pytest.mark.parametrize("given", [[], [{}, {}], iter(()), ({} for _ in range(3))],
                         ids=["empty list", "empty dicts", "empty iterator", "generator of empty dicts"])
async def test_nothing_to_merge_gives_the_empty_report_without_a_connection(syncs, sandbox, given):
    # A wrong password: any connection attempt would fail.
    side = await syncs(password="wrong")
    report = await side.merge("public", "no_such_table", given)
    assert repr(report) == EMPTY
    assert (report.rows_affected, report.batches, report.used_merge) == (0, 0, False)


@pytest.mark.parametrize("given, error, message", [
    ([{"id": 1, "name": "a"}, {"id": 2}], vantorel.ParameterError,
     'error de parametro: merge(): falta la columna "name" en un record -- todos los records deben tener las mismas '
     'keys'),
    ([{'a"b\\': 1}, {}], vantorel.ParameterError,
     'error de parametro: merge(): falta la columna "a\\"b\\\\" en un record -- todos los records deben tener las '
     'mismas keys'),
    ([{"id": 1}, ("id", 2)], vantorel.ParameterError, NOT_A_DICT),
    ([["id", 1]], vantorel.ParameterError, NOT_A_DICT),
    ([{1: "x"}], TypeError, "merge(): record keys must be str, not int"),
    ([{"id": object()}], TypeError, None),
], ids=["missing column", "quoted column name", "a tuple later", "a list first", "non-str key", "unconvertible"])
async def test_record_errors_are_raised_by_the_call_before_any_connection(syncs, given, error, message):
    side = await syncs(password="wrong")
    with pytest.raises(error) as caught:
        await side.merge("public", "t", given)
    if message is not None:
        assert str(caught.value) == message


async def test_merge_sync_and_transfer_sync_need_a_blocking_engines_table_sync(sandbox, credentials):
    engine = await Db2iEngine.connect(credentials)
    other = await Db2iEngine.connect(credentials)
    try:
        sync = engine.table_sync()
        # Records are checked first.
        with pytest.raises(vantorel.ParameterError, match="cada record debe ser un dict"):
            sync.merge_sync("public", "t", [1])
        with pytest.raises(vantorel.InterfaceError) as caught:
            sync.merge_sync("public", "t", [{"id": 1}])
        assert str(caught.value) == MERGE_SYNC_ONLY
        # Without source the missing source is what is reported.
        with pytest.raises(vantorel.InterfaceError) as caught:
            sync.transfer_sync("a", "b", "c", "d")
        assert str(caught.value) == NO_SOURCE_SYNC
        with pytest.raises(vantorel.InterfaceError) as caught:
            engine.table_sync(other).transfer_sync("a", "b", "c", "d")
        assert str(caught.value) == TRANSFER_SYNC_ONLY
        with pytest.raises(vantorel.InterfaceError) as caught:
            await sync.transfer("a", "b", "c", "d")
        assert str(caught.value) == NO_SOURCE
    finally:
        engine.close()
        other.close()


async def test_a_blocking_engines_table_sync_also_gives_awaitables(sandbox, tables):
    table = tables("m")
    sandbox.psql(f"CREATE TABLE {table} (id integer)")
    engine = BlockingEngine.connect(credentials_for(sandbox, sandbox.database))
    try:
        sync = engine.table_sync()
        future = sync.merge("public", table, [{"id": 1}, {"id": 2}])
        assert isinstance(future, asyncio.Future)
        assert (await future).rows_affected == 2
        with pytest.raises(vantorel.InterfaceError) as caught:
            await sync.transfer("a", "b", "c", "d")
        assert str(caught.value) == NO_SOURCE
    finally:
        engine.close()


async def test_merge_chunk_size_0_writes_one_row_per_statement(syncs, sandbox, tables):
    table = tables("m")
    sandbox.psql(f"CREATE TABLE {table} (id integer, v text)")
    side = await syncs(merge_chunk_size=0)
    report = await side.merge("public", table, [{"id": i, "v": str(i)} for i in range(5)])
    assert (report.rows_affected, report.batches) == (5, 5)
    assert statement_sizes(sandbox, table) == [1] * 5


async def test_a_lower_case_table_name_finds_no_key_and_a_failing_insert_is_raised(syncs, sandbox, tables):
    table = tables("m")
    sandbox.psql(f"CREATE TABLE {table} (id integer PRIMARY KEY, v varchar(20))")
    side = await syncs()
    # The catalog compares names as given: an upper-case name is another table.
    with pytest.raises(vantorel.SqlSyntaxError, match=r"42P01"):
        await side.merge("public", table.upper(), [{"id": 1, "v": "a"}])
    # The lower-case name has its key, but PostgreSQL cannot run the MERGE
    # (it reads the t. of the SET target as a column): that error comes back.
    with pytest.raises(vantorel.QueryError, match='column "t" of relation'):
        await side.merge("public", table, [{"id": 1, "v": "a"}])
    assert sandbox.psql(f"SELECT count(*) FROM {table}") == "0"


# --- transfer -----------------------------------------------------------------------------------------------------


SOURCE_DDL = ("(id integer PRIMARY KEY, amount numeric(14,4), day date, stamp timestamp, ratio double precision, "
              "name varchar(60), code char(6), data bytea, flag boolean)")
DEST_DDL = ("(id integer, amount numeric(14,4), day date, stamp timestamp, ratio double precision, "
            "name varchar(60), code char(6), data bytea, flag boolean)")
EVERY_COLUMN = "id, amount, day, stamp, ratio, name, code, data, flag"


def fill_source(sandbox, table: str, n: int) -> None:
    sandbox.psql(f"CREATE TABLE {table} {SOURCE_DDL}")
    sandbox.psql(
        f"INSERT INTO {table} SELECT g, CASE WHEN g % 9 = 0 THEN NULL ELSE (g * 1.0001 - 5000)::numeric(14,4) END, "
        "date '2020-02-29' + g, timestamp '2024-01-31 13:45:06' + g * interval '1.000007 second', "
        "CASE WHEN g % 11 = 0 THEN NULL ELSE g / 7.0 END, 'fila ' || g || ' ñ 😀', "
        "lpad((g % 1000)::text, 3), CASE WHEN g % 13 = 0 THEN NULL ELSE decode(lpad(to_hex(g), 8, '0'), 'hex') END, "
        f"g % 2 = 0 FROM generate_series(1, {n}) g")


def dump(sandbox, table: str, database: str, columns: str = EVERY_COLUMN) -> str:
    return sandbox.psql(f"SELECT {columns} FROM {table} ORDER BY id", database=database)


async def test_transfer_copies_every_row_and_value_in_chunks(syncs, sandbox, tables):
    source = tables("src")
    dest = tables("dst", sandbox.dest_database)
    fill_source(sandbox, source, 20_000)
    sandbox.psql(f"CREATE TABLE {dest} {DEST_DDL}", database=sandbox.dest_database)
    side = await syncs(dest=sandbox.dest_database, with_source=True, merge_chunk_size=7000)
    report = await side.transfer("public", source, "public", dest)
    assert report.rows_affected == 20_000
    assert report.used_merge is False
    assert report.warning == no_key_warning("public", dest)
    # Chunks of 7000 rows, each cut into statements under the length budget.
    sizes = statement_sizes(sandbox, dest, sandbox.dest_database)
    assert sum(sizes) == 20_000 and report.batches == len(sizes)
    assert max(sizes) <= 7000
    assert dump(sandbox, dest, sandbox.dest_database) == dump(sandbox, source, sandbox.database)


async def test_transfer_with_select_sql_writes_only_its_columns(syncs, sandbox, tables):
    source = tables("src")
    dest = tables("dst", sandbox.dest_database)
    fill_source(sandbox, source, 50)
    sandbox.psql(f"CREATE TABLE {dest} (id integer, name varchar(60), note text DEFAULT 'kept')",
                 database=sandbox.dest_database)
    side = await syncs(dest=sandbox.dest_database, with_source=True, merge_chunk_size=0)
    report = await side.transfer("public", source, "public", dest,
                                 select_sql=f"SELECT id, name FROM {source} WHERE id > 40")
    # merge_chunk_size 0: one row fetched and written at a time.
    assert (report.rows_affected, report.batches) == (10, 10)
    assert dump(sandbox, dest, sandbox.dest_database, "id, name, note") == sandbox.psql(
        f"SELECT id, name, 'kept' FROM {source} WHERE id > 40 ORDER BY id")


async def test_transfer_of_a_select_without_columns_is_a_syntax_error(syncs, sandbox, tables):
    source = tables("src")
    fill_source(sandbox, source, 3)
    side = await syncs(dest=sandbox.dest_database, with_source=True)
    select = f"SELECT FROM {source}"
    with pytest.raises(vantorel.SqlSyntaxError) as caught:
        await side.transfer("public", source, "public", "whatever", select_sql=select)
    assert str(caught.value) == f"error de consulta [42S02]: transfer(): el SELECT no devolvio columnas: {select}"


async def test_transfer_default_select_uses_the_names_as_given(syncs, sandbox, tables):
    side = await syncs(dest=sandbox.dest_database, with_source=True)
    # Unquoted: PostgreSQL folds them, so a mixed-case name finds its table;
    # a missing one reports the server's error.
    source = tables("src")
    dest = tables("dst", sandbox.dest_database)
    fill_source(sandbox, source, 5)
    sandbox.psql(f"CREATE TABLE {dest} {DEST_DDL}", database=sandbox.dest_database)
    report = await side.transfer("PUBLIC", source.upper(), "public", dest)
    assert report.rows_affected == 5
    with pytest.raises(vantorel.SqlSyntaxError, match="42P01"):
        await side.transfer("public", "no_such_table_here", "public", dest)


@pytest.mark.parametrize("chunk", [10, 7000], ids=["a chunk at a time", "read ahead"])
async def test_a_failing_write_ends_the_transfer_keeps_earlier_rows_and_returns_the_connections(
        syncs, sandbox, tables, chunk):
    source = tables("src")
    dest = tables("dst", sandbox.dest_database)
    fill_source(sandbox, source, 3000)
    sandbox.psql(f"CREATE TABLE {dest} {DEST_DDL}; CREATE UNIQUE INDEX ON {dest} (id) WHERE id = 2500",
                 database=sandbox.dest_database)
    sandbox.psql(f"INSERT INTO {dest} (id) VALUES (2500)", database=sandbox.dest_database)
    # One connection each: a lease kept by the failed transfer would make
    # the next one wait for it.
    side = await syncs(dest=sandbox.dest_database, with_source=True, merge_chunk_size=chunk, pool_size=1)
    # The unique index is a key to the catalog; writing through plain INSERTs
    # needs primary_key=[].
    with pytest.raises(vantorel.IntegrityError):
        await side.transfer("public", source, "public", dest, primary_key=[],
                            select_sql=f"SELECT {EVERY_COLUMN} FROM {source} ORDER BY id")
    written = [int(n) for n in sandbox.psql(f"SELECT id FROM {dest} WHERE id <> 2500 ORDER BY id",
                                            database=sandbox.dest_database).split()]
    # The statements before the failing one, and nothing after it.
    assert written == list(range(1, len(written) + 1)) and len(written) < 2499
    if chunk == 10:
        assert len(written) == 2490
    report = await side.transfer("public", source, "public", dest, primary_key=[],
                                 select_sql=f"SELECT {EVERY_COLUMN} FROM {source} WHERE id > 2500")
    assert report.rows_affected == 500


async def test_cancelling_a_transfer_stops_it_and_returns_both_connections(sandbox, tables):
    source = tables("src")
    dest = tables("dst", sandbox.dest_database)
    fill_source(sandbox, source, 200)
    # Every row written takes 20 ms.
    sandbox.psql(f"CREATE TABLE {dest} {DEST_DDL}; ALTER TABLE {dest} ADD COLUMN pause integer "
                 "DEFAULT length(pg_sleep(0.02)::text)", database=sandbox.dest_database)
    src = await Db2iEngine.connect(credentials_for(sandbox, sandbox.database))
    dst = await Db2iEngine.connect(credentials_for(sandbox, sandbox.dest_database),
                                   EngineOptions(merge_chunk_size=5))
    try:
        future = dst.table_sync(src).transfer("public", source, "public", dest, select_sql=(
            f"SELECT {EVERY_COLUMN} FROM {source}"))
        count = f"SELECT count(*) FROM {dest}"
        deadline = asyncio.get_running_loop().time() + 15
        while int(await asyncio.to_thread(sandbox.psql, count, sandbox.dest_database)) < 10:
            assert asyncio.get_running_loop().time() < deadline, "no rows written"
            await asyncio.sleep(0.05)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        # The copy stops at a chunk's end soon after (how soon depends on
        # the machine's load): the count settles well short of every row...
        settled, last = 0, -1
        deadline = asyncio.get_running_loop().time() + 15
        while settled < 5:
            assert asyncio.get_running_loop().time() < deadline, "the copy went on after the cancel"
            now = int(await asyncio.to_thread(sandbox.psql, count, sandbox.dest_database))
            settled = settled + 1 if now == last else 0
            last = now
            await asyncio.sleep(0.1)
        assert last < 200
        # ...and both engines work afterwards.
        assert await dst.fetch_value("SELECT 1") == 1
        assert await src.fetch_value("SELECT 1") == 1
    finally:
        src.close()
        dst.close()


# --- the surface ----------------------------------------------------------------------------------------------------


async def test_table_sync_source_must_be_an_engine_of_the_same_kind(sandbox, credentials):
    engine = await Db2iEngine.connect(credentials)
    blocking = BlockingEngine.connect(credentials)
    try:
        for owner, other in ((engine, blocking), (blocking, engine)):
            with pytest.raises(TypeError, match="source"):
                owner.table_sync(other)
            with pytest.raises(TypeError, match="source"):
                owner.table_sync(source="x")
        assert type(engine.table_sync(source=None)) is vantorel.TableSync
        assert type(blocking.table_sync(blocking)) is vantorel.TableSync
    finally:
        engine.close()
        blocking.close()


@pytest.mark.parametrize("kwargs, error", [
    ({"primary_key": "id"}, "primary_key"),
    ({"primary_key": ["id", 3]}, "primary_key"),
    ({"primary_key": 5}, "primary_key"),
    ({"max_workers": -1}, None),
    ({"max_workers": "2"}, "max_workers"),
], ids=["a str", "a non-str item", "an int", "negative workers", "str workers"])
async def test_argument_errors_are_raised_at_call_time(credentials, kwargs, error):
    engine = BlockingEngine.connect(credentials)
    try:
        with pytest.raises((TypeError, OverflowError)) as caught:
            engine.table_sync().merge_sync("public", "t", [{"id": 1}], **kwargs)
        if error:
            assert error in str(caught.value)
    finally:
        engine.close()


@pytest.mark.parametrize("cls, name, signature", [
    (Db2iEngine, "table_sync", "($self, source=None)"),
    (BlockingEngine, "table_sync", "($self, source=None)"),
    (vantorel.TableSync, "merge", "($self, schema, table, records, primary_key=None, *, max_workers=None)"),
    (vantorel.TableSync, "merge_sync", "($self, schema, table, records, primary_key=None, *, max_workers=None)"),
    (vantorel.TableSync, "transfer",
     "($self, source_schema, source_table, dest_schema, dest_table, *, select_sql=None, primary_key=None)"),
    (vantorel.TableSync, "transfer_sync",
     "($self, source_schema, source_table, dest_schema, dest_table, *, select_sql=None, primary_key=None)"),
])
def test_text_signatures(cls, name, signature):
    assert getattr(cls, name).__text_signature__ == signature


def test_classes_belong_to_vantorel_and_have_no_constructor():
    for cls in (vantorel.TableSync, vantorel.MergeReport):
        assert cls.__module__ == "vantorel"
        with pytest.raises(TypeError):
            cls()
    assert inspect.getdoc(vantorel.TableSync.merge) in (None, "")
    assert "sincronica" in vantorel.TableSync.merge_sync.__doc__


async def test_report_attributes_are_read_only(syncs):
    side = await syncs(password="wrong")
    report = await side.merge("public", "t", [])
    for name in ("rows_affected", "batches", "used_merge", "warning"):
        with pytest.raises(AttributeError):
            setattr(report, name, 1)
