# One-command set-up on a fresh machine: `make demo` or `make test` do everything.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
DEBIAN_PACKAGES := libsqlite3-dev libjpeg-dev stress-ng fonts-dejavu-core fonts-dejavu-extra fonts-liberation2 fonts-freefont-ttf fonts-opendin fonts-roadgeek fonts-b612 fonts-bebas-neue fonts-nanum fonts-noto-cjk fonts-ipafont-gothic chromium
PYTEST_ARGS ?=
# BENCH_ARGS=--quick runs every benchmark in seconds (the figures then mean nothing)
BENCH_ARGS ?=
export PATH := $(abspath $(VENV))/bin:$(PATH)

.PHONY: setup debian venv install demo test test-floors bench models dev clean

setup: debian install

# Debian packages the build and the tests need; installed only when missing.
debian:
	@missing=""; for p in $(DEBIAN_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(VENV)/.deps: pyproject.toml constraints.txt tools/requirements.py
	@test -x $(PY) || $$(tools/find_python.sh) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PY) tools/requirements.py build runtime test > $(VENV)/requirements.txt
	$(PIP) install -q -r $(VENV)/requirements.txt -c constraints.txt
	touch $@

venv: $(VENV)/.deps

# Builds the extension modules with scikit-build-core (incremental: build/<wheel tag>) and
# installs the package into the virtual environment.
install: venv
	$(PIP) install -q --no-build-isolation --no-deps .

demo: setup
	$(PY) tools/demo.py

test: setup
	$(PY) -m pytest $(PYTEST_ARGS)

# The oldest versions pyproject.toml allows: its lower bounds, pinned in constraints-floors.txt,
# go into a venv of their own (what they pull in resolves freely); the package is built there
# with them and every module must import, so that no test below is skipped for a missing one.
# The tests are those that reach each requirement: ONNX Runtime and numpy (engine, sdk),
# Pillow, FastAPI, Starlette, pydantic and multipart (recognition routes, documentation pages,
# streamed exports), uvicorn (served server, daemon start), httpx (URL downloads), MCP, PyYAML
# (configuration), huggingface_hub (model files) and the stubs (typed API, pybind11-stubgen, mypy).
FLOORS_VENV := .venv-floors
FLOORS_PY := $(FLOORS_VENV)/bin/python
FLOORS_TESTS := tests/engine tests/sdk tests/config tests/mcp tests/vehicle \
  tests/server/test_app_recognition.py tests/server/test_app_openapi.py \
  tests/server/test_app_docs_offline.py tests/server/test_app_factory.py \
  tests/server/test_app_url.py tests/server/test_app_served.py \
  tests/server/test_core_process.py tests/server/test_core_images.py \
  tests/server/test_admin_ops_mcp.py tests/server/test_admin_export.py \
  tests/lifecycle/test_daemon_start.py \
  tests/cli/test_cli_read.py tests/cli/test_cli_draw.py

$(FLOORS_VENV)/.deps: pyproject.toml constraints-floors.txt tools/requirements.py
	$$(tools/find_python.sh) tools/requirements.py --check-floors
	@test -x $(FLOORS_PY) || $$(tools/find_python.sh) -m venv $(FLOORS_VENV)
	$(FLOORS_PY) -m pip install -q --upgrade pip
	$(FLOORS_PY) tools/requirements.py build runtime test > $(FLOORS_VENV)/requirements.txt
	$(FLOORS_PY) -m pip install -q -r $(FLOORS_VENV)/requirements.txt -c constraints-floors.txt
	touch $@

test-floors: debian $(FLOORS_VENV)/.deps
	PATH=$(abspath $(FLOORS_VENV))/bin:$$PATH $(FLOORS_PY) -m pip install -q --no-build-isolation \
	  --no-deps -C build-dir=build/floors .
	cd / && $(abspath $(FLOORS_PY)) -c 'import importlib, pathlib, zentrova_anpr; \
	  [importlib.import_module("zentrova_anpr." + f.name.split(".")[0]) \
	   for f in pathlib.Path(zentrova_anpr.__file__).parent.glob("*.so")]'
	PATH=$(abspath $(FLOORS_VENV))/bin:$$PATH $(FLOORS_PY) -m pytest $(FLOORS_TESTS) $(PYTEST_ARGS)

# Every benchmark runs against the installed package; all run, and any failure fails the target.
bench: setup
	@failed=""; for b in bench/[!_]*.py; do echo "== $$b"; $(PY) $$b $(BENCH_ARGS) || failed="$$failed $$b"; done; \
	if [ -n "$$failed" ]; then echo "failed:$$failed"; exit 1; fi

# Retrains and exports the shipped networks (own Python 3.11 environment with PyTorch, CPU).
# REAL_DATA: folder of the public real plate photos the last rounds train on.
REAL_DATA ?= ../shared/data/real
models: debian install
	REAL_DATA="$(REAL_DATA)" bash tools/make_models.sh

# Development build: compiles only TARGETS into python/zentrova_anpr/ (use with
# PYTHONPATH=python). NAME keeps parallel builds apart.
NAME ?= all
TARGETS ?= all
# DEV_JOBS: compile jobs of one dev build (several dev builds may run side by side)
DEV_JOBS ?= 3
dev: venv
	@cmake -S . -B build/dev-$(NAME) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	  -DZV_OUTPUT_DIR=$(abspath python/zentrova_anpr) >/dev/null
	cmake --build build/dev-$(NAME) -j $(DEV_JOBS) --target $(TARGETS)

clean:
	rm -rf build $(VENV) $(FLOORS_VENV)
