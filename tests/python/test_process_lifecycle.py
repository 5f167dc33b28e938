"""The process around the engines: exiting while threads are in the middle of
calls, engine calls from atexit handlers, fork(), and the ODBC work that may
still start once the interpreter has begun to exit.

Each case runs in a child interpreter with a timeout: a child that hangs
makes run_child raise subprocess.TimeoutExpired, which fails the test."""

from __future__ import annotations

import json
import os

import pytest

from scripted import DRIVER, Scenario, col

CRASH_MARKERS = ("Fatal Python error", "Segmentation", "terminate")
EXITING = "uso invalido de la interfaz: el interprete esta terminando; no se inicia trabajo nuevo"
FORKED = ("uso invalido de la interfaz: este engine se creo en el proceso padre antes de fork(); "
          "crea uno nuevo en este proceso")

CREDENTIALS = """
import os
import vantorel
credentials = vantorel.Credentials(system=os.environ["PGHOST"], user=os.environ["PGUSER"],
                                   password=os.environ["PGPASSWORD"])
"""


def assert_no_crash(child) -> None:
    for marker in CRASH_MARKERS:
        assert marker not in child.stderr, child.stderr[-3000:]
    # A signal leaves no text behind: -11 is a segmentation fault.
    assert child.returncode >= 0, f"killed by signal {-child.returncode}; stderr: {child.stderr[-3000:]}"


# --- exiting while calls are in flight ----------------------------------------

EXIT_DURING_CALLS = CREDENTIALS + """
import asyncio, sys, threading, time

SQL = "SELECT g FROM generate_series(1, 3000) g"

async def churn(seed):
    n = seed
    while True:
        n += 1
        engine = await vantorel.Db2iEngine.connect(credentials, vantorel.EngineOptions(pool_size=6))
        calls = [asyncio.wait_for(engine.fetch_all(SQL), 0.001 * (i % 4)) for i in range(6)]
        await asyncio.gather(*calls, return_exceptions=True)
        engine.fetch_value("SELECT 1").cancel()
        try:
            stream = await engine.stream(SQL, batch_size=500)
            if n % 2:
                stream.cancel()
            else:
                await stream.aclose()
        except vantorel.VantorelError:
            pass
        engine.close()

def blocking(seed):
    while True:
        engine = vantorel.BlockingEngine.connect(credentials)
        engine.fetch_all(SQL)
        for batch in engine.stream(SQL, batch_size=700):
            break
        engine.close()

# The last calls are left behind, half of them cancelled, while their
# connections are being opened: the interpreter exits with that work in flight.
async def abandon_a_burst():
    engine = await vantorel.Db2iEngine.connect(credentials, vantorel.EngineOptions(pool_size=32))
    calls = [engine.fetch_value("SELECT 1") for _ in range(32)]
    await asyncio.sleep(0.002)
    for call in calls[::2]:
        call.cancel()
    return calls

threads = [threading.Thread(target=asyncio.run, args=(churn(i),), daemon=True) for i in range(4)]
threads += [threading.Thread(target=blocking, args=(i,), daemon=True) for i in range(2)]
for t in threads:
    t.start()
time.sleep(float(sys.argv[1]))
left_behind = asyncio.run(abandon_a_burst())
print("exiting with", sum(t.is_alive() for t in threads), "threads busy", flush=True)
"""


@pytest.mark.parametrize("run", range(12))
def test_exit_while_daemon_threads_start_and_cancel_calls_is_clean(run_child, run):
    delay = ("0.2", "0.3", "0.5", "1.0")[run % 4]
    child = run_child(EXIT_DURING_CALLS, delay, timeout=60)
    assert_no_crash(child)
    assert child.returncode == 0, child.stderr[-3000:]
    # Every thread was still at work when the interpreter began to exit.
    assert child.stdout == "exiting with 6 threads busy\n", child.stderr[-3000:]


# --- engine calls from atexit handlers -------------------------------------------

ATEXIT_CALL = """
import asyncio

def handler():
    async def query():
        engine = await vantorel.Db2iEngine.connect(credentials)
        try:
            return await engine.fetch_value("SELECT 41 + 1")
        finally:
            engine.close()
    print("result", asyncio.run(query()), flush=True)
"""

