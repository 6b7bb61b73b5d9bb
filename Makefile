# The two commands of the project: `make run` opens the window, `make test`
# runs the whole suite. Each sets up what is missing first.
#   make test SANITIZE=ON   the same suite under AddressSanitizer + UBSan
#   make test-threads       the thread hand-off tests under ThreadSanitizer
SANITIZE ?= OFF
ifeq ($(SANITIZE),ON)
BUILD ?= build-asan
else
BUILD ?= build
endif
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test test-threads bench run clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -DQUENVAR_SANITIZE=$(SANITIZE) -DQUENVAR_WERROR=ON -DQUENVAR_TESTS=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 300

# Only the run without widgets: Debian's Qt widget library is not built for
# ThreadSanitizer and would report noise. Warnings are the other builds' job:
# GCC's bounds warnings misfire on the instrumented code.
test-threads: setup
	cmake -S . -B build-tsan -DQUENVAR_TSAN=ON -DQUENVAR_WERROR=OFF -DQUENVAR_TESTS=ON -DQUENVAR_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target run_handoff_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/console/run_handoff_tests

run:
	scripts/run.sh $(BUILD)

bench: build
	scripts/bench.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan
