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
FUZZ_PARALLEL ?= $(JOBS)

# Under CI=true every warning in our own code is an error.
ifeq ($(CI),true)
override CMAKE_FLAGS += -DCXCRYPT_WERROR=ON
endif
# Compiles go through ccache when scripts/install-deps installed it; its
# cache lives outside the checkout, beside the FIPS provider's, so every
# build folder and every clone share it.
CXCRYPT_CACHE_DIR ?= /var/cache/cxcrypt
CCACHE_DIR ?= $(CXCRYPT_CACHE_DIR)/ccache
CCACHE := $(shell command -v ccache 2>/dev/null && mkdir -p '$(CCACHE_DIR)' 2>/dev/null && test -w '$(CCACHE_DIR)' && echo ok)
ifneq ($(filter ok,$(CCACHE)),)
export CCACHE_DIR
override CMAKE_FLAGS += -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
endif

.PHONY: all deps fips configure build run test test-sanitize bench clean \
  windows-deps windows-configure windows-build test-windows windows

all: build

deps:
	scripts/install-deps

# The real OpenSSL FIPS provider, built once and cached outside the checkout;
# the script prints the cache folder as its last line (renamed into place:
# a configure of another tree may be reading it).
fips: deps
	@mkdir -p $(BUILD)
	scripts/build-fips-provider | tail -n 1 > $(BUILD)/fips-module-dir.$$$$ && mv -f $(BUILD)/fips-module-dir.$$$$ $(BUILD)/fips-module-dir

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
# The sanitizer builds keep line tables only (-g1): enough for every report's
# stack, and much quicker to compile than full debug information.
SANITIZE_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCXCRYPT_BUILD_BENCH=OFF -DCXCRYPT_FIPS_MODULE_DIR="$$(cat $(BUILD)/fips-module-dir)" $(CMAKE_FLAGS)
.PHONY: build-sanitize build-tsan test-tsan test-valgrind
build-sanitize: fips
	cmake -S . -B $(BUILD_ASAN) -DCXCRYPT_SANITIZE=address,undefined $(SANITIZE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)

test-sanitize: build-sanitize
	tests/sanitize/ctest-reports $(BUILD_ASAN) -j $(JOBS)

# The whole suite under ThreadSanitizer; reports from every process count,
# the daemons and children the tests start as well. For the concurrency
# tests alone: make test-tsan TSAN_CTEST_ARGS='-L concurrency'.
TSAN_CTEST_ARGS ?=
build-tsan: fips
	cmake -S . -B $(BUILD_TSAN) -DCXCRYPT_SANITIZE=thread $(SANITIZE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS)

test-tsan: build-tsan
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
# UBSan), FUZZ_PARALLEL of them at once, each on one core; any finding
# fails. Longer runs: scripts/run-fuzz SECONDS. build-fuzz only builds them.
.PHONY: fuzz build-fuzz
fuzz: deps
	FUZZ_BUILD=$(BUILD_FUZZ) JOBS=$(JOBS) FUZZ_PARALLEL=$(FUZZ_PARALLEL) FUZZ_CMAKE_FLAGS='$(CMAKE_FLAGS)' \
	  scripts/run-fuzz $(FUZZ_SECONDS)

build-fuzz: deps
	FUZZ_BUILD=$(BUILD_FUZZ) JOBS=$(JOBS) FUZZ_CMAKE_FLAGS='$(CMAKE_FLAGS)' scripts/run-fuzz --build-only

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_WINDOWS) $(BUILD_WINDOWS_RELEASE) $(BUILD_FUZZ) $(BUILD_TSAN)
