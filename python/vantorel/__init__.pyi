"""Fast, safe access to IBM Db2 for i through unixODBC, for asyncio and plain Python."""

import asyncio
from collections.abc import Iterable, Sequence
from types import TracebackType
from typing import Any, Literal, Self, final

__all__ = [
    "BatchStream",
    "BlockingBatchStream",
    "BlockingEngine",
    "BlockingProcStream",
    "BulkFailure",
    "BulkReport",
    "CatalogError",
    "ConfigurationError",
    "ConnectError",
    "Credentials",
    "DataError",
    "Db2iEngine",
    "EngineOptions",
    "FeatureUnavailable",
    "IntegrityError",
    "InterfaceError",
    "MergeFailure",
    "MergeReport",
    "OperationTimeout",
    "ParallelReport",
    "ParameterError",
    "PoolTimeout",
    "ProcResult",
    "ProcStream",
    "ProcValidationError",
    "QueryError",
    "SqlSyntaxError",
    "TableSync",
    "TaskFailure",
    "VantorelError",
    "load_dotenv",
    "plan_concurrency",
]

__version__: str

# Only Credentials and EngineOptions have a constructor; objects of the other
# classes come from the engines (calling those classes raises TypeError).

# ---------------------------------------------------------------- errors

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

# ---------------------------------------------------------------- configuration

@final
class Credentials:
    """Which IBM i system to reach, as which user, through which ODBC driver.

    The password has no getter and is redacted in repr. system, user and
    driver are None only for credentials made by from_connection_string.
    """

    def __new__(cls, *, system: str, user: str, password: str, driver: str | None = None) -> Self: ...
    @staticmethod
    def from_dsn(dsn: str) -> Credentials:
        """From a connection string of SYSTEM, UID, PWD and optionally DRIVER."""

    @staticmethod
    def from_env(client_code: str, environment: str | None = None) -> Credentials:
        """From DB_SYSTEM_<CLIENT>_<ENV>, DB_USER_<CLIENT>_<ENV>, DB_PASSWORD_<CLIENT>_<ENV>
        (ENV defaults to APP_ENV, else "dev") and optionally DB_DRIVER."""

    @staticmethod
    def from_connection_string(dsn: str) -> Credentials:
        """Connects with this connection string exactly as given."""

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
    decimal_mode: Literal["decimal", "float", "str"]
    """How DECIMAL and NUMERIC values arrive: decimal.Decimal, float or str."""
    strip_char_padding: bool
    def __new__(
        cls,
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
        decimal_mode: Literal["decimal", "float", "str"] = ...,
        strip_char_padding: bool = ...,
    ) -> Self: ...
    @staticmethod
    def from_env() -> EngineOptions:
        """The defaults, overridden by BATCH_SIZE, MAX_WORKERS, MIN_ROWS_PER_WORKER,
        MERGE_CHUNK_SIZE, MERGE_MAX_WORKERS, VANTOREL_MAX_STATEMENT_UNITS and
        VANTOREL_POOL_SIZE."""

def load_dotenv(path: str | None = None) -> bool:
    """Sets unset environment variables from a .env file (the given one, or the
    nearest in the current directory or its parents); True when one was read whole."""

def plan_concurrency(total_rows: int, min_rows_per_worker: int, max_workers: int) -> int:
    """max(1, min(ceil(total_rows / min_rows_per_worker), max_workers))."""

# ---------------------------------------------------------------- reports

@final
class BulkReport:
    """What executebatch did."""

    @property
    def rows_affected(self) -> int: ...
    @property
    def batches(self) -> int:
        """Statements run."""

@final
class TaskFailure:
    """One failed statement of batch_execute, or one failed task of parallel_execute."""

    @property
    def index(self) -> int:
        """The first row of the failed statement, or the position of the failed task."""

    @property
    def error(self) -> str: ...

@final
class ParallelReport:
    """What batch_execute or parallel_execute did; failures are gathered, not raised."""

    @property
    def rows_affected(self) -> int: ...
    @property
    def failures(self) -> list[TaskFailure]: ...

