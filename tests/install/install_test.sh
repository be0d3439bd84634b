#!/usr/bin/env bash
# What a host developer and an operator do with an installed CXCrypt, run for
# real against this build:
#
#   install_test.sh prefix BUILD SOURCE   cmake --install into a private
#       prefix; the example built there with find_package and with
#       pkg-config; both run (as root) with the daemon started from the unit's
#       command line, the FIPS setting on and the request trace on
#   install_test.sh unit BUILD SOURCE     cxcryptd started by the installed
#       unit's ExecStart and Environment (pointed at a private folder) serves
#       clients and stops cleanly on SIGTERM
#   install_test.sh systemd BUILD SOURCE  the installed unit passes
#       systemd-analyze verify, and its offline security exposure is 4.0 or
#       below (skipped without systemd-analyze)
#   install_test.sh deb BUILD SOURCE      cpack -G DEB; lintian finds no
#       error and no hardening tag in them (where lintian is present); the
#       example built against the development package unpacked into a
#       scratch folder; the packages
#       installed on this machine with dpkg, the example built against /usr
#       both ways and run, the command's log folder a link to
#       /var/log/cxcrypt; what the maintainer scripts do where systemd is not
#       PID 1: the unit enabled, the runtime folder and its fixed-name objects
#       made as at boot (byte for byte those a running daemon makes), the
#       default settings store made; the packaged daemon started as the unit
#       starts it (its own runtime folder and store) serving another account
#       that prints nothing but its output; the packages purged again, the
#       logs, the store, its lock and the enablement with them
#   install_test.sh reproducible BUILD SOURCE   the packages of this build
#       and of a second build of the same sources in another folder (same
#       settings, SOURCE_DATE_EPOCH the commit's) are byte for byte the same,
#       and their programs carry Debian's hardening (read-only relocations
#       bound at start-up, stack protector, fortified calls)
#
# Exit 77 is a skip (ctest SKIP_RETURN_CODE).
set -euo pipefail
# A step that fails outside a check says which one, instead of ending the
# test without a word.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited $?" >&2' ERR

