# Front door: make, make check, make check-cross, make check-boot, make demo, make install,
# make package.
# A build/ that another user made (`make` as root) cannot be configured again
# by this one: another user's make (make install PREFIX=$HOME/.local) builds
# in build-USER/ beside it.
FOREIGN_BUILD := $(shell [ -e build ] && [ ! -w build ] && echo yes)
BUILD       ?= $(if $(FOREIGN_BUILD),build-$(shell id -un),build)
CHECK_BUILD ?= build-check
PREFIX      ?= /usr/local
JOBS        ?= $(shell nproc)
MAKEFLAGS   += --no-print-directory
CMAKE_FLAGS ?=

# sorvel-state.service is a system unit: systemd runs it as root with the
# home folders hidden (ProtectHome=yes), so a prefix under $HOME gets none.
HOME_PREFIX = $(if $(HOME),$(filter $(HOME)/%,$(abspath $(PREFIX))/))
UNIT_FLAGS  = -DSORVEL_INSTALL_SYSTEMD_UNIT=$(if $(HOME_PREFIX),OFF,ON)

# ARCH=arm64 or armhf: a cross build, against the target's libraries unpacked
# into SYSROOT (or a board's root file system), tested under qemu-user.
ARCH        ?=
SYSROOT     ?= $(CURDIR)/build-sysroot/$(ARCH)
CROSS_FLAGS  = $(if $(ARCH),-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$(ARCH).cmake -DSORVEL_SYSROOT=$(SYSROOT))
PACKAGE_BUILD = build-package$(if $(ARCH),-$(ARCH))
DEB_ARCH      = $(or $(ARCH),$(shell dpkg --print-architecture))

.PHONY: all deps cross-deps build format format-check check-rooms check-shell check check-cross check-boot demo install package abi-baseline collection bench-build bench bench-commands bench-lost-updates bench-instructions fuzz dist clean

all: build

# The packages each target needs: scripts/install-deps --list TARGET.
deps:
	scripts/install-deps build

