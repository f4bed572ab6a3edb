# Front door. Every target first installs the Debian packages it needs, and only those
# (scripts/install-deps.sh SET; idempotent).
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
CMAKE_GEN := -G Ninja

DEPS_SETS := $(addprefix deps-,build demo package bench fuzz test)
.PHONY: deps $(DEPS_SETS) build test tsan demo bench fuzz fuzz-build fuzz-regression fixtures format clean package

# Everything any target needs.
deps: deps-test

$(DEPS_SETS): deps-%:
	@bash scripts/install-deps.sh $*

# Optimised build of the programs (the demo and the benchmarks use it). QV_BUILD_BENCH is
# left as the tree has it: off on a fresh tree, on once `make bench` ran.
RELEASE_CONFIGURE = cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON \
  -DQV_BUILD_TESTS=OFF
build: deps-build
	$(RELEASE_CONFIGURE) >/dev/null
	cmake --build build/release -j $(JOBS)

# Every unit and system test under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the concurrency tests under ThreadSanitizer.
test: deps-test
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=address -DQV_TEST_HOOKS=ON \
	  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory fuzz-regression

# Every fuzz target over its corpus plus a fixed number of mutated runs: catches a
# regression on known inputs (the reproducers of past findings live in the corpus).
FUZZ_RUNS ?= 20000
fuzz-regression: fuzz-build
	UBSAN_OPTIONS=halt_on_error=1 FUZZ_RUNS=$(FUZZ_RUNS) bash scripts/fuzz.sh build/fuzz

# Only the unit-test programs are built here: the concurrency tests live in them.
tsan: deps-test
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=thread >/dev/null
	cmake --build build/tsan -j $(JOBS) --target \
	  $$(ninja -C build/tsan -t targets all | sed -n 's/^\(unit_[a-z_]*\): phony$$/\1/p')
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R 'Concurrency'

# The Debian package, built as a packager would: a plain Release build (hardened, no
# warnings-as-errors, no install prefix: the package installs to /usr and /etc whatever
# the build's prefix), then CPack's DEB generator.
package: deps-package
	cmake -S . -B build/package $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
	cmake --build build/package -j $(JOBS)
	cd build/package && cpack -G DEB
	@ls build/package/*.deb

# The demo runs the agent alone: only it is built.
demo: deps-demo
	$(RELEASE_CONFIGURE) >/dev/null
	cmake --build build/release -j $(JOBS) --target qv-docdb-query
	bash scripts/demo.sh

bench: deps-bench
	$(RELEASE_CONFIGURE) -DQV_BUILD_BENCH=ON >/dev/null
	cmake --build build/release -j $(JOBS)
	bash scripts/bench.sh

FUZZ_SECONDS ?= 60
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh build/fuzz

# The fuzz targets only (clang, ASan/UBSan, libFuzzer).
fuzz-build: deps-fuzz
	CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON \
	  -DQV_SANITIZE=address -DQV_BUILD_TESTS=OFF -DQV_BUILD_FUZZ=ON >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target \
	  $$(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[a-z_]*\): phony$$/\1/p')

fixtures: deps-test
	bash tools/capture/make_fixtures.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
