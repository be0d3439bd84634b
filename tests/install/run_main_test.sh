#!/usr/bin/env bash
# make run's script passes only when everything passed: run on a copy of this
# build's programs as they are, with a FIPS module that does not load, and
# with a daemon that ends badly after SIGTERM.
#
# Usage: run_main_test.sh BUILD SOURCE   (exit 77: skipped)
set -euo pipefail

build=$(cd "$1" && pwd)
run_main=$(cd "$2" && pwd)/scripts/run-main
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: make run starts cxcryptd, which runs as root or its service account"
  exit 77
fi
work=$(mktemp -d /tmp/cxcrypt-run-main-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A build folder with the files run-main uses.
fake_build() {
  local dir=$work/$1
  mkdir -p "$dir/cli" "$dir/daemon"
  cp "$build/cli/cxcrypt" "$build/cli/fips.so" "$build/cli/fipsmodule.cnf" "$dir/cli/"
  cp "$build/daemon/cxcryptd" "$dir/daemon/"
  echo "$dir"
}

# Runs run-main on a build folder; prints its exit status and keeps its output.
run() {
  local rc=0
  "$run_main" "$1" >"$1.out" 2>&1 || rc=$?
  echo "$rc"
}

good=$(fake_build good)
[ "$(run "$good")" -eq 0 ] || { cat "$good.out"; fail "run-main failed on this build"; }
grep -q '^selftest: [0-9]* passed, 0 failed$' "$good.out" || fail "no self-test table"
grep -q '^cxcryptd stopped cleanly' "$good.out" || fail "no clean stop reported"
grep -q "== $good/main-run/logs/fips/CryptdMsg.txt (last lines)" "$good.out" || fail "no message file shown"

# A module whose bytes no longer match fipsmodule.cnf's checksum.
broken=$(fake_build broken-module)
printf 'x' | dd of="$broken/cli/fips.so" bs=1 seek=4096 conv=notrunc status=none
[ "$(run "$broken")" -ne 0 ] || { cat "$broken.out"; fail "run-main passed with a broken FIPS module"; }
grep -q '^FAIL  OpenSSL on the FIPS provider' "$broken.out" || { cat "$broken.out"; fail "the bring-up failure is not in the table"; }

# The real daemon, whose stop then reports status 3.
unclean=$(fake_build unclean-stop)
mv "$unclean/daemon/cxcryptd" "$unclean/daemon/cxcryptd.real"
cat >"$unclean/daemon/cxcryptd" <<SH
#!/bin/sh
"$unclean/daemon/cxcryptd.real" "\$@" &
pid=\$!
trap 'kill -TERM \$pid; wait \$pid; exit 3' TERM
wait \$pid
SH
chmod +x "$unclean/daemon/cxcryptd"
[ "$(run "$unclean")" -ne 0 ] || { cat "$unclean.out"; fail "run-main passed though the daemon ended with status 3"; }
grep -q 'cxcryptd ended with status 3' "$unclean.out" || { cat "$unclean.out"; fail "the daemon's status is not reported"; }
echo PASS
