# Quick start: `make demo`, `make test`.
BUILD ?= build
JOBS := $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all setup tool build demo test bench fuzz install dist package clean distclean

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

bench:
	@bash scripts/setup.sh bench
	@cmake -S . -B $(BUILD) -DVESKER_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target vesker vesker_bench
	$(BUILD)/vesker_bench

fuzz: setup
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

install: tool
	cmake --install $(BUILD)

# The upstream tarball of the commit checked out, in build/.
dist:
	@bash scripts/dist.sh

package:
	@bash scripts/setup.sh package
	@bash scripts/package.sh

# What the builds made; the packages in build/package/ go with them.
clean:
	rm -rf build build-asan build-fuzz

# Everything a build or a package build left, debhelper's files in debian/ among them.
distclean: clean
	rm -rf obj-* debian/.debhelper debian/vesker debian/vesker-dbgsym debian/files \
		debian/debhelper-build-stamp debian/*.substvars debian/*.debhelper.log demo-out