mode=$1
build=$(cd "$2" && pwd)
source_dir=$(cd "$3" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/cxcrypt-install-test.XXXXXX)
daemon_pid=
cleanup_steps=()
cleanup() {
  local rc=$?
  if [ -n "$daemon_pid" ]; then kill -TERM "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  for step in "${cleanup_steps[@]}"; do eval "$step" || true; done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

export CXCRYPT_RUNTIME_DIR="$work/run"
export CXCRYPT_REGISTRY="$work/hklm.reg"
mkdir -p "$CXCRYPT_RUNTIME_DIR"

# The library folder below a prefix: Debian's multiarch folder where the
# compiler names one.
multiarch=$(cc -print-multiarch 2>/dev/null || true)
libdir=lib${multiarch:+/$multiarch}

# Builds examples/ against PREFIX into DIR both ways: DIR/cmake/cxcrypt_example
# and DIR/pc/cxcrypt_example, the latter by examples/Makefile's own command
# line.
build_example() {
  local prefix=$1 dir=$2 pcdir
  cmake -S "$source_dir/examples" -B "$dir/cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$dir.cmake.log" 2>&1 ||
    { cat "$dir.cmake.log"; fail "find_package(CXCrypt) against $prefix"; }
  cmake --build "$dir/cmake" >>"$dir.cmake.log" 2>&1 || { cat "$dir.cmake.log"; fail "example build (find_package)"; }
  pcdir=$(dirname "$(find "$prefix" -name cxcrypt.pc -path '*/pkgconfig/*' | sed -n 1p)")
  mkdir -p "$dir/pc"
  make -s -C "$source_dir/examples" PKG_CONFIG_PATH="$pcdir" OUT="$dir/pc/cxcrypt_example" >"$dir.pc.log" 2>&1 ||
    { cat "$dir.pc.log"; fail "example build (pkg-config from $pcdir)"; }
}

# Runs an example with the FIPS provider files from FIPS_DIR beside it, as a
# host installs them; checks that the FIPS provider loaded and the key worked.
run_example() {
  local exe=$1 fips_dir=$2 out
  cp "$fips_dir/fips.so" "$fips_dir/fipsmodule.cnf" "$(dirname "$exe")/"
  out=$("$exe" 2>&1) || { echo "$out"; fail "$exe exited non-zero"; }
  echo "$out"
  grep -q 'FIPS mode on' <<<"$out" || fail "$exe: FIPS mode not on"
  grep -q 'signature of 256 bytes verified' <<<"$out" || fail "$exe: no verified signature"
  grep -q 'Failed to load FIPS provider' <<<"$out" && fail "$exe: the FIPS provider did not load"
  grep -q '^random bytes: [0-9a-f]\{64\}$' <<<"$out" || fail "$exe: no random bytes"
  grep -q '^host log: example done' <<<"$out" || fail "$exe: the host's log callback was not reached"
  printf '%s\n' "$out" >"$exe.out"
}

# The unit's ExecStart, its Environment values replaced by private ones.
unit_command() {
  local unit=$1
  grep -q '^Environment=CXCRYPT_RUNTIME_DIR=' "$unit" || fail "$unit sets no runtime folder"
  grep -q '^Environment=CXCRYPT_REGISTRY=' "$unit" || fail "$unit sets no settings store"
  grep -q '^User=' "$unit" || fail "$unit names no service account"
  grep -q '^Restart=' "$unit" || fail "$unit has no restart policy"
  grep -q '^RuntimeDirectoryPreserve=yes$' "$unit" || fail "$unit removes the runtime folder at stop"
  grep -q '^LimitNOFILE=[0-9]' "$unit" || fail "$unit sets no descriptor limit"
  sed -n 's/^ExecStart=//p' "$unit"
}

# Starts the daemon by the unit's command line and waits until it answers.
start_daemon_from_unit() {
  local unit=$1 cli=$2 cmd
  cmd=$(unit_command "$unit")
  [ -n "$cmd" ] || fail "$unit has no ExecStart"
  echo "unit command line: $cmd"
  # The unit's own words, split as systemd splits a line without quotes.
  read -r -a argv <<<"$cmd"
  "${argv[@]}" 2>"$work/cxcryptd.err" &
  daemon_pid=$!
  local rc
  for _ in $(seq 300); do
    # It answers unless status says 3; 4 and 5 tell its error mode and the
    # settings store, which a store-less installation leaves missing.
    rc=0
    "$cli" status >/dev/null 2>&1 || rc=$?
    case $rc in 0 | 4 | 5) return 0 ;; esac
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/cxcryptd.err" >&2
  fail "the daemon started by the unit does not answer"
}

stop_daemon() {
  local rc=0
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || rc=$?
  daemon_pid=
  [ "$rc" -eq 0 ] || { cat "$work/cxcryptd.err" >&2; fail "cxcryptd ended with status $rc after SIGTERM"; }
  [ ! -e "$CXCRYPT_RUNTIME_DIR/pipe/CX_{A8690EB5-B40F-4438-A4EF-5D5132FC73FE}" ] || fail "the pipe is still there"
}

# cxcryptd starts as root or as the build's daemon account.
require_daemon_account() {
  local account=${CX_TEST_DAEMON_ACCOUNT:-root}
  [ "$(id -u)" -eq 0 ] || [ "$(id -un)" = "$account" ] ||
    skip "cxcryptd runs as $account (CXCRYPT_DAEMON_ACCOUNT); this test runs as $(id -un)"
}

