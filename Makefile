# Quick start: `make demo`, `make test`.
BUILD ?= build
JOBS := $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all setup tool build demo test bench fuzz install package clean

all: build

setup:
	@bash scripts/setup.sh

# The tool alone, with the flags the suite builds with, so that `make test` after
# `make demo` rebuilds nothing.
tool: setup
	@cmake -S . -B $(BUILD) -DVESKER_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target vesker

build: setup
	@cmake -S . -B $(BUILD) -DVESKER_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: tool
	@bash scripts/demo.sh

test: setup
	@bash scripts/ci.sh

bench: setup
	@cmake -S . -B $(BUILD) -DVESKER_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target vesker vesker_bench
	$(BUILD)/vesker_bench

fuzz: setup
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

install: tool
	cmake --install $(BUILD)

package:
	@bash scripts/setup.sh package
	@bash scripts/package.sh

clean:
	rm -rf build build-asan build-fuzz