build: deps
	$(if $(and $(FOREIGN_BUILD),$(filter file,$(origin BUILD))),@echo "make: build/ is another user's; building in $(BUILD)/")
	@[ -w "$(BUILD)" ] || { [ ! -e "$(BUILD)" ] && [ -w "$(dir $(abspath $(BUILD)))" ]; } || \
	    { echo "make: $(abspath $(BUILD)) cannot be written; build in a folder of your own:" \
	           "make $(or $(MAKECMDGOALS),build) BUILD=\$$HOME/build-libsorvel PREFIX=$(PREFIX)" >&2; exit 1; }
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DBUILD_TESTING=OFF \
	    $(UNIT_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# One style for every C and C++ source, kept by clang-format (.clang-format).
FORMAT_SOURCES = git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp'
format:
	scripts/install-deps format
	$(FORMAT_SOURCES) | xargs -0 clang-format -i

format-check:
	scripts/install-deps format
	@$(FORMAT_SOURCES) | xargs -0 clang-format --dry-run --Werror \
	    || { echo "format-check: run 'make format'" >&2; exit 1; }

# The map of rooms in doc/HACKING.md, held to every #include line of the tree.
check-rooms:
	scripts/install-deps check-rooms
	scripts/check-rooms

# Every shell script of the tree (a first line that runs sh or bash, or a name
# ending in .sh or .bash) through shellcheck, following what a script sources.
SHELL_SCRIPTS = git ls-files -z | xargs -0 awk 'FNR == 1 { if (/^\#!.*[\/ ](ba)?sh( |$$)/ || FILENAME ~ /\.(sh|bash)$$/) print FILENAME; nextfile }'
check-shell:
	scripts/install-deps check-shell
	@$(SHELL_SCRIPTS) | xargs shellcheck -x

# Everything under ASan and UBSan; NDEBUG is defined, so the contract checks
# are shown to survive a release build. The image-builder test builds for
# arm64 against IMAGE_BUILDER_SYSROOT, made here first.
IMAGE_BUILDER_SYSROOT ?= $(CURDIR)/build-sysroot/arm64
check:
	scripts/install-deps check
	$(MAKE) format-check check-rooms check-shell
	scripts/cross-setup arm64 $(IMAGE_BUILDER_SYSROOT)
	cmake -S . -B $(CHECK_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVEL_DEVELOPER=ON -DSORVEL_SANITIZE=ON \
	    -DSORVEL_IMAGE_BUILDER_SYSROOT=$(IMAGE_BUILDER_SYSROOT) $(CMAKE_FLAGS)
	cmake --build $(CHECK_BUILD) -j $(JOBS)
	ctest --test-dir $(CHECK_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

cross-deps:
	@case "$(ARCH)" in arm64 | armhf) ;; *) echo "make: ARCH must be arm64 or armhf (got '$(ARCH)')" >&2; exit 2 ;; esac
	scripts/install-deps $(CROSS_DEPS_TARGETS) cross-$(ARCH)
	scripts/cross-setup $(ARCH) $(SYSROOT) $(CROSS_SETUP_FLAGS)

# The whole suite built for ARCH and run under qemu-user, without sanitizers
# (LeakSanitizer does not run under qemu-user). Tests labelled native-only
# are left out.
check-cross: CROSS_SETUP_FLAGS = --emulate
check-cross: CROSS_DEPS_TARGETS = check-cross
check-cross: cross-deps
	cmake -S . -B build-cross-$(ARCH) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVEL_DEVELOPER=ON $(CROSS_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-cross-$(ARCH) -j $(JOBS)
	@echo "check-cross: $(ARCH) under qemu-user, without sanitizers: address, leak and undefined-behaviour checks run in make check only"
	@ctest --test-dir build-cross-$(ARCH) -N -L native-only | sed -n 's/^ *Test *#[0-9]*: /check-cross: native only: /p'
	ctest --test-dir build-cross-$(ARCH) --output-on-failure --no-tests=error -j $(JOBS) -LE native-only

# The packages of `make package` installed with dpkg -i in a Debian bookworm
# root that systemd-nspawn boots, stopped cleanly and by a pulled plug
# (tests/boot/). The root is made once into build-boot/root and reused.
check-boot:
	scripts/install-deps check-boot
	$(MAKE) package
	tests/boot/run-boot-test $(PACKAGE_BUILD) build-boot

demo:
	scripts/install-deps demo
	$(MAKE) build
	scripts/demo $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	$(if $(HOME_PREFIX),@echo "make install: no sorvel-state.service under $(PREFIX): a system unit cannot run from a home folder")

# Debian packages, made by dpkg-buildpackage from debian/ in a copy of the
# tree (the tracked files as they are now), since it writes the
# packages beside the tree: they land in build-package[-ARCH]/. ARCH=arm64|armhf
# cross-builds them against SYSROOT.
package: CROSS_DEPS_TARGETS = package
package: $(if $(ARCH),cross-deps)
	scripts/install-deps package
	rm -rf $(PACKAGE_BUILD)
	mkdir -p $(PACKAGE_BUILD)/src
	@git rev-parse --git-dir >/dev/null 2>&1 || { echo "make package: needs a git checkout; elsewhere run 'dpkg-buildpackage -b -us -uc' in the tree" >&2; exit 1; }
	git ls-files -z \
	    | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C $(PACKAGE_BUILD)/src
	cd $(PACKAGE_BUILD)/src && $(if $(ARCH),SORVEL_SYSROOT=$(abspath $(SYSROOT))) \
	    dpkg-buildpackage -b -us -uc -J$(JOBS) $(if $(ARCH),-a $(ARCH) -d)

# Rewrites abi/libsorvel.so.0.ARCH.abi, the baseline the ABI test compares the
# library with, from the package build's library before stripping. Only for an
# intended ABI change, which also needs a new soname.
abi-baseline: package
	abidw --no-corpus-path --no-comp-dir-path --no-show-locs \
	    $(PACKAGE_BUILD)/src/obj-$(shell dpkg-architecture -a $(DEB_ARCH) -qDEB_HOST_GNU_TYPE 2>/dev/null)/src/libsorvel.so.0 \
	    >abi/libsorvel.so.0.$(DEB_ARCH).abi

# The Ansible collection velk.sorvel as build-collection/velk-sorvel-VERSION.tar.gz;
# ansible-galaxy collection install build-collection/velk-sorvel-*.tar.gz installs it.
collection:
	scripts/install-deps collection
	scripts/build-collection build-collection

# The cost table: client CPU time per call (bench) or callgrind instruction
# counts (bench-instructions), beside the floor of reading the reply alone;
# bench also times whole commands, beside a floor process (the reply read,
# every value typed, nothing built: the CPU and heap floor) and one of the
# library's reading alone, and measures store --follow. bench-commands
# prints only the commands' table, at 68,200 objects, bench-lost-updates only
# the lost updates of set's restore; SORVELCTL=PATH measures another build's
# sorvelctl there, SORVELCTL="OLD NEW" two side by side.
# The meter is built with valgrind's callgrind.h, so the build needs valgrind.
bench-build:
	scripts/install-deps bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSORVEL_BUILD_BENCHMARKS=ON
	cmake --build build-bench -j $(JOBS) --target sorvel_bench

bench: bench-build
	build-bench/bench/sorvel_bench

SORVELCTL ?=
bench-commands: bench-build
	build-bench/bench/sorvel_bench --commands-only $(foreach path,$(SORVELCTL),--sorvelctl $(path)) 200

bench-lost-updates: bench-build
	build-bench/bench/sorvel_bench --lost-updates-only $(foreach path,$(SORVELCTL),--sorvelctl $(path))

bench-instructions: bench-build
	rm -rf build-bench/callgrind && mkdir -p build-bench/callgrind
	valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=build-bench/callgrind/out \
	    build-bench/bench/sorvel_bench --instructions build-bench/callgrind/out

# Runs each fuzzer of FUZZERS for FUZZ_SECONDS, on its corpus under
# build-fuzz/corpus/; the JSON reader's and the strict parser's start from the
# reader's test cases.
# FUZZERS=json_roundtrip_fuzz on the command line runs that one alone.
FUZZ_SECONDS ?= 60
FUZZERS  = json_roundtrip_fuzz
FUZZERS += device_reply_fuzz
FUZZERS += props_changed_fuzz
FUZZERS += document_tree_fuzz
fuzz:
	scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVEL_SANITIZE=ON \
	    -DBUILD_TESTING=OFF -DSORVEL_BUILD_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZERS)
	for corpus in json_roundtrip_fuzz document_tree_fuzz; do \
	    mkdir -p build-fuzz/corpus/$$corpus && \
	    for f in tests/fixtures/json/read/*/input.json; do \
	        cp "$$f" "build-fuzz/corpus/$$corpus/$$(basename $$(dirname $$f)).json"; done; done
	for fuzzer in $(FUZZERS); do \
	    mkdir -p build-fuzz/corpus/$$fuzzer && \
	    build-fuzz/fuzz/$$fuzzer -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/$$fuzzer || exit 1; done

# The release tarball that the recipes of contrib/ fetch: the tree of HEAD as
# build-dist/libsorvel-VERSION.tar.gz, and its SHA-256 for their checksums.
VERSION = $(shell sed -n 's/^  VERSION \([0-9.]*\)$$/\1/p' CMakeLists.txt)
dist:
	mkdir -p build-dist
	git archive --format=tar.gz --prefix=libsorvel-$(VERSION)/ -o build-dist/libsorvel-$(VERSION).tar.gz HEAD
	cd build-dist && sha256sum libsorvel-$(VERSION).tar.gz

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) build-boot build-bench build-package build-package-* build-cross-* build-fuzz build-dist build-collection
