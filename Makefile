# Two entry points for a fresh machine: `make demo` (the training example)
# and `make test` (the test suite). Both install what they need first.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip

.PHONY: demo test setup system-deps venv build native-build bench clean

demo: build
	$(PIP) install -q scikit-learn
	@if [ -f examples/train_digits.py ]; then $(PY) examples/train_digits.py; else $(PY) examples/quickstart.py; fi

test: build
	$(PY) -m pytest -q tests

bench: build
	$(PIP) install -q threadpoolctl "torch==2.13.0" || true
	$(PY) bench/run.py

# Debian's software Vulkan driver (llvmpipe) so GPU code runs for real.
system-deps:
	@if ! ls /usr/share/vulkan/icd.d/lvp_icd*.json >/dev/null 2>&1; then \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -q && $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q mesa-vulkan-drivers libvulkan1; \
	fi

$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q "scikit-build-core>=0.10" "wgpu==0.32.0" numpy pytest hypothesis safetensors
	touch $@

venv: system-deps $(VENV)/.ready

build: venv
	$(PIP) install -q --no-build-isolation --no-deps .

# A plain CMake build for development: build/dev/ozmir-py/ozmir*.so
native-build: venv
	cmake -S . -B build/dev -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build build/dev -j2

clean:
	rm -rf build
