"""Connect and query: create a table, insert rows and read them back, once
from asyncio code and once from plain synchronous code.

The connection comes from the environment (or a .env file in the current
directory or above): DB_SYSTEM_DEMO_DEV, DB_USER_DEMO_DEV and
DB_PASSWORD_DEMO_DEV (DEV is $APP_ENV when that is set), and DB_DRIVER if
the IBM i Access ODBC driver is installed under another name. DEMO_SCHEMA is
the library the demo table goes into.

`make demo` runs it against a sandbox database.
"""

import asyncio
import contextlib
import datetime
import os
import time
from decimal import Decimal

import vantorel
from vantorel import BlockingEngine, Db2iEngine, EngineOptions

vantorel.load_dotenv()
ORDERS = f"{os.environ['DEMO_SCHEMA']}.DEMO_ORDERS"

ROWS = [
    (1, "ACME", Decimal("1250.50"), datetime.date(2026, 1, 15)),
    (2, "GLOBEX", Decimal("99.99"), datetime.date(2026, 2, 3)),
    (3, "INITECH", Decimal("4200.00"), datetime.date(2026, 3, 28)),
]


async def with_asyncio() -> None:
    print("== Db2iEngine (asyncio)")
    async with await Db2iEngine.from_env("demo", options=EngineOptions(pool_size=4)) as engine:
        with contextlib.suppress(vantorel.QueryError):  # not there yet
            await engine.execute(f"DROP TABLE {ORDERS}")
        await engine.execute(
            f"CREATE TABLE {ORDERS} (ID INTEGER NOT NULL PRIMARY KEY, CUSTOMER VARCHAR(40),"
            " AMOUNT DECIMAL(12, 2), ORDERED DATE, NOTE CHAR(10))"
        )
        for row in ROWS:
            await engine.execute(
                f"INSERT INTO {ORDERS} (ID, CUSTOMER, AMOUNT, ORDERED, NOTE) VALUES (?, ?, ?, ?, ?)", [*row, "new"]
            )
        count = await engine.fetch_value(f"SELECT COUNT(*) FROM {ORDERS}")
        print(f"rows in {ORDERS}: {count}")
        for order in await engine.fetch_all(f"SELECT * FROM {ORDERS} WHERE AMOUNT > ? ORDER BY ID", [100]):
            print(f"  {order}")

        # Many statements at once share the pool of four connections.
        started = time.perf_counter()
        totals = await asyncio.gather(
            *(engine.fetch_value(f"SELECT SUM(AMOUNT) FROM {ORDERS} WHERE ID <= ?", [i % 3 + 1]) for i in range(200))
        )
        print(f"200 concurrent queries in {time.perf_counter() - started:.3f} s, largest total {max(totals)}")


def with_blocking() -> None:
    print("== BlockingEngine (plain code)")
    engine = BlockingEngine.from_env("demo")
    try:
        engine.execute(f"UPDATE {ORDERS} SET NOTE = ? WHERE ID = ?", ["shipped", 2])
        print(f"  {engine.fetch_one(f'SELECT ID, CUSTOMER, NOTE FROM {ORDERS} WHERE ID = ?', [2])}")
        print(f"  customers: {engine.fetch_column(f'SELECT CUSTOMER FROM {ORDERS} ORDER BY ID')}")
        try:
            engine.execute(f"INSERT INTO {ORDERS} (ID, CUSTOMER) VALUES (?, ?)", [1, "DUPLICATE"])
        except vantorel.IntegrityError as exc:
            print(f"  duplicate key refused: {type(exc).__name__}")
        engine.execute(f"DROP TABLE {ORDERS}")
    finally:
        engine.close()


if __name__ == "__main__":
    print(f"vantorel {vantorel.__version__}")
    asyncio.run(with_asyncio())
    with_blocking()
    print("done")
