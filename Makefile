# Quick start: `make demo`, `make test`.
BUILD ?= build
JOBS := $(shell nproc)

.PHONY: all setup build demo test bench fuzz install package clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@bash scripts/demo.sh

test: setup
	@bash scripts/ci.sh

bench: build
	$(BUILD)/vesker_bench

fuzz: setup
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

install: build
	cmake --install $(BUILD)

package: build
	cd $(BUILD) && cpack

clean:
	rm -rf build build-asan build-fuzz
