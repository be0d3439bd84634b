# The two set-up commands: `make run` and `make test` (see README.md).
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_WINDOWS ?= build-windows
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 20
BUILD_TSAN ?= build-tsan
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all deps fips configure build run test test-sanitize bench clean \
  windows-deps windows-configure windows-build test-windows windows

all: build

deps:
	scripts/install-deps

# The real OpenSSL FIPS provider, built once and cached outside the checkout;
# the script prints the cache folder as its last line.
fips: deps
	@mkdir -p $(BUILD)
	scripts/build-fips-provider | tail -n 1 > $(BUILD)/fips-module-dir

configure: fips
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCXCRYPT_FIPS_MODULE_DIR="$$(cat $(BUILD)/fips-module-dir)" $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-main $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: fips
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DCXCRYPT_SANITIZE=address,undefined \
	  -DCXCRYPT_BUILD_BENCH=OFF -DCXCRYPT_FIPS_MODULE_DIR="$$(cat $(BUILD)/fips-module-dir)" $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	tests/sanitize/ctest-reports $(BUILD_ASAN) -j $(JOBS)

# The whole suite under ThreadSanitizer; reports from every process count,
# the daemons and children the tests start as well. For the concurrency
# tests alone: make test-tsan TSAN_CTEST_ARGS='-L concurrency'.
TSAN_CTEST_ARGS ?=
.PHONY: test-tsan test-valgrind
test-tsan: fips
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=Debug -DCXCRYPT_SANITIZE=thread \
	  -DCXCRYPT_BUILD_BENCH=OFF -DCXCRYPT_FIPS_MODULE_DIR="$$(cat $(BUILD)/fips-module-dir)" $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	tests/sanitize/ctest-reports $(BUILD_TSAN) -j $(JOBS) $(TSAN_CTEST_ARGS)

# The test host's main actions, and the daemon serving it, under valgrind
# memcheck: no invalid access, no definite or indirect leak.
test-valgrind: build
	tests/sanitize/valgrind-host $(BUILD) $(JOBS)

# Every benchmark beside its peer, then one table of the figures with their
# ratios and goals (the runs' own output goes to standard error). For the
# figures in README: make bench BUILD=build-release CMAKE_FLAGS=-DCMAKE_BUILD_TYPE=Release
# Scratch folders (runtime folders, settings stores, files) go below TMPDIR.
bench: build
	TMPDIR="$${TMPDIR:-/tmp}" bench/table.py $(BUILD)

# The include graph against the layers of cmake/layers.txt.
.PHONY: check-layers
check-layers:
	scripts/check-layers

# The HTML reference of include/cxcrypt.h, made by doxygen, in
# $(BUILD)/docs/html (index.html); any warning, such as an undocumented
# declaration, fails it.
.PHONY: docs
docs: deps
	@mkdir -p $(BUILD)/docs
	CXCRYPT_DOCS_DIR="$(abspath $(BUILD))/docs" \
	  CXCRYPT_VERSION="$$(sed -n 's/^project(cxcrypt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" \
	  doxygen docs/Doxyfile
	@echo "docs: $(abspath $(BUILD))/docs/html/index.html"

# The library, header, pkg-config file, CMake package, cxcrypt, cxcryptd and
# its systemd unit below PREFIX.
.PHONY: install
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# CXCryptDLL.dll cross-built with MinGW-w64 (OpenSSL's DLLs built once from
# Debian's source and cached outside the checkout), its suite under Wine.
# Wine has no LocalSystem: every process runs as this one user, so the pipe
# client is built to expect the daemon under it.
WINE_USER_SID ?= S-1-5-21-0-0-0-1000
windows-deps:
	scripts/install-windows-deps

windows-configure: windows-deps
	@mkdir -p $(BUILD_WINDOWS)
	scripts/build-openssl-mingw | tail -n 1 > $(BUILD_WINDOWS)/mingw-openssl-dir
	cmake -S . -B $(BUILD_WINDOWS) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCXCRYPT_BUILD_BENCH=OFF -DCXCRYPT_SERVER_SID=$(WINE_USER_SID) \
	  -DCXCRYPT_MINGW_OPENSSL_DIR="$$(cat $(BUILD_WINDOWS)/mingw-openssl-dir)" $(CMAKE_FLAGS)

windows-build: windows-configure
	cmake --build $(BUILD_WINDOWS) -j $(JOBS)

test-windows: windows-build
	scripts/test-windows $(BUILD_WINDOWS) $(JOBS)

# The release build for real machines: its DLL accepts only a daemon that
# runs as LocalSystem (CXCRYPT_SERVER_SID left at its default), and its MSI,
# $(BUILD_WINDOWS_RELEASE)/cxcrypt-<version>.msi (windows/build-msi).
BUILD_WINDOWS_RELEASE ?= build-windows-release
windows: windows-deps
	@mkdir -p $(BUILD_WINDOWS_RELEASE)
	scripts/build-openssl-mingw | tail -n 1 > $(BUILD_WINDOWS_RELEASE)/mingw-openssl-dir
	cmake -S . -B $(BUILD_WINDOWS_RELEASE) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DCXCRYPT_BUILD_BENCH=OFF -DCXCRYPT_BUILD_TESTS=OFF -UCXCRYPT_SERVER_SID \
	  -DCXCRYPT_MINGW_OPENSSL_DIR="$$(cat $(BUILD_WINDOWS_RELEASE)/mingw-openssl-dir)" $(CMAKE_FLAGS)
	cmake --build $(BUILD_WINDOWS_RELEASE) -j $(JOBS)
	windows/build-msi $(BUILD_WINDOWS_RELEASE) \
	  $(BUILD_WINDOWS_RELEASE)/cxcrypt-$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(BUILD_WINDOWS_RELEASE)/CMakeCache.txt).msi

# Every fuzz target briefly on its seed corpus (clang, libFuzzer, ASan,
# UBSan); any finding fails. Longer runs: scripts/run-fuzz SECONDS.
.PHONY: fuzz
fuzz: deps
	FUZZ_BUILD=$(BUILD_FUZZ) JOBS=$(JOBS) scripts/run-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_WINDOWS) $(BUILD_WINDOWS_RELEASE) $(BUILD_FUZZ) $(BUILD_TSAN)
