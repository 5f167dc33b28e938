from __future__ import annotations

import asyncio
from collections.abc import Iterable, Sequence
from typing import Any, final

__version__: str

class VantorelError(Exception): ...
class ConfigurationError(VantorelError): ...
class ConnectError(VantorelError): ...
class PoolTimeout(ConnectError): ...
class InterfaceError(VantorelError): ...
class QueryError(VantorelError): ...
class SqlSyntaxError(QueryError): ...
class IntegrityError(QueryError): ...
class DataError(QueryError): ...
class OperationTimeout(QueryError): ...
class ParameterError(VantorelError): ...
class ProcValidationError(ParameterError): ...
class BulkFailure(VantorelError): ...
class MergeFailure(VantorelError): ...
class CatalogError(VantorelError): ...
class FeatureUnavailable(VantorelError): ...

@final
class Credentials:
    """Which IBM i system to reach, as which user, through which ODBC driver.

    The password has no getter and is redacted in repr. system, user and
    driver are None only for credentials made by from_connection_string.
    """

    def __init__(self, *, system: str, user: str, password: str, driver: str | None = None) -> None: ...
    @staticmethod
    def from_dsn(dsn: str) -> Credentials: ...
    @staticmethod
    def from_env(client_code: str, environment: str | None = None) -> Credentials: ...
    @staticmethod
    def from_connection_string(dsn: str) -> Credentials: ...
    @property
    def system(self) -> str | None: ...
    @property
    def user(self) -> str | None: ...
    @property
    def driver(self) -> str | None: ...

@final
class EngineOptions:
    """The tunables of an engine; the engine copies them when it is created."""

    pool_size: int
    login_timeout: int
    query_timeout: int
    batch_size: int
    max_workers: int
    min_rows_per_worker: int
    merge_chunk_size: int
    merge_max_workers: int
    stream_batch_size: int
    prefetch_batches: int
    max_statement_units: int
    decimal_mode: str
    strip_char_padding: bool
    def __init__(
        self,
        *,
        pool_size: int = ...,
        login_timeout: int = ...,
        query_timeout: int = ...,
        batch_size: int = ...,
        max_workers: int = ...,
        min_rows_per_worker: int = ...,
        merge_chunk_size: int = ...,
        merge_max_workers: int = ...,
        stream_batch_size: int = ...,
        prefetch_batches: int = ...,
        max_statement_units: int = ...,
        decimal_mode: str = ...,
        strip_char_padding: bool = ...,
    ) -> None: ...
    @staticmethod
    def from_env() -> EngineOptions: ...

def load_dotenv(path: str | None = None) -> bool: ...

@final
class BatchStream:
    """Batches of a SELECT read ahead by a background task (from Db2iEngine.stream)."""

    @property
    def columns(self) -> list[str]: ...
    def __aiter__(self) -> BatchStream: ...
    def __anext__(self) -> asyncio.Future[list[dict[str, Any]]]: ...
    def cancel(self) -> None: ...
    def aclose(self) -> asyncio.Future[None]: ...
    def __aenter__(self) -> asyncio.Future[BatchStream]: ...
    def __aexit__(
        self, _exc_type: object = None, _exc_value: object = None, _traceback: object = None
    ) -> asyncio.Future[None]: ...

@final
class BlockingBatchStream:
    """Batches of a SELECT, one blocking fetch per step (from BlockingEngine.stream)."""

    @property
    def columns(self) -> list[str]: ...
    def __iter__(self) -> BlockingBatchStream: ...
    def __next__(self) -> list[dict[str, Any]]: ...