case "$mode" in
prefix)
  prefix="$work/prefix"
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install"
  for f in $libdir/libcxcrypt.so.1 include/cxcrypt.h $libdir/pkgconfig/cxcrypt.pc $libdir/cmake/CXCrypt/CXCryptConfig.cmake \
           bin/cxcrypt sbin/cxcryptd lib/systemd/system/cxcryptd.service share/doc/cxcryptd/examples/hklm.reg.example; do
    [ -e "$prefix/$f" ] || fail "$f was not installed"
  done
  soname=$(objdump -p "$prefix/$libdir/libcxcrypt.so.1" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = libcxcrypt.so.1 ] || fail "SONAME is '$soname'"
  build_example "$prefix" "$work/example"
  # In FIPS mode the examples' random numbers come from the daemon.
  require_daemon_account
  cli="$prefix/bin/cxcrypt"
  "$cli" reg add 'HKLM\software\Brisane\Calyxo\KA_FIPS' /v enabled /t REG_DWORD /d 1 /f >/dev/null
  start_daemon_from_unit "$prefix/lib/systemd/system/cxcryptd.service" "$cli"
  "$cli" selftest --fips-mode --trace-requests >"$work/selftest.out" || { cat "$work/selftest.out"; fail "installed cxcrypt selftest --fips-mode"; }
  # The selftest turned the trace off again at its end.
  [ "$("$cli" trace status)" = "request tracing: off" ] || fail "selftest --trace-requests left the trace on"
  "$cli" trace on >/dev/null || fail "cxcrypt trace on"
  for exe in "$work/example/cmake/cxcrypt_example" "$work/example/pc/cxcrypt_example"; do
    LD_LIBRARY_PATH="$prefix/$libdir" run_example "$exe" "$prefix/libexec/cxcrypt"
    # The log lines it read show that OpenSSL drew from the daemon.
    grep -q 'CryptdGetRandomBytes(.*) = [1-9]' "$exe.out" || fail "$exe: no daemon request in its log lines"
  done
  "$cli" trace off >/dev/null || fail "cxcrypt trace off"
  stop_daemon
  ;;
unit)
  require_daemon_account
  prefix="$work/prefix"
  cmake --install "$build" --prefix "$prefix" --component daemon >"$work/install.log" || fail "cmake --install"
  cmake --install "$build" --prefix "$prefix" --component lib >>"$work/install.log"
  cmake --install "$build" --prefix "$prefix" --component cli >>"$work/install.log"
  unit="$prefix/lib/systemd/system/cxcryptd.service"
  exec_start=$(unit_command "$unit")
  [ "${exec_start%% *}" = "$prefix/sbin/cxcryptd" ] || fail "ExecStart names ${exec_start%% *}"
  # The example settings store parses, and as shipped it changes nothing.
  cp "$prefix/share/doc/cxcryptd/examples/hklm.reg.example" "$CXCRYPT_REGISTRY"
  cli="$prefix/bin/cxcrypt"
  "$cli" reg query 'HKLM\software\Brisane\Calyxo\KA_CXCRYPTD' >/dev/null || fail "the example settings store does not read"
  start_daemon_from_unit "$unit" "$cli"
  "$cli" status | tee "$work/status.out"
  grep -q '^FIPS setting: *off' "$work/status.out" || fail "the example settings store turned the FIPS setting on"
  grep -q '^daemon: *answering' "$work/status.out" || fail "cxcrypt status: the daemon does not answer"
  # Several clients at once.
  for i in 1 2 3 4; do "$cli" rand -hex 32 >"$work/rand.$i" & done
  wait $(jobs -p | grep -v "^$daemon_pid\$")
  for i in 1 2 3 4; do grep -q '^[0-9a-f]\{64\}$' "$work/rand.$i" || fail "client $i got no random bytes"; done
  stop_daemon
  echo "cxcryptd stopped cleanly"
  ;;
