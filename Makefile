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

.PHONY: setup debian venv install demo test bench models dev clean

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
	rm -rf build $(VENV)