@final
class Db2iEngine:
    """Asynchronous engine: every database method returns an asyncio future
    and the work runs on background threads."""

    @staticmethod
    def connect(credentials: Credentials, options: EngineOptions | None = None) -> asyncio.Future[Db2iEngine]: ...
    @staticmethod
    def from_env(
        client_code: str, environment: str | None = None, options: EngineOptions | None = None
    ) -> asyncio.Future[Db2iEngine]: ...
    def close(self) -> None:
        """Cierra el pool. Idempotente -- llamar dos veces no rompe nada."""
    def __aenter__(self) -> asyncio.Future[Db2iEngine]: ...
    def __aexit__(
        self, _exc_type: object = None, _exc_value: object = None, _traceback: object = None
    ) -> asyncio.Future[bool]: ...
    def execute(self, sql: str, params: Sequence[Any] | None = None) -> asyncio.Future[int]: ...
    def fetch_all(self, sql: str, params: Sequence[Any] | None = None) -> asyncio.Future[list[dict[str, Any]]]: ...
    def fetch_one(self, sql: str, params: Sequence[Any] | None = None) -> asyncio.Future[dict[str, Any] | None]: ...
    def fetch_value(self, sql: str, params: Sequence[Any] | None = None) -> asyncio.Future[Any]: ...
    def fetch_column(self, sql: str, params: Sequence[Any] | None = None) -> asyncio.Future[list[Any]]: ...
    def stream_batches(
        self, sql: str, params: Sequence[Any] | None = None, batch_size: int | None = None
    ) -> asyncio.Future[BatchStream]: ...
    def stream(
        self, sql: str, params: Sequence[Any] | None = None, batch_size: int | None = None
    ) -> asyncio.Future[BatchStream]: ...
    def table_sync(self, source: Db2iEngine | None = None) -> TableSync:
        """Devuelve un `TableSync` que hace MERGE/upsert contra este engine (`dest`),
        opcionalmente leyendo de `source`."""

@final
class BlockingEngine:
    """Blocking engine: every method returns its result directly, with the
    interpreter lock released while it waits; refuses to run on a thread with
    a running asyncio loop. Not a context manager."""

    @staticmethod
    def connect(credentials: Credentials, options: EngineOptions | None = None) -> BlockingEngine: ...
    @staticmethod
    def from_env(
        client_code: str, environment: str | None = None, options: EngineOptions | None = None
    ) -> BlockingEngine: ...
    def close(self) -> None:
        """Cierra el pool. Idempotente."""
    def execute(self, sql: str, params: Sequence[Any] | None = None) -> int: ...
    def fetch_all(self, sql: str, params: Sequence[Any] | None = None) -> list[dict[str, Any]]: ...
    def fetch_one(self, sql: str, params: Sequence[Any] | None = None) -> dict[str, Any] | None: ...
    def fetch_value(self, sql: str, params: Sequence[Any] | None = None) -> Any: ...
    def fetch_column(self, sql: str, params: Sequence[Any] | None = None) -> list[Any]: ...
    def stream(
        self, sql: str, params: Sequence[Any] | None = None, batch_size: int | None = None
    ) -> BlockingBatchStream: ...
    def table_sync(self, source: BlockingEngine | None = None) -> TableSync: ...

@final
class MergeReport:
    @property
    def rows_affected(self) -> int: ...
    @property
    def batches(self) -> int: ...
    @property
    def used_merge(self) -> bool: ...
    @property
    def warning(self) -> str | None: ...

@final
class TableSync:
    def merge(
        self,
        schema: str,
        table: str,
        records: Iterable[dict[str, Any]],
        primary_key: Sequence[str] | None = None,
        *,
        max_workers: int | None = None,
    ) -> asyncio.Future[MergeReport]: ...
    def merge_sync(
        self,
        schema: str,
        table: str,
        records: Iterable[dict[str, Any]],
        primary_key: Sequence[str] | None = None,
        *,
        max_workers: int | None = None,
    ) -> MergeReport: ...
    def transfer(
        self,
        source_schema: str,
        source_table: str,
        dest_schema: str,
        dest_table: str,
        *,
        select_sql: str | None = None,
        primary_key: Sequence[str] | None = None,
    ) -> asyncio.Future[MergeReport]: ...
    def transfer_sync(
        self,
        source_schema: str,
        source_table: str,
        dest_schema: str,
        dest_table: str,
        *,
        select_sql: str | None = None,
        primary_key: Sequence[str] | None = None,
    ) -> MergeReport: ...
