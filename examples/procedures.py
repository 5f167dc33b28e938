"""Stored procedures: OUT values and every result set of a CALL, the same
arguments by position, and a stream of a large result set by set.

The program creates the procedure it calls, in the library DEMO_SCHEMA. The
connection as in quickstart.py: DB_SYSTEM_DEMO_DEV, DB_USER_DEMO_DEV,
DB_PASSWORD_DEMO_DEV (optionally DB_DRIVER).
"""

import asyncio
import os

import vantorel
from vantorel import BlockingEngine, Db2iEngine

vantorel.load_dotenv()
SCHEMA = os.environ["DEMO_SCHEMA"]
PROC = "DEMO_POWERS"

# Two result sets: the squares and the cubes of 1..UP_TO.
CREATE = f"""CREATE OR REPLACE PROCEDURE {SCHEMA}.{PROC}
    (IN UP_TO INTEGER, OUT TOTAL BIGINT, OUT MESSAGE VARCHAR(40))
  LANGUAGE SQL
  DYNAMIC RESULT SETS 2
BEGIN
  DECLARE SQUARES CURSOR WITH RETURN FOR
    WITH N (I) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT I + 1 FROM N WHERE I < UP_TO)
    SELECT I AS N, BIGINT(I) * I AS SQUARE FROM N;
  DECLARE CUBES CURSOR WITH RETURN FOR
    WITH N (I) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT I + 1 FROM N WHERE I < UP_TO)
    SELECT I AS N, BIGINT(I) * I * I AS CUBE_OF_N FROM N;
  SET TOTAL = BIGINT(UP_TO) * (UP_TO + 1) * (2 * UP_TO + 1) / 6;
  SET MESSAGE = 'sum of the squares';
  OPEN SQUARES;
  OPEN CUBES;
END"""


async def main() -> None:
    async with await Db2iEngine.from_env("demo") as engine:
        await engine.execute(CREATE)

        # Arguments by name; the OUT values come back typed by their declared type.
        result = await engine.call_proc(SCHEMA, PROC, {"UP_TO": 5})
        squares, cubes = result.result_sets
        print(f"OUT: {result.out_params}")
        print(f"squares: {[row['SQUARE'] for row in squares]}, cubes: {[row['CUBE_OF_N'] for row in cubes]}")

        # By position, in the catalog's order, None for OUT. Every value is
        # checked against its declared type before the CALL.
        result = await engine.call_proc_args(SCHEMA, PROC, [3, None, None])
        print(f"positional OUT: {result.out_params}")
        try:
            await engine.call_proc_args(SCHEMA, PROC, ["three", None, None])
        except vantorel.ProcValidationError as exc:
            print(f"refused before the CALL: {exc}")

        # A large result, a batch at a time, set after set; the OUT values
        # once every set has been read.
        async with await engine.call_proc_stream(SCHEMA, PROC, {"UP_TO": 5000}, batch_size=2000) as stream:
            async for set_index, rows in stream:
                print(f"  set {set_index} {stream.columns}: {len(rows)} rows, up to N={rows[-1]['N']}")
            print(f"stream OUT: {stream.out_params}")


def blocking() -> None:
    # The same from plain code, leaving the stream after its first batch.
    engine = BlockingEngine.from_env("demo")
    try:
        stream = engine.call_proc_args_stream(SCHEMA, PROC, [5000, None, None], batch_size=100)
        set_index, rows = next(stream)
        stream.close()  # frees the statement; out_params stays unavailable
        print(f"blocking: set {set_index} began with {len(rows)} rows")
        engine.execute(f"DROP PROCEDURE {SCHEMA}.{PROC}")
    finally:
        engine.close()


if __name__ == "__main__":
    asyncio.run(main())
    blocking()
