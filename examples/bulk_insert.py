"""Bulk insert: a list of rows goes in as multi-row INSERT statements. The
report says what ran; on several connections a failed statement is reported
as a TaskFailure while the others go on.

Connection as in quickstart.py: DB_SYSTEM_DEMO_DEV, DB_USER_DEMO_DEV,
DB_PASSWORD_DEMO_DEV (optionally DB_DRIVER) and DEMO_SCHEMA.
"""

import asyncio
import contextlib
import os
from decimal import Decimal

import vantorel
from vantorel import Db2iEngine, EngineOptions, plan_concurrency

vantorel.load_dotenv()
ITEMS = f"{os.environ['DEMO_SCHEMA']}.DEMO_ITEMS"
INSERT = f"INSERT INTO {ITEMS} (ID, NAME, PRICE) VALUES (?, ?, ?)"


async def main() -> None:
    # Up to 500 rows a statement.
    async with await Db2iEngine.from_env("demo", options=EngineOptions(batch_size=500)) as engine:
        with contextlib.suppress(vantorel.QueryError):  # not there yet
            await engine.execute(f"DROP TABLE {ITEMS}")
        await engine.execute(f"CREATE TABLE {ITEMS} (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), PRICE DECIMAL(9, 2))")

        # One connection, statement after statement; the first error would be raised.
        first = [(i, f"bolt {i}", Decimal(i) / 100) for i in range(1, 2501)]
        report = await engine.executebatch(INSERT, first)
        print(report)

        # Several connections share the rows, and a failed statement is
        # reported instead of raised. Row 1500 repeats a key already written.
        more = [(i, f"nut {i}", Decimal("0.25")) for i in range(2501, 4501)]
        more[1500] = (17, "duplicate", Decimal("0.25"))
        workers = plan_concurrency(len(more), 500, 4)
        parallel = await engine.batch_execute(INSERT, more, max_workers=workers)
        print(f"{parallel} on {workers} connections")
        for failure in parallel.failures:
            # Each statement commits on its own: the failed one's rows are missing, the others' stay.
            print(f"  {failure!r}")
            print(f"  not written: the rows of that statement, from row {failure.index} of the list")

        print(f"rows in the table: {await engine.fetch_value(f'SELECT COUNT(*) FROM {ITEMS}')}")
        await engine.execute(f"DROP TABLE {ITEMS}")


if __name__ == "__main__":
    asyncio.run(main())
