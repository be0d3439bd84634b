#!/usr/bin/env bash
# The MSI under Wine, in a prefix of its own (made afresh each run, so no
# earlier installation is found): install, the service running and serving,
# FIPS mode from the installation folder, stop and start, uninstall leaving
# nothing, an upgrade keeping the settings, FIPS=1 and the developers'
# feature, KEEPSETTINGS=1; a rebuild of the same version replacing the one
# installed; a folder of other files left as it was; properties out of range
# refused.
#
# Usage: msi_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build="$(cd "${1:?usage: msi_test.sh BUILD_DIR SOURCE_DIR}" && pwd)"
src="${2:?usage: msi_test.sh BUILD_DIR SOURCE_DIR}"
export WINEPREFIX="$build/wineprefix-msi" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WINEPATH
fail() { printf 'msi test: %s\n' "$*" >&2; exit 1; }

work="$(mktemp -d)"
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

"$src/windows/build-msi" "$build" "$work/cxcrypt.msi"
"$src/windows/build-msi" "$build" "$work/cxcrypt-next.msi" 99.0.0
# The same version built again: a ProductCode of its own.
"$src/windows/build-msi" "$build" "$work/cxcrypt-rebuild.msi"

wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineboot --init >/dev/null 2>&1
wineserver -w
# One server for the whole test: without it, the next wine command would
# boot the prefix again and with it every automatic service.
wineserver -p

msi="$(winepath -w "$work/cxcrypt.msi")"
next_msi="$(winepath -w "$work/cxcrypt-next.msi")"
rebuild_msi="$(winepath -w "$work/cxcrypt-rebuild.msi")"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
dir="$WINEPREFIX/drive_c/Program Files/CXCrypt"
win='C:\Program Files\CXCrypt'
fips_key='HKLM\software\Brisane\Calyxo\KA_FIPS'
daemon_key='HKLM\software\Brisane\Calyxo\KA_CXCRYPTD'

# Waits, bounded, for the service to reach a state.
wait_state() {
    local i
    for ((i = 0; i < 240; i++)); do
        wine sc query cxcryptd 2>/dev/null | tr -d '\r' | grep -q "STATE *: [0-9]  *$1" && return 0
        sleep 0.25
    done
    fail "the service did not reach $1: $(wine sc query cxcryptd 2>&1 | tr -d '\r')"
}
msiexec() { wine msiexec "$@" /qn </dev/null >/dev/null 2>&1 || fail "msiexec $* failed with $?"; }
# The products Add/Remove Programs lists as CXCrypt.
products() { wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | grep -c 'DisplayName *REG_SZ *CXCrypt$' || true; }

# Out of range, before anything is installed: refused, nothing changed.
for bad in FIPS=yes FIPS=2 KEEPSETTINGS=yes; do
    ! wine msiexec /i "$msi" "$bad" /qn </dev/null >/dev/null 2>&1 || fail "msiexec /i $bad succeeded"
    [[ ! -e "$dir" ]] || fail "msiexec /i $bad left $dir"
done
! wine reg query "$fips_key" >/dev/null 2>&1 || fail "a refused installation wrote the settings"

msiexec /i "$msi"
for f in CXCryptDLL.dll libcrypto-3-x64.dll libssl-3-x64.dll fips.dll legacy.dll fipsmodule.cnf \
         cxcrypt.exe cxcryptd.exe; do
    [[ -f "$dir/$f" ]] || fail "$f is not installed"
done
[[ -d "$dir/logs/fips" ]] || fail "no logs folder"
[[ ! -e "$dir/include" && ! -e "$dir/lib" ]] || fail "the developers' feature is installed by default"
cmp -s "$build/fips-app-files/fips.dll" "$dir/fips.dll" || fail "fips.dll differs from the one built"
wine reg query "$fips_key" /v enabled | tr -d '\r' | grep -q 'REG_DWORD *0x0$' || fail "FIPS setting not off"
wine reg query "$daemon_key" /v EntropyTokenMode | tr -d '\r' | grep -q 'REG_DWORD *0x2$' || fail "no daemon settings"

event_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\cxcryptd'
wine reg query "$event_key" /v EventMessageFile | tr -d '\r' | grep -qiF "$win\\cxcryptd.exe" ||
    fail "the daemon's message file is not registered"
wait_state RUNNING
status="$(wine "$win\\cxcrypt.exe" status | tr -d '\r')" || fail "status failed"
grep -q '^daemon state: *serving$' <<<"$status" || fail "status is not served by the daemon: $status"
wine "$win\\cxcrypt.exe" selftest --fips-mode >"$work/selftest.txt" 2>&1 ||
    fail "selftest --fips-mode failed: $(tr -d '\r' <"$work/selftest.txt")"

# Add/Remove Programs: one entry, with its folder.
[[ "$(products)" == 1 ]] || fail "$(products) CXCrypt products listed after one installation"
wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | grep -qiF "InstallLocation    REG_SZ    $win" ||
    fail "no InstallLocation: $(wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | grep -i -A12 cxcrypt)"
# A rebuild of the same version replaces it rather than standing beside it.
msiexec /i "$rebuild_msi"
[[ "$(products)" == 1 ]] || fail "$(products) CXCrypt products listed after a rebuild of the same version"
wait_state RUNNING