# Whether the module's exit handling comes with the import or with the
# first call, a call before the handler is registered puts it in place.
WARM_UP = """
async def warm_up():
    engine = await vantorel.Db2iEngine.connect(credentials)
    assert await engine.fetch_value("SELECT 1") == 1
    engine.close()

asyncio.run(warm_up())
"""


def handler_after_import(warm_up: bool) -> str:
    return CREDENTIALS + ATEXIT_CALL + (WARM_UP if warm_up else "") + """
import atexit
atexit.register(handler)
"""


def handler_before_import(warm_up: bool) -> str:
    # atexit runs this handler after the module's own exit handling.
    return ATEXIT_CALL + """
import atexit
atexit.register(handler)
""" + CREDENTIALS + (WARM_UP if warm_up else "")


@pytest.mark.parametrize("warm_up", [False, True], ids=["first call in the handler", "engine used before"])
def test_db2i_engine_call_from_an_atexit_handler_completes(run_child, warm_up):
    child = run_child(handler_after_import(warm_up), timeout=30)
    assert_no_crash(child)
    assert (child.returncode, child.stdout) == (0, "result 42\n"), child.stderr[-3000:]


@pytest.mark.parametrize("warm_up", [False, True], ids=["first call in the handler", "engine used before"])
def test_db2i_engine_call_from_an_atexit_handler_that_runs_last_does_not_hang(run_child, warm_up):
    child = run_child(handler_before_import(warm_up), timeout=30)
    assert_no_crash(child)
    assert child.returncode == 0, child.stderr[-3000:]
    refused = f"vantorel.InterfaceError: {EXITING}" in child.stderr
    assert child.stdout == "result 42\n" or (child.stdout == "" and refused), (child.stdout, child.stderr[-3000:])


# --- fork ---------------------------------------------------------------------

# The child uses both engine kinds (so both runtimes have threads), forks,
# and lets the grandchild run one step; the grandchild reports on stdout and
# leaves with os._exit. A grandchild that hangs is killed at the deadline.
FORK = CREDENTIALS + """
import asyncio, json, os, signal, sys, time, traceback

step = sys.argv[1]

async def first_use():
    engine = await vantorel.Db2iEngine.connect(credentials)
    assert await engine.fetch_value("SELECT 1") == 1
    return engine

old_async = asyncio.run(first_use())
old_blocking = vantorel.BlockingEngine.connect(credentials)
assert old_blocking.fetch_value("SELECT 2") == 2

def outcome(call):
    started = time.monotonic()
    try:
        value = call()
        text = f"value {value!r}"
    except vantorel.InterfaceError as e:
        text = f"InterfaceError {e}"
    except BaseException as e:
        text = f"{type(e).__name__} {e}"
    return {"outcome": text, "seconds": round(time.monotonic() - started, 2)}

async def new_async():
    engine = await vantorel.Db2iEngine.connect(credentials)
    try:
        return await engine.fetch_value("SELECT 42")
    finally:
        engine.close()

def new_blocking():
    engine = vantorel.BlockingEngine.connect(credentials)
    try:
        return engine.fetch_value("SELECT 42")
    finally:
        engine.close()

async def old_async_call():
    return await old_async.fetch_value("SELECT 42")

steps = {
    "new Db2iEngine": lambda: asyncio.run(asyncio.wait_for(new_async(), 10)),
    "new BlockingEngine": new_blocking,
    "Db2iEngine from before the fork": lambda: asyncio.run(asyncio.wait_for(old_async_call(), 10)),
    "BlockingEngine from before the fork": lambda: old_blocking.fetch_value("SELECT 42"),
}

pid = os.fork()
if pid == 0:
    try:
        print(json.dumps(outcome(steps[step])), flush=True)
        os._exit(0)
    except BaseException:
        traceback.print_exc()
    finally:
        os._exit(3)

deadline = time.monotonic() + 20
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print(json.dumps({"grandchild_exit": os.waitstatus_to_exitcode(status)}), flush=True)
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print(json.dumps({"grandchild_exit": "hung"}), flush=True)
        break
    time.sleep(0.05)
"""


FORK_STEPS = {
    "new Db2iEngine": "value 42",
    "new BlockingEngine": "value 42",
    "Db2iEngine from before the fork": f"InterfaceError {FORKED}",
    "BlockingEngine from before the fork": f"InterfaceError {FORKED}",
}


