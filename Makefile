# make run   : install what is missing, build, start the app on the SQLite default
# make test  : install what is missing, build, start a throw-away MariaDB, run every test
# make bench : build and run the benchmarks
# make sanitize : the test suites under AddressSanitizer/UBSan and the threaded ones under ThreadSanitizer
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap build run test bench fuzz sanitize clean

all: build

bootstrap:
	@bash scripts/bootstrap

build:
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@bash scripts/copy-vendor

run: bootstrap build
	./$(BUILD_DIR)/korvandelo-glants

test: bootstrap
	@$(MAKE) --no-print-directory build CMAKE_FLAGS="-DGLANTS_WERROR=ON $(CMAKE_FLAGS)"
	@bash scripts/run-tests $(BUILD_DIR)

bench: bootstrap build
	@bash bench/run $(BUILD_DIR)

fuzz: bootstrap
	@bash scripts/run-fuzzers

sanitize: bootstrap
	@JOBS=$(JOBS) bash scripts/run-sanitizers

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-sanitize build-tsan
