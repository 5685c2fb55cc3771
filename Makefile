# The whole set-up on a fresh machine: `make test` and `make run`.
# Both install the Debian packages they need first (scripts/install-deps.sh).

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
# ccache hashes paths relative to the tree, so a clone in another folder
# reuses what an earlier build compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
CMAKE_FLAGS = -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
# More cache settings for the main build, e.g. -DVORN_WERROR=ON (CI).
EXTRA_CMAKE_FLAGS ?=

.PHONY: deps configure build test test-sanitize test-clang fuzz bench run stop install format format-check clean

deps:
	@./scripts/install-deps.sh

# A configured tree regenerates itself when a CMakeLists.txt changes, so cmake
# runs again only for a new tree or new settings.
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || [ -n "$(EXTRA_CMAKE_FLAGS)" ]; then \
	  cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(EXTRA_CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BUILD_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The libraries, programs and tests built with clang 16 as well (no
# benchmarks), warnings as errors, and the tests run.
test-clang: deps
	cmake -S . -B build-clang $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DCMAKE_BUILD_TYPE=Debug -DVORN_BUILD_BENCHMARKS=OFF -DVORN_WERROR=ON
	cmake --build build-clang -j $(JOBS)
	ctest --test-dir build-clang --output-on-failure -j $(JOBS)

# The client's response reader and the server's request reader under
# libFuzzer, FUZZ_SECONDS (60) shared between the two.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	rm -rf build-fuzz/corpus build-fuzz/requests && mkdir -p build-fuzz/corpus build-fuzz/requests
	cp openrpc/fuzz/corpus/* build-fuzz/corpus/ && cp openrpc/fuzz/requests/* build-fuzz/requests/
	build-fuzz/bin/parse_response_fuzz -max_total_time=$$(( ($(FUZZ_SECONDS) + 1) / 2 )) -max_len=4096 -print_final_stats=1 build-fuzz/corpus
	build-fuzz/bin/answer_rpc_fuzz -max_total_time=$$(( $(FUZZ_SECONDS) / 2 > 0 ? $(FUZZ_SECONDS) / 2 : 1 )) -max_len=4096 -print_final_stats=1 build-fuzz/requests

bench: build
	$(BUILD)/bin/vorn_core_bench
	$(BUILD)/bin/vorn_history_bench
	$(BUILD)/bin/vorn_diff_bench
	$(BUILD)/bin/vorn_openrpc_roundtrip_bench
	$(BUILD)/bin/vorn_caldrex_start_bench
	$(BUILD)/bin/vorn_stack_bench
	$(BUILD)/bin/vorn_server_bench
	$(BUILD)/bin/caldrex_bench
	node components/ui/bench/ui_bench.mjs --bin $(BUILD)/bin

# Brings the whole product up on this machine (vorn_proc, the server, the UI)
# and shows what runs; `make stop` brings it down.
run: build
	@BIN=$(BUILD)/bin PIDFILE=$(BUILD)/vorn_proc.pid ./scripts/stack.sh start

stop:
	@BIN=$(BUILD)/bin PIDFILE=$(BUILD)/vorn_proc.pid ./scripts/stack.sh stop

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# Fails when a source file differs from what `make format` would make of it.
format-check:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz build-clang
