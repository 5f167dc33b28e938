"""The type stubs: stubtest finds them equal to the module in the build tree,
the examples pass `mypy --strict` against them, and misuse that the module
refuses at run time is refused by the type checker too."""

from __future__ import annotations

import importlib.metadata
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

from conftest import BUILD, ROOT


def mypy_env() -> dict[str, str]:
    # The stubs of the worktree, not a copy installed in .venv earlier.
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD), str(ROOT / "python")]),
                MYPYPATH=str(ROOT / "python"))


def run_mypy(*args: str, cache: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", f"--cache-dir={cache}", *args],
                          env=mypy_env(), cwd=ROOT, capture_output=True, text=True, timeout=300)


def test_stubtest_finds_the_stubs_equal_to_the_module():
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vantorel"], env=mypy_env(), cwd=ROOT,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_installed_package_carries_the_stubs_and_the_typed_marker():
    # What `make build` installed into the environment, from the same wheel
    # rules a user's pip follows.
    files = {str(f) for f in importlib.metadata.files("vantorel") or []}
    assert {"vantorel/__init__.py", "vantorel/__init__.pyi", "vantorel/py.typed"} <= files


def test_examples_pass_mypy_strict(tmp_path):
    result = run_mypy("examples", cache=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# Each case is the body of an `async def case(engine, blocking)` and the one
# mypy error code it must draw.
MISUSE = {
    "decimal_mode outside its values": ('EngineOptions(decimal_mode="money")', "arg-type"),
    "credentials by position": ('Credentials("host", "me", "secret")', "call-arg"),
    "options as a dict": ('await Db2iEngine.connect(Credentials(system="h", user="u", password="p"), {"pool_size": 2})',
                          "arg-type"),
    "named parameters for a query": ('await engine.fetch_all("SELECT 1", {"A": 1})', "arg-type"),
    "positional arguments to call_proc": ('await engine.call_proc("LIB", "P", [1, None])', "arg-type"),
    "named arguments to call_proc_args": ('blocking.call_proc_args("LIB", "P", {"A": 1})', "arg-type"),
    "a row as its column's value": ('n: int = await engine.fetch_one("SELECT 1")', "assignment"),
    "a report field written": ('(await engine.executebatch("INSERT", [])).rows_affected = 3', "misc"),
    "BlockingEngine as a context manager": ("with blocking: pass", "attr-defined"),
    "an async stream iterated without async for": ('for b in await engine.stream("SELECT 1"): pass', "attr-defined"),
    "a blocking stream's items unpacked wrongly": (
        'for a, b, c in blocking.call_proc_stream("LIB", "P"): pass', "misc"),
    "merge of tuples": ('await engine.table_sync().merge("L", "T", [(1, "a")])', "list-item"),
    "a TableSync source of the other kind": ("engine.table_sync(blocking)", "arg-type"),
}


def test_the_stubs_refuse_misuse(tmp_path):
    lines = ["from vantorel import BlockingEngine, Credentials, Db2iEngine, EngineOptions", ""]
    where: dict[int, str] = {}
    for name, (body, _) in MISUSE.items():
        lines.append(f"async def case_{len(where)}(engine: Db2iEngine, blocking: BlockingEngine) -> None:")
        where[len(lines) + 1] = name
        lines.append(textwrap.indent(body, "    "))
        lines.append("")
    source = tmp_path / "misuse.py"
    source.write_text("\n".join(lines))
    result = run_mypy("--no-error-summary", "--show-error-codes", str(source), cache=tmp_path / "cache")
    drawn: dict[str, set[str]] = {}
    for line in result.stdout.splitlines():
        if ": note: " in line:
            continue
        found = re.match(rf"{re.escape(str(source))}:(\d+): error: .*\[([a-z-]+)\]$", line)
        assert found, line
        drawn.setdefault(where[int(found[1])], set()).add(found[2])
    assert drawn == {name: {code} for name, (_, code) in MISUSE.items()}, result.stdout