systemd)
  command -v systemd-analyze >/dev/null || skip "no systemd-analyze on this machine"
  prefix="$work/prefix"
  cmake --install "$build" --prefix "$prefix" --component daemon >"$work/install.log" || fail "cmake --install"
  unit="$prefix/lib/systemd/system/cxcryptd.service"
  grep -q '^Type=notify$' "$unit" || fail "$unit is not Type=notify"
  # Offline: systemd need not be the init system here. The manual pages may
  # not be installed on this machine, so they are not looked up.
  systemd-analyze verify --man=no "$unit" >"$work/verify.out" 2>&1 || { cat "$work/verify.out"; fail "systemd-analyze verify $unit"; }
  [ ! -s "$work/verify.out" ] || { cat "$work/verify.out"; fail "systemd-analyze verify $unit warns"; }
  (cd "$(dirname "$unit")" && systemd-analyze security --offline=yes --no-pager cxcryptd.service) >"$work/security.out" 2>&1 ||
    { cat "$work/security.out"; fail "systemd-analyze security"; }
  score=$(sed -n 's/.*Overall exposure level for cxcryptd.service: \([0-9.]*\).*/\1/p' "$work/security.out")
  [ -n "$score" ] || { cat "$work/security.out"; fail "no exposure level in systemd-analyze security's output"; }
  echo "exposure level: $score"
  awk -v s="$score" 'BEGIN { exit !(s <= 4.0) }' || { cat "$work/security.out"; fail "exposure level $score is above 4.0"; }
  ;;