@final
class MergeReport:
    """What TableSync.merge or TableSync.transfer did."""

    @property
    def rows_affected(self) -> int: ...
    @property
    def batches(self) -> int: ...
    @property
    def used_merge(self) -> bool:
        """False when the table has no key columns and plain INSERTs were sent."""

    @property
    def warning(self) -> str | None: ...

@final
class ProcResult:
    """Every result set of a procedure call, and its OUT and INOUT values."""

    @property
    def result_sets(self) -> list[list[dict[str, Any]]]: ...
    @property
    def out_params(self) -> dict[str, Any]: ...

# ---------------------------------------------------------------- streams

@final
class BatchStream:
    """Batches of a SELECT read ahead by a background task (from Db2iEngine.stream)."""

    @property
    def columns(self) -> list[str]: ...
    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[list[dict[str, Any]]]: ...
    def cancel(self) -> None:
        """Cancels the statement in the driver; the next __anext__ ends the iteration."""

    def aclose(self) -> asyncio.Future[None]: ...
    def __aenter__(self) -> asyncio.Future[Self]: ...
    def __aexit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> asyncio.Future[None]: ...

@final
class ProcStream:
    """Batches of a procedure's result sets, as (set_index, rows) (from Db2iEngine.call_proc_stream)."""

    @property
    def columns(self) -> list[str]:
        """Columns of the current result set."""

    @property
    def set_index(self) -> int:
        """Position of the current result set among those delivered."""

    @property
    def out_params(self) -> dict[str, Any]:
        """OUT and INOUT values; InterfaceError until the stream is exhausted."""

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[tuple[int, list[dict[str, Any]]]]: ...
    def cancel(self) -> None:
        """Cancels the statement in the driver; the next __anext__ ends the iteration."""

    def aclose(self) -> asyncio.Future[None]: ...
    def __aenter__(self) -> asyncio.Future[Self]: ...
    def __aexit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> asyncio.Future[None]: ...

@final
class BlockingBatchStream:
    """Batches of a SELECT, one blocking fetch per step (from BlockingEngine.stream)."""

    @property
    def columns(self) -> list[str]: ...
    def __iter__(self) -> Self: ...
    def __next__(self) -> list[dict[str, Any]]: ...