@pytest.mark.parametrize("step, expected", FORK_STEPS.items(), ids=list(FORK_STEPS))
def test_after_fork_new_engines_work_and_inherited_ones_refuse_at_once(run_child, step, expected):
    child = run_child(FORK, step, timeout=60)
    assert_no_crash(child)
    assert child.returncode == 0, child.stderr[-3000:]
    reports = [json.loads(line) for line in child.stdout.splitlines()]
    assert reports[-1] == {"grandchild_exit": 0}, (reports, child.stderr[-3000:])
    assert len(reports) == 2, reports
    assert reports[0]["outcome"] == expected, child.stderr[-3000:]
    assert reports[0]["seconds"] < 5  # a refusal comes at once, not after a wait


# --- the runtime's size -----------------------------------------------------------

# The affinity is narrowed before the first awaitable call builds the
# process-wide runtime; its workers are then counted by their thread names.
RUNTIME_UNDER_AFFINITY = CREDENTIALS + """
import asyncio, glob, os, sys
os.sched_setaffinity(0, {int(cpu) for cpu in sys.argv[1].split(",")})

async def main():
    engine = await vantorel.Db2iEngine.connect(credentials)
    assert await engine.fetch_value("SELECT 1") == 1
    engine.close()

asyncio.run(main())

def runtime_workers():
    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:
            pass  # a thread that just ended
    return names.count("vantorel-rt")

# A blocking thread bears the name of the worker that started it until it
# names itself: under load it may be seen before it does.
import time
deadline = time.monotonic() + 5
count = runtime_workers()
while count != len(os.sched_getaffinity(0)) and time.monotonic() < deadline:
    time.sleep(0.05)
    count = runtime_workers()
print(count)
"""


OWN_CPUS = sorted(os.sched_getaffinity(0))


@pytest.mark.parametrize("cpus", [OWN_CPUS[:1], OWN_CPUS], ids=["one CPU", "every CPU of this process"])
def test_the_runtime_has_one_worker_per_cpu_the_process_may_use(run_child, cpus):
    child = run_child(RUNTIME_UNDER_AFFINITY, ",".join(map(str, cpus)), timeout=30)
    assert_no_crash(child)
    assert (child.returncode, child.stdout) == (0, f"{len(cpus)}\n"), child.stderr[-3000:]


# --- no ODBC work starts once the interpreter exits ------------------------------

# The atexit handler, registered before the import, runs after the module's
# own exit handling and keeps the process alive until the running fetch
# (800 ms) has ended: whatever the system would start after it shows in the log.
EXIT_WITH_A_FETCH_RUNNING = """
import atexit, time
atexit.register(time.sleep, 1.5)

import asyncio, sys
import vantorel

credentials = vantorel.Credentials(system=sys.argv[1], user="u", password="p", driver=sys.argv[2])

async def main():
    engine = await vantorel.Db2iEngine.connect(credentials, vantorel.EngineOptions(pool_size=1))
    stream = await engine.stream("SELECT A FROM T", batch_size=1)
    assert [row["A"] for row in await stream.__anext__()] == ["1"]
    running = asyncio.ensure_future(stream.__anext__())
    await asyncio.sleep(0.1)  # the second fetch is running
    stream.cancel()
    print("leaving", flush=True)
    return running, stream, engine

kept = asyncio.run(main())
"""


def test_no_odbc_work_starts_after_the_interpreter_began_to_exit(run_child, tmp_path):
    sc = Scenario(tmp_path).rule("SELECT A FROM T", columns=[col("A")], rows=[[str(i)] for i in range(1, 21)],
                                 fetch_delay_ms=800)
    sc.write()
    child = run_child(EXIT_WITH_A_FETCH_RUNNING, str(sc.path), DRIVER, timeout=30)
    assert_no_crash(child)
    assert (child.returncode, child.stdout) == (0, "leaving\n"), child.stderr[-3000:]
    statement = sc.calls("SQLExecDirectW", sql="SELECT A FROM T")[0]["handle"]
    # The second fetch was running when the script ended; its line may be
    # there. Nothing after it may be.
    assert [f["fetch"] for f in sc.calls("SQLFetch", handle=statement)] in ([1], [1, 2])
    late = [line for line in sc.log() if line["call"] in ("SQLCancel", "SQLDisconnect")
            or (line["call"] == "SQLFreeHandle" and line.get("handle") == statement)]
    assert late == []