deb)
  [ "$(id -u)" -eq 0 ] || skip "installing .deb packages needs root; this test runs as $(id -un)"
  command -v dpkg >/dev/null || skip "no dpkg on this machine"
  packages=(libcxcrypt1 libcxcrypt-dev cxcryptd cxcrypt)
  # The machine is left as found: the test does not touch an installation of
  # these packages that it did not make.
  exec 9>/var/lock/cxcrypt-deb-test.lock
  flock 9
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] || skip "$p is already installed on this machine ($status)"
  done
  log_dir=/var/log/cxcrypt
  [ ! -e "$log_dir" ] && [ ! -L "$log_dir" ] || skip "$log_dir is already on this machine"
  store=/etc/calyxo/hklm.reg
  [ ! -e "$store" ] && [ ! -L "$store" ] || skip "$store is already on this machine"
  run_dir=/run/calyxo
  # The runtime folder the package makes stays until the next boot, as any
  # package's tmpfiles.d folder does; the test takes away one it made, and
  # checks the one the package makes where it was absent.
  run_dir_made=false
  if [ ! -e "$run_dir" ]; then
    run_dir_made=true
    cleanup_steps+=("rm -rf $run_dir")
  fi
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
  grep -q 'CMake Warning' "$work/cpack.log" && { cat "$work/cpack.log"; fail "cpack warns"; }
  debs=()
  for p in "${packages[@]}"; do
    deb=$(ls "$work/deb/${p}_"*.deb 2>/dev/null | sed -n 1p)
    [ -n "$deb" ] || fail "no package $p"
    debs+=("$deb")
  done
  # Each package with a synopsis of its own.
  synopses=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Description | sed -n 1p; done | sort -u | wc -l)
  [ "$synopses" -eq ${#debs[@]} ] || fail "the packages share a synopsis"
  if command -v lintian >/dev/null; then
    # lintian refuses nothing as root, it only says so.
    # -I: the hardening tags are of the informational kind.
    lintian -I --tag-display-limit 0 "${debs[@]}" >"$work/lintian.out" 2>&1 || true
    grep -v 'running with root privileges' "$work/lintian.out" || true
    grep -q '^E: ' "$work/lintian.out" && fail "lintian finds errors in the packages"
    grep -q '^.: [^ ]*: hardening-' "$work/lintian.out" && fail "lintian finds binaries built without hardening"
  else
    echo "no lintian on this machine: the packages are not checked by it"
  fi
  # A host builds against the development package wherever it is unpacked.
  for deb in "${debs[@]:0:2}"; do dpkg-deb -x "$deb" "$work/stage"; done
  build_example "$work/stage/usr" "$work/staged-example"
  cleanup_steps+=("dpkg --purge ${packages[*]} >/dev/null")
  dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
  for f in /usr/$libdir/libcxcrypt.so.1 /usr/include/cxcrypt.h /usr/bin/cxcrypt /usr/sbin/cxcryptd /usr/lib/systemd/system/cxcryptd.service \
           /usr/share/doc/cxcrypt/copyright /usr/share/doc/libcxcrypt1/changelog.Debian.gz; do
    [ -e "$f" ] || fail "$f is not in the installed packages"
  done
  # The ldconfig trigger ran: the multiarch folder is found through the cache
  # (/lib is /usr/lib on a merged system).
  ldconfig -p | grep -q "libcxcrypt.so.1 .*=> .*/$libdir/libcxcrypt.so.1\$" || fail "ldconfig's cache lacks libcxcrypt.so.1"
  # The command's log folder is where operators look.
  [ -d "$log_dir" ] && [ ! -L "$log_dir" ] || fail "the package made no $log_dir"
  [ "$(stat -c '%U:%G %a' "$log_dir")" = "root:root 755" ] || fail "$log_dir is $(stat -c '%U:%G %a' "$log_dir")"
  [ "$(readlink /usr/libexec/cxcrypt/logs)" = "$log_dir" ] || fail "/usr/libexec/cxcrypt/logs is not a link to $log_dir"
  grep -q '^ExecStart=/usr/sbin/cxcryptd ' /usr/lib/systemd/system/cxcryptd.service || fail "the packaged unit does not start /usr/sbin/cxcryptd"
  # What the maintainer scripts did that shows without a booted systemd.
  wants=/etc/systemd/system/multi-user.target.wants/cxcryptd.service
  [ "$(readlink -f "$wants")" = "$(readlink -f /usr/lib/systemd/system/cxcryptd.service)" ] ||
    fail "the package did not enable cxcryptd.service"
  [ -f "$store" ] && cmp -s "$store" /usr/share/cxcryptd/hklm.reg.default || fail "the package made no default $store"
  [ "$(stat -c '%U:%G %a' "$store")" = "root:root 644" ] || fail "$store is $(stat -c '%U:%G %a' "$store")"
  objects=(/usr/share/cxcrypt/runtime/global/CX_*)
  [ ${#objects[@]} -eq 2 ] || fail "the package ships ${#objects[@]} object files, not the log mutex and the readiness event"
  # What tmpfiles makes at boot, in a scratch root (whatever this machine's
  # /run holds), and in /run itself where the package found nothing.
  mkdir -p "$work/boot/usr/share" "$work/boot/run"
  cp -a /usr/share/cxcrypt "$work/boot/usr/share/"
  systemd-tmpfiles --create --root="$work/boot" /usr/lib/tmpfiles.d/cxcrypt.conf || fail "systemd-tmpfiles --create"
  roots=("$work/boot")
  ! $run_dir_made || roots+=("")
  for root in "${roots[@]}"; do
    for d in "$run_dir" "$run_dir/pipe" "$run_dir/global"; do
      [ -d "$root$d" ] && [ ! -L "$root$d" ] && [ "$(stat -c '%U:%G %a' "$root$d")" = "root:root 755" ] ||
        fail "no $root$d as root's, 0755 ($(stat -c '%U:%G %a' "$root$d" 2>&1))"
    done
    for f in "${objects[@]}"; do
      made="$root$run_dir/global/${f##*/}"
      [ "$(stat -c '%U:%G %a %s' "$made" 2>&1)" = "root:root 644 32" ] && cmp -s "$f" "$made" ||
        fail "$made is not the package's object file ($(stat -c '%U:%G %a %s' "$made" 2>&1))"
    done
  done
  echo "not shown here, where systemd is not PID 1: systemctl start at install, try-restart at upgrade and stop at" \
    "removal (the scripts skip them without /run/systemd/system), daemon-reload, and tmpfiles at boot"
  build_example /usr "$work/example"
  # Without a daemon every random draw of OpenSSL in FIPS mode would wait
  # for it first.
  start_daemon_from_unit /usr/lib/systemd/system/cxcryptd.service /usr/bin/cxcrypt
  for exe in "$work/example/cmake/cxcrypt_example" "$work/example/pc/cxcrypt_example"; do
    run_example "$exe" /usr/libexec/cxcrypt
  done
  /usr/bin/cxcrypt selftest --fips-mode >"$work/selftest.out" || { cat "$work/selftest.out"; fail "the packaged cxcrypt selftest --fips-mode"; }
  stop_daemon
  # The objects the daemon made in its own folder are the ones the package
  # puts in place at boot.
  for f in "${objects[@]}"; do
    cmp "$f" "$CXCRYPT_RUNTIME_DIR/global/${f##*/}" || fail "${f##*/}: the daemon makes another file than the package"
  done
  # The daemon as the unit starts it, in the folder and with the store the
  # package made: another account's program finds the objects and prints its
  # output alone.
  private_run=$CXCRYPT_RUNTIME_DIR private_store=$CXCRYPT_REGISTRY
  export CXCRYPT_RUNTIME_DIR=$run_dir CXCRYPT_REGISTRY=$store
  if [ -S "$run_dir/pipe/CX_{A8690EB5-B40F-4438-A4EF-5D5132FC73FE}" ]; then
    echo "a daemon of this machine serves $run_dir: the packaged one is not started there"
  else
    start_daemon_from_unit /usr/lib/systemd/system/cxcryptd.service /usr/bin/cxcrypt
    status_rc=0
    /usr/bin/cxcrypt status >"$work/status.out" 2>&1 || status_rc=$?
    [ "$status_rc" -eq 0 ] || { cat "$work/status.out"; fail "cxcrypt status with the package's store exits $status_rc"; }
    out=$(cd / && runuser -u nobody -- /usr/bin/cxcrypt rand -hex 16 2>"$work/nobody.err") ||
      { cat "$work/nobody.err"; fail "nobody's cxcrypt rand"; }
    grep -qx '[0-9a-f]\{32\}' <<<"$out" || fail "nobody's cxcrypt rand printed: $out"
    stop_daemon
  fi
  export CXCRYPT_RUNTIME_DIR=$private_run CXCRYPT_REGISTRY=$private_store
  # The command's log lines go through the link into /var/log/cxcrypt: with
  # the FIPS setting on, a key under 1024 bits is a FIPS failure it logs.
  /usr/bin/cxcrypt reg add 'HKLM\software\Brisane\Calyxo\KA_FIPS' /v enabled /t REG_DWORD /d 1 /f >/dev/null
  /usr/bin/cxcrypt genrsa -out "$work/small.pem" 512 >/dev/null 2>&1 || true
  grep -q 'RSA key < 1024 bits' "$log_dir/fips/CryptdLog.txt" 2>/dev/null || fail "the packaged cxcrypt's log lines are not in $log_dir/fips"
  dpkg --purge "${packages[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
  cleanup_steps=()
  [ ! -e /usr/$libdir/libcxcrypt.so.1 ] || fail "purging left the library behind"
  [ ! -e "$log_dir" ] || fail "purging left $log_dir behind"
  [ ! -e /usr/libexec/cxcrypt ] && [ ! -L /usr/libexec/cxcrypt/logs ] || fail "purging left /usr/libexec/cxcrypt behind"
  for f in "$store" "$store.lock" /etc/calyxo "$wants"; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "purging left $f behind"
  done
  ;;
reproducible)
  command -v cpack >/dev/null || skip "no cpack on this machine"
  cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  epoch=$(cache_value CXCRYPT_SOURCE_DATE_EPOCH)
  [ -n "$epoch" ] || skip "the build knows no commit time (no git, no SOURCE_DATE_EPOCH)"
  [ -z "$(cache_value CXCRYPT_SANITIZE)" ] || skip "a sanitised build"
  # The same sources in another folder, as a clone or an unpacked tarball.
  mkdir -p "$work/second/source"
  if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
      tar -C "$source_dir" --null -T - -cf - | tar -C "$work/second/source" -xf -
  else
    tar -C "$source_dir" --exclude='./build*' -cf - . | tar -C "$work/second/source" -xf -
  fi
  args=()
  for var in CMAKE_BUILD_TYPE CMAKE_C_COMPILER CMAKE_CXX_COMPILER CXCRYPT_FIPS_MODULE_DIR CXCRYPT_DAEMON_ACCOUNT \
             CXCRYPT_HARDENING CXCRYPT_ENTROPY_POOL_SEED CXCRYPT_X931_DEFAULT_KEY; do
    args+=("-D$var=$(cache_value "$var")")
  done
  SOURCE_DATE_EPOCH=$epoch cmake -S "$work/second/source" -B "$work/second/build" "${args[@]}" \
    -DCXCRYPT_BUILD_TESTS=OFF -DCXCRYPT_BUILD_BENCH=OFF >"$work/second.log" 2>&1 || { cat "$work/second.log"; fail "configure of the second build"; }
  cmake --build "$work/second/build" -j "$(nproc)" >>"$work/second.log" 2>&1 || { cat "$work/second.log"; fail "the second build"; }
  for side in first second; do
    from=$build
    [ "$side" = first ] || from=$work/second/build
    cpack --config "$from/CPackConfig.cmake" -G DEB -B "$work/$side/deb" >"$work/$side.cpack.log" 2>&1 ||
      { cat "$work/$side.cpack.log"; fail "cpack -G DEB of the $side build"; }
  done
  count=0
  for deb in "$work/first/deb/"*.deb; do
    other="$work/second/deb/${deb##*/}"
    [ -f "$other" ] || fail "the second build made no ${deb##*/}"
    if ! cmp -s "$deb" "$other"; then
      mkdir -p "$work/diff/a" "$work/diff/b"
      dpkg-deb -R "$deb" "$work/diff/a/${deb##*/}"
      dpkg-deb -R "$other" "$work/diff/b/${deb##*/}"
      diff -r "$work/diff/a/${deb##*/}" "$work/diff/b/${deb##*/}" | head -n 20 || true
      fail "${deb##*/} differs between two builds of the same sources"
    fi
    count=$((count + 1))
  done
  [ "$count" -eq 4 ] || fail "$count packages, not 4"
  [ "$(dpkg-deb -c "$work/first/deb/libcxcrypt1_"*.deb | awk 'NR == 1 { print $4 }')" = "$(date -u -d "@$epoch" +%F)" ] ||
    fail "the packages' files do not carry the commit's date"
  echo "4 packages byte for byte the same from $build and $work/second/build"
  # Debian's hardening in what the packages ship.
  mkdir -p "$work/unpacked"
  for deb in "$work/first/deb/"*.deb; do dpkg-deb -x "$deb" "$work/unpacked"; done
  for f in usr/sbin/cxcryptd usr/libexec/cxcrypt/cxcrypt "usr/$libdir/libcxcrypt.so.1"; do
    elf=$(readlink -f "$work/unpacked/$f")
    headers=$(readelf -lW "$elf")
    dynamic=$(readelf -dW "$elf")
    symbols=$(readelf -sW --dyn-syms "$elf")
    grep -q GNU_RELRO <<<"$headers" || fail "$f: no read-only relocations"
    grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$f: not bound at start-up"
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$f: no stack protector"
    grep -q '__[a-z_]*_chk@' <<<"$symbols" || fail "$f: no fortified calls"
    ! strings "$elf" | grep -F -e "$source_dir" -e "$build" >/dev/null || fail "$f names the build's folders"
  done
  echo "cxcryptd, cxcrypt and libcxcrypt.so.1: relro, bindnow, stack protector, fortified calls, no build folder"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo PASS
