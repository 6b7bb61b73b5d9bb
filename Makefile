# The two commands of the project: `make run` opens the window, `make test`
# runs the whole suite. Each sets up what is missing first.
#   make test SANITIZE=ON   the same suite under AddressSanitizer + UBSan
SANITIZE ?= OFF
ifeq ($(SANITIZE),ON)
BUILD ?= build-asan
else
BUILD ?= build
endif
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test bench run clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -DQUENVAR_SANITIZE=$(SANITIZE) -DQUENVAR_WERROR=ON -DQUENVAR_TESTS=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 300

run:
	scripts/run.sh $(BUILD)

bench: build
	scripts/bench.sh $(BUILD)

clean:
	rm -rf build build-asan
