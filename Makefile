# Every target does its own set-up: find Python 3.8, make .venv, install the
# package (with its test extra) by pip, exactly as a user would.

SHELL := /bin/bash
VENV := .venv
VPY := $(VENV)/bin/python

# PYTHON=... overrides; else python3.8 on PATH if it really runs (a pyenv
# shim may not), else pyenv's own installation.
PYTHON ?= $(shell \
	if python3.8 -c '' >/dev/null 2>&1; then command -v python3.8; \
	else ls -d "$$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)"/versions/3.8.*/bin/python3.8 2>/dev/null | sort -V | tail -n 1; fi)

SOURCES := $(shell find src -type f) pyproject.toml CMakeLists.txt

.PHONY: install test demo bench asan lint typecheck clean

$(VPY):
	@test -n "$(PYTHON)" || { echo "Python 3.8 not found; set PYTHON=/path/to/python3.8" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

$(VENV)/.installed: $(VPY) $(SOURCES)
	$(VPY) -m pip install --quiet ".[test]"
	@touch $@

install: $(VENV)/.installed

test: install
	$(VPY) -m pytest -q $(PYTEST_ARGS)

DEMO_REPLIES := "200 @samples/success.json" "400 @samples/validation_errors.json" \
	"401 @samples/error_entry.json" "500 @samples/server_error.json"

# The reply tool on the bundled sample replies; an error reply exits 1 by design.
demo: install
	@for reply in $(DEMO_REPLIES); do \
		echo "$$ python -m velmo.__internal.connectors $$reply"; \
		$(VPY) -m velmo.__internal.connectors $$reply || true; \
	done

bench: install
	$(VPY) bench/run_bench.py $(BENCH_ARGS)

# The extension built with AddressSanitizer and UBSan, the whole suite run
# against it on the stock interpreter.
asan: $(VPY)
	PYTHON="$(PYTHON)" bash tools/run_asan.sh $(PYTEST_ARGS)

lint: install
	bash tools/lint.sh

typecheck: install
	VPY=$(VPY) bash tools/typecheck.sh

clean:
	rm -rf build $(VENV) .venv-asan
