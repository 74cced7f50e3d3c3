# Front door: make, make check, make demo, make install, make package.
BUILD       ?= build
CHECK_BUILD ?= build-check
PREFIX      ?= /usr/local
JOBS        ?= $(shell nproc)
MAKEFLAGS   += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: all deps build check demo install package bench-build bench bench-instructions fuzz clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Everything under ASan and UBSan; NDEBUG is defined, so the contract checks
# are shown to survive a release build.
check: deps
	cmake -S . -B $(CHECK_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVEL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(CHECK_BUILD) -j $(JOBS)
	ctest --test-dir $(CHECK_BUILD) --output-on-failure -j $(JOBS)

demo: build
	scripts/demo $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Debian packages install under /usr, whatever PREFIX says.
package: deps
	cmake -S . -B build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DSORVEL_BUILD_TESTS=OFF
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack -G DEB

# The cost table: client CPU time per call (bench) or callgrind instruction
# counts (bench-instructions), beside the floor of reading the reply alone.
bench-build: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSORVEL_BUILD_TESTS=OFF -DSORVEL_BUILD_BENCHMARKS=ON
	cmake --build build-bench -j $(JOBS) --target sorvel_bench

bench: bench-build
	build-bench/bench/sorvel_bench

bench-instructions: bench-build
	scripts/install-deps valgrind
	rm -rf build-bench/callgrind && mkdir -p build-bench/callgrind
	valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=build-bench/callgrind/out \
	    build-bench/bench/sorvel_bench --instructions build-bench/callgrind/out

# Runs each fuzzer of FUZZERS for FUZZ_SECONDS, on its corpus under
# build-fuzz/corpus/; the JSON reader's starts from the reader's test cases.
FUZZ_SECONDS ?= 60
FUZZERS  = json_roundtrip_fuzz
FUZZERS += device_reply_fuzz
FUZZERS += props_changed_fuzz
fuzz:
	scripts/install-deps clang libclang-rt-14-dev
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVEL_SANITIZE=ON \
	    -DSORVEL_BUILD_TESTS=OFF -DSORVEL_BUILD_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZERS)
	mkdir -p build-fuzz/corpus/json_roundtrip_fuzz
	for f in tests/fixtures/json/read/*/input.json; do \
	    cp "$$f" "build-fuzz/corpus/json_roundtrip_fuzz/$$(basename $$(dirname $$f)).json"; done
	for fuzzer in $(FUZZERS); do \
	    mkdir -p build-fuzz/corpus/$$fuzzer && \
	    build-fuzz/fuzz/$$fuzzer -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/$$fuzzer || exit 1; done

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) build-bench build-package build-fuzz
