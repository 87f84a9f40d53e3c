# Every target does its own set-up: find a supported CPython, make the venv,
# install the package (with its test extra) by pip, exactly as a user would.
# `make help` lists the targets; a line "target: ... ## text" is its entry.

SHELL := /bin/bash
VENV := .venv
VPY := $(VENV)/bin/python

# PYTHON=... overrides; else the newest supported CPython found (python3.X on
# PATH if it really runs, else pyenv's installation).
PYTHON ?= $(shell bash tools/pythons.sh --newest)

# The suite runs on pytest-xdist's workers, one per core; PYTEST_WORKERS=N
# sets their number (0: the suite in one process), and a -n in PYTEST_ARGS
# comes later and wins.  The tests of one build (a wheel, a venv) run in one
# worker, which makes it once (loadgroup).
PYTEST_WORKERS ?= auto
XDIST = -n $(PYTEST_WORKERS) --dist loadgroup

.PHONY: help install test test-all demo bench bench-tables bench-check bench-check-update asan lint typecheck wheels sdist clean

# Always run: the script itself decides whether the venv must be made again
# (another interpreter, a broken venv) and whether sources changed.
install: ## .venv with PYTHON (default: the newest found), velmo and its test extra installed
	@bash tools/venv.sh "$(PYTHON)" "$(VENV)"

help: ## this list
	@echo "make TARGET [PYTHON=/path/to/python3.X] [PYTEST_ARGS=...]; targets:"
	@sed -nE 's/^([a-z-]+):.*## (.*)$$/  \1\t\2/p' $(MAKEFILE_LIST) | expand -t 22
	@echo "Interpreters found: bash tools/pythons.sh --list"

test: install ## the test suite on .venv, on every core (PYTEST_WORKERS=N, PYTEST_ARGS=... go to pytest)
	$(VPY) -m pytest -q $(XDIST) $(PYTEST_ARGS)

# The suite on every supported interpreter found, each in its own venv, side
# by side, the cores shared out among them (TEST_ALL_JOBS=N caps how many at
# once, TEST_ALL_WORKERS=N sets each one's pytest workers).
test-all: ## the suite on every supported interpreter found, side by side (.venv-3.X each)
	bash tools/test_all.sh $(TEST_ALL_ARGS) $(PYTEST_ARGS)

DEMO_REPLIES := "200 @samples/success.json" "400 @samples/validation_errors.json" \
	"401 @samples/error_entry.json" "500 @samples/server_error.json"

# The reply tool on the bundled sample replies; an error reply exits 1 by design.
demo: install ## the reply tool on the sample replies in samples/
	@for reply in $(DEMO_REPLIES); do \
		echo "$$ python -m velmo.__internal.connectors $$reply"; \
		$(VPY) -m velmo.__internal.connectors $$reply || true; \
	done

# One table per supported interpreter found, or for PYTHON alone when it is
# given (on the command line or in the environment).
bench: ## the benchmark, one table per interpreter (BENCH_ARGS=...); figures in build/bench/
	$(if $(filter command line environment,$(origin PYTHON)),PYTHON="$(PYTHON)",PYTHON=) \
		bash tools/bench_all.sh $(BENCH_ARGS)

bench-tables: ## the README's speed tables rewritten from the figures of the last make bench
	"$(PYTHON)" tools/bench_tables.py --write README.md

# Instructions per call (callgrind) of the paths the README counts, module /
# pure module, on PYTHON (in .venv-3.X, as make bench runs it; always the
# compiled build), against bench/instruction_baseline.json: a rise of more
# than the noise margin on a path fails (NOISE_MARGIN in bench/bench_check.py;
# BENCH_CHECK_ARGS=--margin=M overrides it).
# PyPy gets its own venv, as make bench gives it, where the check says it
# has nothing to count.
BENCH_CHECK = unset VELMO_NO_EXTENSIONS; \
	venv=.venv-$$("$(PYTHON)" -c 'import platform, sys; print("%d.%d" % sys.version_info[:2] \
		if platform.python_implementation() == "CPython" else "pypy")' 2>/dev/null); \
	bash tools/venv.sh "$(PYTHON)" "$$venv" && "$$venv/bin/python" bench/bench_check.py

bench-check: ## instructions per call, module / pure, against the committed figures (valgrind)
	@$(BENCH_CHECK) $(BENCH_CHECK_ARGS)

bench-check-update: ## rewrite PYTHON's version's figures in bench/instruction_baseline.json
	@$(BENCH_CHECK) --update $(BENCH_CHECK_ARGS)

# The extension built with AddressSanitizer and UBSan, the whole suite run
# against it on the stock interpreter (PYTHON's, in .venv-asan-3.X), on the
# workers of make test.
asan: ## the suite against a build with AddressSanitizer and UBSan
	PYTHON="$(PYTHON)" bash tools/run_asan.sh $(XDIST) $(PYTEST_ARGS)

lint: install ## clang-format, clang-tidy and ruff (tools in .venv-lint)
	bash tools/lint.sh

typecheck: install ## stubtest and mypy --strict on the connector sample
	VPY=$(VPY) bash tools/typecheck.sh

# A manylinux wheel for every supported interpreter found, repaired by
# auditwheel, and the sdist, into dist/ (tools in .venv-dist).
wheels: ## a manylinux wheel per interpreter found, and the sdist, into dist/
	bash tools/dist.sh

sdist: ## the sdist alone, into dist/
	bash tools/dist.sh --sdist

clean: ## remove build/, .venv, every .venv-* and the test caches (dist/ stays)
	rm -rf build $(VENV) .venv-* .pytest_cache .hypothesis
