# Every target does its own set-up: find a supported CPython, make the venv,
# install the package (with its test extra) by pip, exactly as a user would.

SHELL := /bin/bash
VENV := .venv
VPY := $(VENV)/bin/python

# PYTHON=... overrides; else the newest supported CPython found (python3.X on
# PATH if it really runs, else pyenv's installation).
PYTHON ?= $(shell bash tools/pythons.sh --newest)

.PHONY: install test test-all demo bench asan lint typecheck wheels sdist clean

# Always run: the script itself decides whether the venv must be made again
# (another interpreter, a broken venv) and whether sources changed.
install:
	@bash tools/venv.sh "$(PYTHON)" "$(VENV)"

test: install
	$(VPY) -m pytest -q $(PYTEST_ARGS)

# The suite on every supported interpreter found, each in its own venv.
test-all:
	bash tools/test_all.sh $(TEST_ALL_ARGS) $(PYTEST_ARGS)

DEMO_REPLIES := "200 @samples/success.json" "400 @samples/validation_errors.json" \
	"401 @samples/error_entry.json" "500 @samples/server_error.json"

# The reply tool on the bundled sample replies; an error reply exits 1 by design.
demo: install
	@for reply in $(DEMO_REPLIES); do \
		echo "$$ python -m velmo.__internal.connectors $$reply"; \
		$(VPY) -m velmo.__internal.connectors $$reply || true; \
	done

# One table per supported interpreter found, or for PYTHON alone when it is
# given (on the command line or in the environment).
bench:
	$(if $(filter command line environment,$(origin PYTHON)),PYTHON="$(PYTHON)",PYTHON=) \
		bash tools/bench_all.sh $(BENCH_ARGS)

# The extension built with AddressSanitizer and UBSan, the whole suite run
# against it on the stock interpreter (PYTHON's, in .venv-asan-3.X).
asan:
	PYTHON="$(PYTHON)" bash tools/run_asan.sh $(PYTEST_ARGS)

lint: install
	bash tools/lint.sh

typecheck: install
	VPY=$(VPY) bash tools/typecheck.sh

# A manylinux wheel for every supported interpreter found, repaired by
# auditwheel, and the sdist, into dist/ (tools in .venv-dist).
wheels:
	bash tools/dist.sh

sdist:
	bash tools/dist.sh --sdist

clean:
	rm -rf build $(VENV) .venv-*
