# Kortiq: one command for each job on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
pkgs_of = $(shell cat $(1) | grep -v '^\s*\#' | grep -v '^\s*$$')
PKGS := $(call pkgs_of,deps/debian.txt deps/debian-test.txt)
BENCH_PKGS := $(call pkgs_of,deps/debian-bench.txt)

.PHONY: all deps deps-bench install-missing build build-asan build-fuzz check test test-asan fuzz bench demo clean

all: build

# Installs only what is missing: quick and silent when everything is there.
deps:
	@$(MAKE) --no-print-directory install-missing LIST="$(PKGS)"

deps-bench: deps
	@$(MAKE) --no-print-directory install-missing LIST="$(BENCH_PKGS)"

install-missing:
	@missing=$$(for p in $(LIST); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) -- -l $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORTIQ_SANITIZE=ON
	cmake --build build-asan -j $(JOBS) -- -l $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

# Leaks are faults too; the suppressions name only outside libraries' own.
test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

check: test test-asan

# The libFuzzer harnesses (clang, ASan+UBSan), each run FUZZ_SECONDS,
# FUZZ_JOBS at a time (each takes one core; half the cores, at most 8, leave
# room for the others on a shared machine).
FUZZ_SECONDS ?= 60
FUZZ_SEED ?=
FUZZ_JOBS ?= $(shell n=$$(( $$(nproc) / 2 )); [ $$n -gt 8 ] && n=8; [ $$n -lt 1 ] && n=1; echo $$n)
build-fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORTIQ_FUZZ=ON \
	  -DKORTIQ_TESTS=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build build-fuzz --target fuzzers -j $(JOBS) -- -l $(JOBS)

fuzz: build-fuzz
	FUZZ_SEED=$(FUZZ_SEED) FUZZ_JOBS=$(FUZZ_JOBS) tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

bench: deps-bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORTIQ_BENCH=ON -DKORTIQ_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bench/*_bench; do [ -x $$b ] && $$b; done

demo: build
	./demo/run.sh build

clean:
	rm -rf build build-asan build-bench build-fuzz
