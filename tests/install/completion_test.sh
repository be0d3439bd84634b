#!/usr/bin/env bash
# bash completion of cxcrypt and cxcryptd, run as bash runs it: the script
# sourced, COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY
# read. Subcommands and options are checked against the programs' own
# --help, so a new option cannot go without completion.
#   completion_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
cli=$build/cli/cxcrypt
daemon=$build/daemon/cxcryptd
# shellcheck source=/dev/null
source "$src/dist/cxcrypt.bash-completion"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Completes the command line "$@", the last word being the one under the
# cursor, and prints COMPREPLY sorted, one a line.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _cxcrypt "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}

# expect WANT LINE...: the completion of LINE is exactly WANT (words).
expect() {
  local want got
  want=$(tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort)
  shift
  got=$(complete_line "$@")
  [ "$got" = "$want" ] || fail "completing '$*': got [$(echo $got)], want [$(echo $want)]"
}

help_options() { awk '/^Options:$/ { on = 1; next } /^[A-Za-z].*:$/ { on = 0 } on' | grep -oE -- '(^|[ ,])--?[A-Za-z0-9][a-z0-9-]*' | tr -d ' ,' | sort -u; }

# Subcommands: all of them, and by prefix.
subs=$("$cli" --help | awk '/^Subcommands:$/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[ -n "$subs" ] || fail "no subcommands in cxcrypt --help"
expect "$subs" "$cli" ""
expect "dgst" "$cli" dg
expect "-h --help --version" "$cli" -

# Every option of every subcommand (reg has its own switches, below).
for sub in $subs; do
  [ "$sub" = reg ] && continue
  expect "$("$cli" "$sub" --help | help_options)" "$cli" "$sub" -
done
expect "$("$daemon" --help | help_options)" "$daemon" -
# The single-dash forms of long options, once a word has begun so.
expect "$("$cli" dgst --help | help_options | sed -n 's/^--\(sha.*\)/-\1/p')" "$cli" dgst -sha
expect "-in -inform" "$cli" x509 -in

# Option values, positionals and the reg verbs.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/input.bin"
mkdir "$tmp/input.d"
cases=(
  "PEM DER|$cli x509 --inform "
  "on off status|$cli trace "
  "|$cli rand "
  "$tmp/input.bin $tmp/input.d|$cli enc --aes-256-cbc --in $tmp/inp"
  "$tmp/input.bin $tmp/input.d|$cli enc -in $tmp/inp"
  "$tmp/input.bin $tmp/input.d|$cli dgst --sha256 $tmp/inp"
  "|$cli hmac --key $tmp/inp"
  "$tmp/input.d|$daemon --runtime-dir $tmp/inp"
  "query add delete export import|$cli reg "
  "REG_DWORD REG_DWORD_BIG_ENDIAN|$cli reg add HKLM\\software /t REG_DW"
  "/v /va /ve|$cli reg delete HKLM\\software /v"
  "/y|$cli reg export HKLM\\software /"
)
for c in "${cases[@]}"; do
  want=${c%%|*}
  read -r -a line <<<"${c#*|}"
  [[ ${c#*|} == *" " ]] && line+=("")
  expect "$want" "${line[@]}"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "PASS"
