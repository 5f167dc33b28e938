"""Whatever fails inside an operation, its future completes and its
connection comes back. An allocation failure is injected in turn at each
C++ allocation the event loop's thread makes for a fetch after the call:
in the steps that take the chunks, convert them and ask for more. Every one
must end the fetch with an exception (or let it succeed), never leave it
pending or keep its connection. (The producer's side of the same rule is
tested with the core, in tests/cpp.)"""

from __future__ import annotations

import asyncio

import pytest

import _vantorel_testing as testing

SQL = "SELECT g, 'r' || g AS t FROM generate_series(1, 3000) g"


@pytest.fixture
async def engine(sandbox):
    credentials = testing.credentials_type()(system=sandbox.host, user=sandbox.user, password=sandbox.password)
    options = testing.engine_options_type()(pool_size=1)
    engine = await testing.engine_type().connect(credentials, options)
    yield engine
    engine.close()


async def test_an_allocation_failure_on_the_loop_thread_never_leaves_a_fetch_pending(engine):
    failed = 0
    for n in range(1, 400):
        pending = engine.fetch_all(SQL)
        testing.fail_allocation(n)  # from here on: the steps on this thread
        try:
            rows = await asyncio.wait_for(pending, 30)  # a pending future ends the test here
        except (MemoryError, RuntimeError):
            failed += 1
        else:
            assert len(rows) == 3000
        finally:
            never_fired = testing.fail_allocation(0)
        # One connection in the pool: it came back.
        assert await asyncio.wait_for(engine.fetch_value("SELECT 1"), 30) == 1
        if never_fired:
            break  # past the last allocation a fetch makes on this thread
    else:
        pytest.fail("the fetch kept allocating: raise the bound")
    assert failed > 0
