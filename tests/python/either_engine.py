"""One face for both engines in tests that run the same calls on each."""

from __future__ import annotations

import asyncio


class Bulk:
    """An engine of either kind; calling runs one of its methods and gives the
    result (the blocking engine's on a worker thread, away from the loop)."""

    def __init__(self, engine, blocking: bool) -> None:
        self.engine = engine
        self.blocking = blocking

    async def __call__(self, method: str, *args, **kwargs):
        call = getattr(self.engine, method)
        if self.blocking:
            return await asyncio.to_thread(call, *args, **kwargs)
        return await call(*args, **kwargs)

    def close(self) -> None:
        self.engine.close()
