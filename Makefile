# Entry points: `make test` builds and runs every test, `make demo` runs the library's main job
# on a bundled sample, `make bench` runs the peer benchmark suite, `make release` builds the native
# library alone, `make test-ownership` runs the Python module's random-program sweep for as long as
# asked. Each one installs what it needs first: `make release` only the Debian packages of
# the library's build, the others also the test and benchmark stack with its Python environment.
JOBS ?= $(shell nproc)
PY := .venv/bin/python
RELEASE := build/release
TESTBUILD := build/test

.PHONY: all setup setup-native release test-build test test-kernels test-ownership demo bench bench-native fuzz clean

all: release

setup:
	@scripts/setup

setup-native:
	@scripts/setup native

RELEASE_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_WERROR=ON -DVEK_BUILD_TESTS=OFF

release: setup-native
	@cmake -S . -B $(RELEASE) $(RELEASE_CONFIG) >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

# Line tables only (-g1): the sanitizers' reports name every frame's file and line, and the library
# compiles about a sixth faster than with full debug information.
test-build: setup
	@cmake -S . -B $(TESTBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEK_SANITIZE=ON -DVEK_WERROR=ON \
	  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DVEK_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	@cmake --build $(TESTBUILD) -j $(JOBS)

# Native tests and the Python module's tests run under AddressSanitizer and UndefinedBehaviorSanitizer:
# the interpreter is not instrumented, so the ASan runtime is preloaded and leak detection is off for
# it. The interpreter allocates its objects with malloc (PYTHONMALLOC=malloc), not from pools of its
# own, so that the sanitizer sees a freed proxy object as it sees a freed record. The ctypes tests load the release shared object: several of them bound the memory a hostile
# file or description may take, which the sanitizers' shadow memory and quarantine would swamp.
# The Python tests run in JOBS worker processes (pytest-xdist), each file's tests on one worker in
# their order, so that tests drawing from a module's random generator draw what they draw in a
# serial run.
ASAN_RUNTIME = $(shell c++ -print-file-name=libasan.so)
test: test-build release
	@cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS)
	@LD_PRELOAD=$(ASAN_RUNTIME) ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(TESTBUILD)/python/site \
	  VEK_LIBRARY=$(CURDIR)/$(RELEASE)/libvek.so $(PY) -m pytest -q -rs -p no:cacheprovider -n $(JOBS) --dist loadfile tests/python

# Random programs over the Python module's records (tests/python/support/ownership_programs.py), each
# run without its deletes and drops, then as it is, under the sanitizers with Python's objects from
# the C allocator, so that the sanitizer sees a freed proxy: for SECONDS seconds, from the seed SEED
# (by default one from the clock), on JOBS worker interpreters. It reports the programs and
# operations run; each new kind of failure is shortened and written to build/ownership/ as a script
# that runs as it is. `make test` runs a fixed set of such programs.
SECONDS ?= 600
SEED ?=
test-ownership: test-build
	@LD_PRELOAD=$(ASAN_RUNTIME) ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
	  PYTHONPATH=$(CURDIR)/$(TESTBUILD)/python/site $(PY) tests/python/support/ownership_programs.py \
	  --seconds $(SECONDS) --jobs $(JOBS) $(if $(SEED),--seed $(SEED)) --out build/ownership

# The tests again on the other processor-specific kernels this machine can run: OpenBLAS's of
# every core type (OPENBLAS_CORETYPE) and the library's own AVX2 and plain x86-64 ones under
# qemu-user; see scripts/test-kernels (CORETYPES and CPUS narrow it).
test-kernels: test-build release
	@scripts/setup kernels
	@JOBS=$(JOBS) scripts/test-kernels

# Watershed segmentation of the bundled samples (data/), with superpixels and a delineation from
# markers on the photograph, first through the Python package, then (the watershed) by
# the native example program. The release build makes the Python module for it (the setting stays
# in that build's cache).
DEMO_OUTPUT ?= demo-output
demo: setup
	@cmake -S . -B $(RELEASE) $(RELEASE_CONFIG) -DVEK_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)
	@PYTHONPATH=$(CURDIR)/$(RELEASE)/python/site $(PY) examples/demo.py --output $(DEMO_OUTPUT)
	@$(RELEASE)/examples/vek_watershed data/astronaut.png $(DEMO_OUTPUT)/native

# The peer suite (bench/suite.py, about 26 minutes on 8 cores) on a release build of the library and
# of the Python module; BENCH_ARGS passes options (--quick, --rows, --threads). `make bench-native`
# runs the Google Benchmark programs, which do not fit in that time.
BENCHBUILD := build/bench-suite
bench: setup
	@cmake -S . -B $(BENCHBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_EXAMPLES=OFF \
	  -DVEK_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	@cmake --build $(BENCHBUILD) -j $(JOBS)
	@VEK_LIBRARY=$(CURDIR)/$(BENCHBUILD)/libvek.so PYTHONPATH=$(CURDIR)/$(BENCHBUILD)/python/site \
	  $(PY) bench/suite.py $(BENCH_ARGS)

bench-native: setup
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# Each fuzz target (all of them, or those named in FUZZ_TARGETS) runs for FUZZ_SECONDS from its seed
# corpus and its kept regressions; new inputs go to build/fuzz/corpus, crashes, hangs (over 10 s) and
# allocations over 2 GiB land in build/fuzz/ and stop the run. Leaks are not findings: a rejected
# file ends in the library's fatal error, which would end the process there.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_SANITIZE=ON -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_EXAMPLES=OFF -DVEK_BUILD_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS) $(if $(FUZZ_TARGETS),--target $(FUZZ_TARGETS))
	@for n in $(if $(FUZZ_TARGETS),$(FUZZ_TARGETS),$$(cd tests/fuzz && ls fuzz_*.cpp | sed 's/\.cpp$$//')); do \
	  f=build/fuzz/tests/fuzz/$$n; [ -x "$$f" ] || { echo "no fuzz target $$n"; exit 1; }; \
	  mkdir -p build/fuzz/corpus/$$n; echo "== $$n: $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0 $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -rss_limit_mb=2048 -malloc_limit_mb=2048 -artifact_prefix=build/fuzz/$$n- build/fuzz/corpus/$$n \
	    $$(ls -d tests/fuzz/corpus/$$n tests/fuzz/regressions/$$n 2>/dev/null) || exit 1; done

clean:
	rm -rf build
