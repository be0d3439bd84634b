# Sourced by the OpenSSL build scripts: fetches Debian's OpenSSL source
# package through a private apt state, so that neither root nor the system's
# apt lists are needed and the system's apt configuration is not changed.
# Expects say and die from the sourcing script.

# deb-src entries for the same URIs and suites as the system's Debian sources.
write_source_lists() {
    local out="$1"
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        sed -E 's/^Types:.*/Types: deb-src/I' /etc/apt/sources.list.d/debian.sources \
            >"$out/sources.list.d/debian-src.sources"
    fi
    if [[ -f /etc/apt/sources.list ]]; then
        sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$out/sources.list"
    fi
    [[ -s "$out/sources.list" || -s "$out/sources.list.d/debian-src.sources" ]] \
        || die "no Debian apt sources found in /etc/apt"
}

# Candidate source versions: the installed one first, then (unless
# CXCRYPT_FIPS_EXACT=1) the others of the same major.minor series, newest
# first, since the archive drops superseded versions.
source_candidates() {
    local installed="$1" series available
    printf '%s\n' "$installed"
    [[ "${CXCRYPT_FIPS_EXACT:-0}" == 1 ]] && return 0
    series="$(sed -E 's/^([0-9]+:)?([0-9]+\.[0-9]+)\..*/\2/' <<<"$installed")"
    available="$(apt-cache "${apt_opts[@]}" madison openssl | awk -F' *[|] *' '$3 ~ /Sources$/ { print $2 }')"
    grep -F -x -v -- "$installed" <<<"$available" | grep -E "^([0-9]+:)?${series//./\\.}\." | sort -V -r -u || true
}

# fetch_openssl_source WORK VERSION LOG: unpacks the source of openssl VERSION
# (or of its series) below WORK/src. Sets apt_opts, built_from (the version
# fetched) and srcdir (the unpacked folder).
fetch_openssl_source() {
    local work="$1" version="$2" log="$3" candidate
    mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" \
        "$work/apt/tmp" "$work/src"
    # apt's download methods write temporary files as _apt, which a /tmp
    # without world write (seen on build machines) refuses.
    chmod 1777 "$work/apt/tmp"
    write_source_lists "$work/apt"
    apt_opts=(
        -o "Dir::Etc::SourceList=$work/apt/sources.list"
        -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
        -o "Dir::State::Lists=$work/apt/lists"
        -o "Dir::Cache=$work/apt/cache"
    )
    if ((EUID == 0)) && id _apt >/dev/null 2>&1; then
        # apt downloads as _apt; let it reach its folders.
        chmod 755 "$work"
        chown -R _apt "$work/apt/lists" "$work/apt/cache" "$work/src"
    fi
    touch "$work/apt/sources.list"
    TMPDIR="$work/apt/tmp" apt-get "${apt_opts[@]}" update >>"$log" 2>&1 || die "apt-get update (deb-src) failed"

    built_from=""
    for candidate in $(source_candidates "$version"); do
        say "fetching source openssl=$candidate"
        rm -rf "$work/src/"*
        if (cd "$work/src" && TMPDIR="$work/apt/tmp" apt-get "${apt_opts[@]}" source "openssl=$candidate") >>"$log" 2>&1; then
            built_from="$candidate"
            break
        fi
        say "source openssl=$candidate could not be fetched"
    done
    if [[ -z "$built_from" ]]; then
        [[ "${CXCRYPT_FIPS_EXACT:-0}" == 1 ]] && die "the archive has no source of openssl $version"
        die "no source of openssl $version or of its series could be fetched"
    fi
    if [[ "$built_from" != "$version" ]]; then
        say "warning: the archive no longer has openssl $version; building from $built_from"
    fi
    srcdir="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)"
    [[ -n "$srcdir" ]] || die "apt-get source left no openssl-* folder"
    printf 'building from openssl %s for libssl3 %s\n' "$built_from" "$version" >>"$log"
}
