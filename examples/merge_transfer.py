"""Merge and transfer with TableSync: upsert records into a table by its key,
then copy that table into another through a source engine.

Connection as in quickstart.py: DB_SYSTEM_DEMO_DEV, DB_USER_DEMO_DEV,
DB_PASSWORD_DEMO_DEV (optionally DB_DRIVER) and DEMO_SCHEMA.
"""

import asyncio
import contextlib
import os
from decimal import Decimal

import vantorel
from vantorel import Db2iEngine

vantorel.load_dotenv()
SCHEMA = os.environ["DEMO_SCHEMA"]
CUSTOMERS, COPY = "DEMO_CUSTOMERS", "DEMO_CUSTOMERS_COPY"


async def create_tables(engine: Db2iEngine) -> None:
    for table in (CUSTOMERS, COPY):
        with contextlib.suppress(vantorel.QueryError):  # not there yet
            await engine.execute(f"DROP TABLE {SCHEMA}.{table}")
        await engine.execute(
            f"CREATE TABLE {SCHEMA}.{table} (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), BALANCE DECIMAL(11, 2))"
        )


async def main() -> None:
    async with await Db2iEngine.from_env("demo") as dest:
        await create_tables(dest)

        # The first record's keys are the columns; the table's primary key
        # decides between update and insert.
        sync = dest.table_sync()
        report = await sync.merge(SCHEMA, CUSTOMERS, [
            {"ID": 1, "NAME": "Ana", "BALANCE": Decimal("10.50")},
            {"ID": 2, "NAME": "Luis", "BALANCE": Decimal("0.00")},
        ])
        print(f"first merge: {report}")
        report = await sync.merge(SCHEMA, CUSTOMERS, [
            {"ID": 2, "NAME": "Luis", "BALANCE": Decimal("99.90")},  # updated
            {"ID": 3, "NAME": "Eva", "BALANCE": Decimal("7.25")},  # inserted
        ])
        print(f"second merge: {report}")

        # Transfer reads from a source engine a chunk at a time. The source is
        # usually another system (Db2iEngine.from_env("demo", "prod") reads
        # DB_SYSTEM_DEMO_PROD, ...); here it is the same one.
        async with await Db2iEngine.from_env("demo") as source:
            copied = await dest.table_sync(source).transfer(SCHEMA, CUSTOMERS, SCHEMA, COPY)
        print(f"transfer: {copied}")
        for row in await dest.fetch_all(f"SELECT ID, NAME, BALANCE FROM {SCHEMA}.{COPY} ORDER BY ID"):
            print(f"  {row}")


if __name__ == "__main__":
    asyncio.run(main())
