# `make demo` and `make test` do all the set-up on a fresh Debian machine.
SHELL := /bin/bash
.DEFAULT_GOAL := build

VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/py
STAMPS := .stamps

APT_PACKAGES := unixodbc unixodbc-dev odbc-postgresql postgresql libasio-dev \
                googletest libgtest-dev nlohmann-json3-dev
# The sanitizers' runtimes (g++ 12's); libgcc-12-dev has their link files.
SANITIZER_PACKAGES := libasan8 libubsan1 libtsan2 libgcc-12-dev

# Fuzzing: libFuzzer needs Clang; Debian 12's default Clang (14) lacks the
# C++23 library support the sources use, hence version 19.
FUZZ_APT_PACKAGES := clang-19 libclang-rt-19-dev
FUZZ_DIR := build/fuzz
FUZZ_TARGETS := dsn scrub dotenv insert dates proc outvalues
FUZZ_SECONDS ?= 45

.PHONY: deps build test test-pythons test-sanitize test-tsan demo bench typecheck wheel-check clean \
        fuzz fuzz-build $(addprefix fuzz-,$(FUZZ_TARGETS))

deps: $(STAMPS)/apt

$(STAMPS)/apt: Makefile
	@missing=""; for p in $(APT_PACKAGES) $(SANITIZER_PACKAGES); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "apt-get install:$$missing"; \
	    SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	    $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
	@mkdir -p $(STAMPS) && touch $@

$(STAMPS)/fuzz-apt: Makefile
	@missing=""; for p in $(FUZZ_APT_PACKAGES); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "apt-get install:$$missing"; \
	    SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	    $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
	@mkdir -p $(STAMPS) && touch $@

$(STAMPS)/venv: requirements-dev.txt
	@test -x $(PY) || python3 -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@mkdir -p $(STAMPS) && touch $@

# The package is installed into .venv from a fixed build directory, so a
# second build only recompiles what changed. The tests' targets (C++ tests,
# the scripted driver, the test-only module) are built in the same tree but
# never installed.
build: deps $(STAMPS)/venv
	$(PY) -m pip install -q --no-build-isolation --no-deps \
	    -C build-dir=$(BUILD_DIR) -C cmake.define.VANTOREL_TESTS=ON .
	@$(PY) -c "import vantorel"

# Every test on the machine's Python, then the Python suite on every other
# supported CPython present (3.12 and later), each with the package built
# and installed for it.
test: build
	VANTOREL_BUILD_DIR=$(BUILD_DIR) scripts/run-tests
	scripts/test-pythons

test-pythons: deps
	scripts/test-pythons

# The examples read their connection from DB_*_DEMO_DEV variables, as they
# The same tests under the sanitizers, from trees of their own (see
# scripts/run-sanitized): AddressSanitizer + UndefinedBehaviorSanitizer over
# everything, ThreadSanitizer over the C++ tests.
test-sanitize: deps $(STAMPS)/venv
	VANTOREL_BUILD_DIR=build/sanitize scripts/run-sanitized address

test-tsan: deps $(STAMPS)/venv
	VANTOREL_BUILD_DIR=build/tsan scripts/run-sanitized thread

# The examples read their connection from DB_*_DEMO_DEV variables, as they
# would on an IBM i; here those name the sandbox.
demo: build
	VANTOREL_BUILD_DIR=$(BUILD_DIR) scripts/with-sandbox bash -c 'APP_ENV=dev DB_SYSTEM_DEMO_DEV=$$PGHOST \
	    DB_USER_DEMO_DEV=$$PGUSER DB_PASSWORD_DEMO_DEV=$$PGPASSWORD DEMO_SCHEMA=public exec $(PY) examples/quickstart.py'

bench: build
	VANTOREL_BUILD_DIR=$(BUILD_DIR) bench/run

# What `make test` also checks: the stubs against the built module, and the
# examples under mypy --strict.
typecheck: build
	PYTHONPATH=$(BUILD_DIR):python $(PY) -m mypy.stubtest vantorel
	MYPYPATH=python $(PY) -m mypy --strict examples

# A wheel built as `pip wheel .` builds it, with auditwheel's view of what it
# needs from the system.
wheel-check: deps $(STAMPS)/venv
	scripts/wheel-check $(PY)

# A tree of its own: everything in it is built with Clang and the sanitizers.
fuzz-build: deps $(STAMPS)/venv $(STAMPS)/fuzz-apt
	@test -f $(FUZZ_DIR)/build.ninja || $(VENV)/bin/cmake -S . -B $(FUZZ_DIR) -G Ninja \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	    -DPython_EXECUTABLE=$(abspath $(PY)) -DVANTOREL_FUZZ=ON >/dev/null
	$(VENV)/bin/cmake --build $(FUZZ_DIR) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# Each fuzzer runs FUZZ_SECONDS from the seeds in tests/fuzz/corpus/<name>;
# what it learns stays under build/fuzz.
fuzz: fuzz-build
	FUZZ_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run $(FUZZ_TARGETS)

$(addprefix fuzz-,$(FUZZ_TARGETS)): fuzz-%: fuzz-build
	FUZZ_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run $*

clean:
	rm -rf build $(STAMPS)
