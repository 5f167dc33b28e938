"""Streams: read a large result a batch at a time, leave early, cancel.

The engine has one connection here, so each stream must give it back for the
next statement to run: `async with` does that on every way out of the block.

Connection as in quickstart.py: DB_SYSTEM_DEMO_DEV, DB_USER_DEMO_DEV,
DB_PASSWORD_DEMO_DEV (optionally DB_DRIVER) and DEMO_SCHEMA.
"""

import asyncio
import contextlib
import os

import vantorel
from vantorel import BlockingEngine, Db2iEngine, EngineOptions

vantorel.load_dotenv()
HISTORY = f"{os.environ['DEMO_SCHEMA']}.DEMO_HISTORY"
ROWS = 20_000
QUERY = f"SELECT ID, AMOUNT FROM {HISTORY} ORDER BY ID"


async def fill(engine: Db2iEngine) -> None:
    with contextlib.suppress(vantorel.QueryError):  # not there yet
        await engine.execute(f"DROP TABLE {HISTORY}")
    await engine.execute(f"CREATE TABLE {HISTORY} (ID INTEGER NOT NULL PRIMARY KEY, AMOUNT INTEGER)")
    await engine.executebatch(f"INSERT INTO {HISTORY} (ID, AMOUNT) VALUES (?, ?)", [(i, i % 97) for i in range(1, ROWS + 1)])


async def main() -> None:
    async with await Db2iEngine.from_env("demo", options=EngineOptions(pool_size=1)) as engine:
        await fill(engine)

        # Every row, 5,000 at a time: memory holds the batches read ahead, never the whole result.
        async with await engine.stream(QUERY, batch_size=5000) as stream:
            rows = batches = 0
            async for batch in stream:
                rows += len(batch)
                batches += 1
        print(f"all: {rows} rows in {batches} batches")

        # Leaving early: the block's end closes the statement and returns the connection.
        async with await engine.stream(QUERY, batch_size=100) as stream:
            async for batch in stream:
                print(f"early exit: first batch of {len(batch)} rows, columns {stream.columns}")
                break

        # Cancel: the database stops the statement; the next step ends the loop.
        async with await engine.stream(QUERY, batch_size=1000) as stream:
            seen = 0
            async for batch in stream:
                seen += len(batch)
                if seen >= 3000:
                    stream.cancel()
        print(f"cancelled after {seen} of {ROWS} rows")

        # A time limit on one batch: a timed-out wait loses no rows, the batch
        # is the next wait's.
        async with await engine.stream(QUERY, batch_size=1000) as stream:
            async with asyncio.timeout(30):
                first = await anext(stream)
            print(f"first batch within the time limit: {len(first)} rows")

        print(f"the connection is free again: {await engine.fetch_value(f'SELECT COUNT(*) FROM {HISTORY}')} rows")


def blocking() -> None:
    # The same from plain code; a stream of BlockingEngine is a plain iterator.
    engine = BlockingEngine.from_env("demo")
    try:
        batches = [len(batch) for batch in engine.stream(QUERY, batch_size=8000)]
        print(f"blocking: batches of {batches} rows")
        engine.execute(f"DROP TABLE {HISTORY}")
    finally:
        engine.close()


if __name__ == "__main__":
    asyncio.run(main())
    blocking()