@final
class BlockingProcStream:
    """Batches of a procedure's result sets, as (set_index, rows) (from BlockingEngine.call_proc_stream)."""

    @property
    def columns(self) -> list[str]:
        """Columns of the current result set."""

    @property
    def set_index(self) -> int:
        """Position of the current result set among those delivered."""

    @property
    def out_params(self) -> dict[str, Any]:
        """OUT and INOUT values; InterfaceError until the stream is exhausted."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> tuple[int, list[dict[str, Any]]]: ...
    def close(self) -> None:
        """Ends the stream early and gives its connection back; out_params stays unavailable."""

# ---------------------------------------------------------------- engines

@final
class Db2iEngine:
    """Asynchronous engine: every database method returns an asyncio future
    and the work runs on background threads."""

    @staticmethod
    def connect(credentials: Credentials, options: EngineOptions | None = None) -> asyncio.Future[Db2iEngine]: ...
    @staticmethod
    def from_env(
        client_code: str, environment: str | None = None, options: EngineOptions | None = None
    ) -> asyncio.Future[Db2iEngine]:
        """Connects with Credentials.from_env(client_code, environment)."""

    def close(self) -> None:
        """Closes the pool; a second call does nothing."""

    def __aenter__(self) -> asyncio.Future[Self]: ...
    def __aexit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> asyncio.Future[Literal[False]]: ...
    def execute(self, sql: str, params: Sequence[Any] | None = None) -> asyncio.Future[int]: ...
    def fetch_all(self, sql: str, params: Sequence[Any] | None = None) -> asyncio.Future[list[dict[str, Any]]]: ...
    def fetch_one(self, sql: str, params: Sequence[Any] | None = None) -> asyncio.Future[dict[str, Any] | None]: ...
    def fetch_value(self, sql: str, params: Sequence[Any] | None = None) -> asyncio.Future[Any]: ...
    def fetch_column(self, sql: str, params: Sequence[Any] | None = None) -> asyncio.Future[list[Any]]: ...
    def stream(
        self, sql: str, params: Sequence[Any] | None = None, batch_size: int | None = None
    ) -> asyncio.Future[BatchStream]: ...
    def stream_batches(
        self, sql: str, params: Sequence[Any] | None = None, batch_size: int | None = None
    ) -> asyncio.Future[BatchStream]: ...
    def executebatch(
        self, sql: str, rows: Iterable[Sequence[Any]], *, max_workers: int | None = None
    ) -> asyncio.Future[BulkReport]:
        """Inserts rows with multi-row INSERTs; raises the first error."""

    def batch_execute(
        self, sql: str, rows: Iterable[Sequence[Any]], *, max_workers: int | None = None, fail_fast: bool = False
    ) -> asyncio.Future[ParallelReport]:
        """Inserts rows on several connections; failures are gathered unless fail_fast."""

    def parallel_execute(
        self,
        tasks: Iterable[tuple[str, Iterable[Sequence[Any]]]],
        *,
        max_workers: int | None = None,
        fail_fast: bool = False,
    ) -> asyncio.Future[ParallelReport]:
        """Runs independent (sql, rows) tasks, each on its own connection."""

    def call_proc(
        self, schema: str, proc: str, params: dict[str, Any] | None = None
    ) -> asyncio.Future[ProcResult]:
        """Calls a procedure with arguments by name."""

    def call_proc_args(
        self, schema: str, proc: str, params: list[Any] | tuple[Any, ...] | None = None
    ) -> asyncio.Future[ProcResult]:
        """Calls a procedure with arguments in the catalog's order (None for OUT),
        checked against the declared types first (ProcValidationError)."""

    def call_proc_stream(
        self, schema: str, proc: str, params: dict[str, Any] | None = None, batch_size: int | None = None
    ) -> asyncio.Future[ProcStream]: ...
    def call_proc_args_stream(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        batch_size: int | None = None,
    ) -> asyncio.Future[ProcStream]: ...
    def table_sync(self, source: Db2iEngine | None = None) -> TableSync:
        """A TableSync writing into this engine, reading from source for transfer."""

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
    ) -> BlockingEngine:
        """Connects with Credentials.from_env(client_code, environment)."""

    def close(self) -> None:
        """Closes the pool; a second call does nothing."""

    def execute(self, sql: str, params: Sequence[Any] | None = None) -> int: ...
    def fetch_all(self, sql: str, params: Sequence[Any] | None = None) -> list[dict[str, Any]]: ...
    def fetch_one(self, sql: str, params: Sequence[Any] | None = None) -> dict[str, Any] | None: ...
    def fetch_value(self, sql: str, params: Sequence[Any] | None = None) -> Any: ...
    def fetch_column(self, sql: str, params: Sequence[Any] | None = None) -> list[Any]: ...
    def stream(
        self, sql: str, params: Sequence[Any] | None = None, batch_size: int | None = None
    ) -> BlockingBatchStream: ...
    def executebatch(self, sql: str, rows: Iterable[Sequence[Any]], *, max_workers: int | None = None) -> BulkReport: ...
    def batch_execute(
        self, sql: str, rows: Iterable[Sequence[Any]], *, max_workers: int | None = None, fail_fast: bool = False
    ) -> ParallelReport: ...
    def parallel_execute(
        self,
        tasks: Iterable[tuple[str, Iterable[Sequence[Any]]]],
        *,
        max_workers: int | None = None,
        fail_fast: bool = False,
    ) -> ParallelReport: ...
    def call_proc(self, schema: str, proc: str, params: dict[str, Any] | None = None) -> ProcResult: ...
    def call_proc_args(
        self, schema: str, proc: str, params: list[Any] | tuple[Any, ...] | None = None
    ) -> ProcResult: ...
    def call_proc_stream(
        self, schema: str, proc: str, params: dict[str, Any] | None = None, batch_size: int | None = None
    ) -> BlockingProcStream: ...
    def call_proc_args_stream(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        batch_size: int | None = None,
    ) -> BlockingProcStream: ...
    def table_sync(self, source: BlockingEngine | None = None) -> TableSync: ...

# ---------------------------------------------------------------- table sync

@final
class TableSync:
    """MERGE and transfer into a table of the engine that made it; merge_sync
    and transfer_sync need a TableSync of a BlockingEngine."""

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
