# The two commands of the project: `make run` opens the window, `make test`
# runs the whole suite. Each sets up what is missing first.
#   make test SANITIZE=ON   the same suite under AddressSanitizer + UBSan
#   make test-threads       the thread hand-off tests, the path test and the monitor's probing under ThreadSanitizer
#   make package            the Debian package, from a Release build in build-package/
SANITIZE ?= OFF
ifeq ($(SANITIZE),ON)
BUILD ?= build-asan
else
BUILD ?= build
endif
JOBS ?= $(shell nproc)
PACKAGE_BUILD ?= build-package

.PHONY: all setup setup-run configure build test test-threads bench run package clean

all: build

# `make run` (through scripts/run.sh) needs only what builds and runs the
# program; the rest (tests, benchmarks, screenshots, packaging) is the test
# set's.
setup:
	@scripts/setup.sh test

setup-run:
	@scripts/setup.sh run

configure: setup
	cmake -S . -B $(BUILD) -DQUENVAR_SANITIZE=$(SANITIZE) -DQUENVAR_WERROR=ON -DQUENVAR_TESTS=ON -DQUENVAR_BENCH=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 300

# Only the run without widgets: Debian's Qt widget library is not built for
# ThreadSanitizer and would report noise. Warnings are the other builds' job:
# GCC's bounds warnings misfire on the instrumented code.
test-threads: setup
	cmake -S . -B build-tsan -DQUENVAR_TSAN=ON -DQUENVAR_WERROR=OFF -DQUENVAR_TESTS=ON -DQUENVAR_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target run_handoff_tests run_resolve_net_tests path_run_net_tests \
	  monitor_run_net_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/run/run_handoff_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" LC_ALL=C.UTF-8 build-tsan/tests/run/run_resolve_net_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" LC_ALL=C.UTF-8 build-tsan/tests/run/path_run_net_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" LC_ALL=C.UTF-8 build-tsan/tests/run/monitor_run_net_tests

run:
	scripts/run.sh $(BUILD)

bench: build
	scripts/bench.sh $(BUILD)

# A Release build of the program and its helper alone, with Debian's
# hardening flags, packaged by cpack as quenvar-netcheck_<version>_<arch>.deb.
package: setup
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DQUENVAR_TESTS=OFF -DQUENVAR_BENCH=OFF -DQUENVAR_FUZZ=OFF -DQUENVAR_SANITIZE=OFF -DQUENVAR_TSAN=OFF \
	  -DCMAKE_CXX_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/quenvar-netcheck_*.deb

clean:
	rm -rf build build-asan build-tsan $(PACKAGE_BUILD)
