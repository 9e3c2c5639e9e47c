# Two entry points for a fresh machine: `make demo` (the training example)
# and `make test` (the test suite). Both install what they need first.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip
# Tools installed into the venv (ninja) come first.
export PATH := $(abspath $(VENV))/bin:$(PATH)

.PHONY: demo test layering native-test exhaustive test-asan setup system-deps venv build native-build bench clean

demo: build
	$(PIP) install -q scikit-learn matplotlib
	@if [ -f examples/train_digits.py ]; then $(PY) examples/train_digits.py; else $(PY) examples/quickstart.py; fi

test: layering build native-test
	$(PY) -m pytest -q tests

# No component includes a header of a component above it (the build's
# include roots refuse it too; this names the offending line).
layering:
	$(PYTHON) tools/check_layering.py

# Native checks of the exact kernels against naive reference loops.
native-test: venv
	cmake -S . -B build/native -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DOZMIR_BUILD_TESTS=ON >/dev/null
	cmake --build build/native -j2 --target ozmir-ops-tests vmath-tests ozmir-autograd-tests ozmir-gpu-tests
	OZMIR_WGPU_LIBRARY=$$($(PY) -c "import importlib.util as u, os; print(os.path.join(u.find_spec('wgpu').submodule_search_locations[0], 'resources', 'libwgpu_native-release.so'))") \
	  build/native/ozmir-ops/tests/ozmir-ops-tests
	build/native/ozmir-ops/tests/vmath-tests
	build/native/ozmir-autograd/tests/ozmir-autograd-tests
	build/native/ozmir-gpu/tests/ozmir-gpu-tests "$$($(PY) -c 'import os, wgpu; print(os.path.join(os.path.dirname(wgpu.__file__), "resources", "libwgpu_native-release.so"))' 2>/dev/null)"

# Every float input (2^32) through the vectorised exp, log, tanh and sigmoid
# against the C library, bit for bit (a few minutes).
exhaustive: venv
	cmake -S . -B build/native -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DOZMIR_BUILD_TESTS=ON >/dev/null
	cmake --build build/native -j2 --target vmath-exhaustive
	build/native/ozmir-ops/tests/vmath-exhaustive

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
	$(PIP) install -q "scikit-build-core>=0.10" ninja "wgpu==0.32.0" numpy pytest hypothesis safetensors
	# type checks of the stubs and examples; the MPI data-parallel example and its test
	$(PIP) install -q mypy mpi4py mpich scikit-learn
	touch $@

venv: system-deps $(VENV)/.ready

build: venv
	$(PIP) install -q --no-build-isolation --no-deps .

# A plain CMake build for development: build/dev/ozmir-py/ozmir*.so
native-build: venv
	cmake -S . -B build/dev -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build build/dev -j2

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension (the sanitizer runtimes are preloaded into Python).
ASAN_LIBS = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
test-asan: venv
	cmake -S . -B build/asan -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DOZMIR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build/asan -j2
	@rm -f build/asan/report.*
	# Reports go to files (pytest captures stderr) and are printed afterwards.
	@OZMIR_SANITIZED=1 OZMIR_BUILD_DIR=build/asan/ozmir-py PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:log_path=$(abspath build/asan)/report \
	LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp):print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(abspath build/asan)/report \
	LD_PRELOAD="$(ASAN_LIBS)" $(PY) -m pytest -q -p no:cacheprovider tests; status=$$?; \
	if ls build/asan/report.* >/dev/null 2>&1; then cat build/asan/report.*; exit 1; fi; exit $$status

clean:
	rm -rf build