wine sc stop cxcryptd >/dev/null
wait_state STOPPED
wine sc start cxcryptd >/dev/null
wait_state RUNNING

# An upgrade replaces the product and keeps what the settings hold.
wine reg add "$fips_key" /v enabled /t REG_DWORD /d 1 /f >/dev/null
wine reg add "$daemon_key" /v EntropyTokenMode /t REG_DWORD /d 1 /f >/dev/null
msiexec /i "$next_msi"
wine reg query "$fips_key" /v enabled | tr -d '\r' | grep -q 'REG_DWORD *0x1$' || fail "the upgrade changed the FIPS setting"
wine reg query "$daemon_key" /v EntropyTokenMode | tr -d '\r' | grep -q 'REG_DWORD *0x1$' ||
    fail "the upgrade changed EntropyTokenMode"
wine reg query "$daemon_key" /v DrbgReseedMinutes | tr -d '\r' | grep -q 'REG_DWORD *0x5a0$' ||
    fail "the upgrade lost DrbgReseedMinutes"
[[ -f "$dir/cxcryptd.exe" ]] || fail "the upgrade lost cxcryptd.exe"
wait_state RUNNING

# The diagnostic files as the library writes them go with the rest.
for f in CryptdLog.txt CryptdMsg.txt CryptdLog.txt.bak CryptdMsg.txt.bak; do echo line >"$dir/logs/fips/$f"; done
msiexec /x "$next_msi"
[[ ! -e "$dir" ]] || fail "left after uninstall: $(cd "$dir" && find . | tr '\n' ' ')"
! wine sc query cxcryptd >/dev/null 2>&1 || fail "the service is still there"
! wine reg query "$fips_key" >/dev/null 2>&1 || fail "the settings keys are still there"
! wine reg query "$event_key" /v EventMessageFile >/dev/null 2>&1 || fail "the event source is still registered"

msiexec /i "$msi" FIPS=1 ADDLOCAL=ALL
wine reg query "$fips_key" /v enabled | tr -d '\r' | grep -q 'REG_DWORD *0x1$' || fail "FIPS=1 did not turn the setting on"
for f in include/cxcrypt.h include/openssl/types.h lib/CXCryptDLL.lib lib/libCXCryptDLL.dll.a lib/CXCryptDLL.def \
         lib/libcrypto.dll.a lib/libssl.dll.a; do
    [[ -f "$dir/$f" ]] || fail "$f is not installed with the developers' feature"
done
# A host built against the installed include\ and lib\ alone (the
# compiler's own headers and libraries aside), run on the installed DLLs.
cat >"$work/host.c" <<'HOST'
#include <stdio.h>
#include <openssl/evp.h>
#include "cxcrypt.h"
int main(void) {
    unsigned char md[32];
    uint32_t md_len = 0;
    if (CypSha256(md, &md_len, "abc", 3) != md || md_len != 32) return 2;
    if (EVP_MD_get_size(EVP_sha256()) != 32) return 3;
    printf("%s %02x%02x\n", CypInfo(), md[0], md[1]);
    return 0;
}
HOST
x86_64-w64-mingw32-gcc -Wall -Werror -I"$dir/include" "$work/host.c" -L"$dir/lib" -lCXCryptDLL -lcrypto \
    -o "$work/host.exe" || fail "a host does not build against the installed include and lib folders"
host_out="$(WINEPATH="$win" wine "$(winepath -w "$work/host.exe")" | tr -d '\r')" || fail "the host failed: $host_out"
[[ "$host_out" == "Calyxo Cryptographic Library ba78" ]] || fail "the host printed: $host_out"
wait_state RUNNING
msiexec /x "$msi" KEEPSETTINGS=1
[[ ! -e "$dir" ]] || fail "left after uninstall: $(cd "$dir" && find . | tr '\n' ' ')"
wine reg query "$fips_key" /v enabled | tr -d '\r' | grep -q 'REG_DWORD *0x1$' || fail "KEEPSETTINGS=1 did not keep the settings"
# Installed into a folder that holds another product's files: uninstall takes
# only its own, and leaves the folders that are not empty.
apps="$WINEPREFIX/drive_c/Apps"
mkdir -p "$apps/logs/otherapp" "$apps/logs/fips"
echo kept >"$apps/logs/otherapp/audit.log"
echo kept >"$apps/logs/fips/other.txt"
echo kept >"$apps/readme.txt"
msiexec /i "$msi" 'INSTALLDIR=C:\Apps\'
[[ -f "$apps/CXCryptDLL.dll" ]] || fail "not installed into INSTALLDIR"
wait_state RUNNING
echo line >"$apps/logs/fips/CryptdLog.txt"
msiexec /x "$msi"
for f in logs/otherapp/audit.log logs/fips/other.txt readme.txt; do
    [[ -f "$apps/$f" ]] || fail "uninstall removed $f, which another product put there"
done
left="$(cd "$apps" && find . -type f | sort | tr '\n' ' ')"
[[ "$left" == "./logs/fips/other.txt ./logs/otherapp/audit.log ./readme.txt " ]] ||
    fail "after uninstall C:\\Apps holds $left"
echo "msi test: passed"
