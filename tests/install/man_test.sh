#!/usr/bin/env bash
# The manual pages as readers and the packages get them: they render without
# a warning, cxcrypt(1) and cxcryptd(8) name every subcommand and option the
# programs' --help lists, cxcrypt-settings(5) every value the settings code
# and the example store know, and `cmake --install` puts the pages and the
# bash completion where man and bash-completion look, in the components the
# packages are made of.
#   man_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
pages=(cxcrypt.1 cxcryptd.8 cxcrypt-settings.5)

for page in "${pages[@]}"; do
  if [ ! -f "$build/man/$page.gz" ]; then
    echo "SKIP: $build/man/$page.gz not built (pandoc missing; scripts/install-deps installs it)"
    exit 77
  fi
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The page as plain text, wide enough that no name is hyphenated.
text_of() { MANWIDTH=200 man -E ascii -l "$1" 2>/dev/null | col -b; }

# Long option names in the Options section of a --help.
options_of() { awk '/^Options:$/ { on = 1; next } /^[A-Za-z].*:$/ { on = 0 } on' | grep -oE -- '--[a-z0-9][a-z0-9-]*' | sort -u; }

# 1. No warning from man (as lintian runs it) or from groff at its strictest.
for page in "${pages[@]}"; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$build/man/$page.gz" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man --warnings on $page: $out"
  out=$(groff -ww -z -t -man "$build/man/$page" 2>&1)
  [ -z "$out" ] || fail "groff -ww on $page: $out"
done

# 2. cxcrypt(1): every subcommand has its section, every option is named.
cli=$build/cli/cxcrypt
page=$(text_of "$build/man/cxcrypt.1")
subs=$("$cli" --help | awk '/^Subcommands:$/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[ -n "$subs" ] || fail "no subcommands in cxcrypt --help"
for sub in $subs; do
  grep -qE "^   $sub( |$)" <<<"$page" || fail "cxcrypt(1) has no section for '$sub'"
  [ "$sub" = reg ] && continue  # reg.exe's switches, checked below
  for opt in $("$cli" "$sub" --help | options_of); do
    grep -qF -- "$opt" <<<"$page" || fail "cxcrypt(1) does not name '$sub $opt'"
  done
done
for sw in $("$cli" reg --help | grep -oE ' /[a-z]+' | sort -u); do
  grep -qF -- "$sw" <<<"$page" || fail "cxcrypt(1) does not name reg's '$sw'"
done

# 3. cxcryptd(8): every option.
page=$(text_of "$build/man/cxcryptd.8")
for opt in $("$build/daemon/cxcryptd" --help | options_of); do
  grep -qF -- "$opt" <<<"$page" || fail "cxcryptd(8) does not name '$opt'"
done

# 4. cxcrypt-settings(5): every subkey and value name of the settings code and
# of the example store, with its default, and the store's variable.
page=$(text_of "$build/man/cxcrypt-settings.5")
names=$(grep -ohE 'u"[A-Za-z]+"' "$src/src/settings/registry_settings.cc" | sed -E 's/^u"(.*)"$/\1/')
names+=" "$(grep -oE 'KA_[A-Z]+' "$src/src/settings/internal.h")
names+=" "$(grep -oE '^;?"[A-Za-z]+"=' "$src/dist/hklm.reg.example" | tr -d ';"=')
[ -n "${names// /}" ] || fail "no value names found in the settings code"
for name in $names; do
  grep -qE "(^|[^A-Za-z])$name([^A-Za-z]|$)" <<<"$page" || fail "cxcrypt-settings(5) does not name '$name'"
done
for name in EntropyTokenMode DrbgReseedMinutes ErrorMode; do
  grep -qE "\"$name\" \(REG_DWORD, default [0-9]+\)" <<<"$page" || fail "cxcrypt-settings(5) gives no default for '$name'"
done
grep -qF CXCRYPT_REGISTRY <<<"$page" || fail "cxcrypt-settings(5) does not name CXCRYPT_REGISTRY"

# 5. Installed per component where `man -M` and bash-completion find them.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for component in cli daemon; do
  cmake --install "$build" --prefix "$tmp/$component" --component "$component" >/dev/null
done
expect() {  # component path
  [ -f "$tmp/$1/$2" ] || fail "component $1 does not install $2"
}
expect cli share/man/man1/cxcrypt.1.gz
expect cli share/bash-completion/completions/cxcrypt
expect daemon share/man/man8/cxcryptd.8.gz
expect daemon share/man/man5/cxcrypt-settings.5.gz
expect daemon share/bash-completion/completions/cxcryptd
for look in "cli 1 cxcrypt" "daemon 8 cxcryptd" "daemon 5 cxcrypt-settings"; do
  read -r component section name <<<"$look"
  MANWIDTH=80 man -M "$tmp/$component/share/man" "$section" "$name" 2>/dev/null | grep -q "^NAME" ||
    fail "man -M ... $section $name finds no page"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "PASS"
