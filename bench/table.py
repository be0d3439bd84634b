#!/usr/bin/env python3
"""Runs every benchmark of a build and prints one table: each figure, ours,
the peer measured beside it in the same run, their ratio and the goal.

Usage: bench/table.py [BUILD_FOLDER] [--markdown] [--only PROGRAM,...]

Throughput figures give ours/peer bytes per second (higher is better); time
figures give ours/peer time per call (lower is better). A benchmark program
that the build did not make shows as "not built". The exit status is 0 unless
a program gave no results; a missed goal shows in the table.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

TPUT, TIME = "throughput", "time"

# (figure, program, our run, peer's run, kind, goal). Run names are Google
# Benchmark's; a repeated run is read through its median.
FIGURES = [
    ("SHA-256, 64 KiB", "cxcrypt_bench", "CypSha256/65536", "EVP_Digest(fetched sha256)/65536", TPUT, ">= 0.97"),
    ("SHA-256, 1 KiB", "cxcrypt_bench", "CypSha256/1024", "EVP_Digest(fetched sha256)/1024", TPUT, ""),
    ("SHA-256, 64 B", "cxcrypt_bench", "CypSha256/64", "EVP_Digest(fetched sha256)/64", TIME, "<= 1.15"),
    ("AES-256-CBC, 64 KiB", "cxcrypt_bench", "CypAesCbcEncrypt/65536",
     "EVP_EncryptUpdate(fetched aes256cbc)/65536", TPUT, ">= 0.97"),
    ("AES-256-CBC, 1 KiB", "cxcrypt_bench", "CypAesCbcEncrypt/1024",
     "EVP_EncryptUpdate(fetched aes256cbc)/1024", TPUT, ""),
    ("AES-256-CBC, 64 B", "cxcrypt_bench", "CypAesCbcEncrypt/64",
     "EVP_EncryptUpdate(fetched aes256cbc)/64", TIME, "<= 1.15"),
    # The HMAC peer is OpenSSL's EVP_MAC fetched once with a fresh context,
    # the digest named at its initialisation; HMAC() beside it for scale.
    ("HMAC-SHA-256, 1 KiB", "cxcrypt_bench", "CypHmacSha256/1024", "EVP_MAC(fetched hmac)/1024", TPUT, ""),
    ("HMAC-SHA-256, 64 B", "cxcrypt_bench", "CypHmacSha256/64", "EVP_MAC(fetched hmac)/64", TIME, "<= 1.15"),
    ("HMAC-SHA-256, 64 B, beside HMAC()", "cxcrypt_bench", "CypHmacSha256/64", "HMAC(sha256)/64", TIME, ""),
    ("CypGetRandomBytes, 32 B", "cxcrypt_bench", "CypGetRandomBytes/32", "RAND_bytes/32", TIME, "<= 0.50"),
    ("CypGetRandomBytes, 1 MiB", "cxcrypt_bench", "CypGetRandomBytes/1048576", "RAND_bytes/1048576", TPUT,
     ">= 280 MB/s"),
    ("CypGetRandomBytes, 32 B, 4 threads", "cxcrypt_bench", "CypGetRandomBytes/32/real_time/threads:4",
     "RAND_bytes/32/real_time/threads:4", TIME, ""),
    ("CypGetRandomBytes, 1 MiB, 4 threads", "cxcrypt_bench", "CypGetRandomBytes/1048576/real_time/threads:4",
     "RAND_bytes/1048576/real_time/threads:4", TPUT, ""),
    # Total throughput of 4 threads x 1 MiB at once beside one thread drawing
    # the same 4 MiB in turn: >= 0.80 is a time within 1.25 of the serial one.
    ("CypGetRandomBytes, 4 threads x 1 MiB, beside 4 MiB in turn", "cxcrypt_bench",
     "CypGetRandomBytes/1048576/real_time/threads:4", "CypGetRandomBytes(4 in turn)/1048576", TPUT, ">= 0.80"),
    ("CypDrbgGetRandBytes (X9.31), 16 B", "cxcrypt_bench", "CypDrbgGetRandBytes/16", "RAND_bytes/16", TIME, ""),
    ("CypDrbgGetRandBytes (X9.31), 64 KiB", "cxcrypt_bench", "CypDrbgGetRandBytes/65536", "RAND_bytes/65536",
     TPUT, ""),
    # The daemon figures' peer is bench/pipe_peer, the smallest server of the
    # daemon's shape, in a process of its own; the two split rows say which
    # end the difference comes from (the bare client against cxcryptd, the
    # library's pipe client against pipe_peer).
    ("daemon exchange, 32 B", "cryptd_bench", "BM_CryptdGetRandomBytes/32/real_time",
     "BM_BareRoundTrip/32/real_time", TIME, "<= 1.5"),
    ("daemon exchange, 101376 B", "cryptd_bench", "BM_CryptdGetRandomBytes/101376/real_time",
     "BM_BareRoundTrip/101376/real_time", TIME, "<= 1.5"),
    ("daemon exchange, 32 B, 8 threads", "cryptd_bench", "BM_CryptdGetRandomBytes/32/real_time/threads:8",
     "BM_BareRoundTrip/32/real_time/threads:8", TIME, "<= 1.20"),
    ("  daemon side, 32 B", "cryptd_bench", "BM_BareToDaemon/32/real_time",
     "BM_BareRoundTrip/32/real_time", TIME, ""),
    ("  client side, 32 B", "cryptd_bench", "BM_PipeClientToPeer/32/real_time",
     "BM_BareRoundTrip/32/real_time", TIME, ""),
    ("  daemon side, 32 B, 8 threads", "cryptd_bench", "BM_BareToDaemon/32/real_time/threads:8",
     "BM_BareRoundTrip/32/real_time/threads:8", TIME, ""),
    ("  client side, 32 B, 8 threads", "cryptd_bench", "BM_PipeClientToPeer/32/real_time/threads:8",
     "BM_BareRoundTrip/32/real_time/threads:8", TIME, ""),
    # The log rows' peer is what the file's own design is: an open, a write
    # and a close under one flock() per line; a kept-open append for scale.
    ("log line", "log_bench", "BM_LogLine", "BM_LockedAppend", TIME, "<= 1.3"),
    ("log line beside a kept-open append", "log_bench", "BM_LogLine", "BM_KeptOpenAppend", TIME, ""),
    ("log line, log folder a link (as packaged)", "log_bench", "BM_LogLineThroughLink",
     "BM_LockedAppendThroughLink", TIME, ""),
    ("log lines, 4 processes x 5000", "log_bench", "BM_LogLineFourProcesses/real_time",
     "BM_LockedAppendFourProcesses/real_time", TPUT, ">= 0.9"),
]


def _f(r, key):
    return float(r[key])


# Figures of the programs that end with "result name=... k=v" lines:
# program -> [(figure, result name, ours, peer, ratio (or None), goal,
# whether it is met (or None))]; the texts are formatted with the fields.
RESULT_PROGRAMS = {
    "rsa_keygen_bench": [
        # The FIPS setting on: our keys are tested pairwise; OpenSSL's keys
        # are followed by the pairwise test a user would write (a signature
        # and an encryption), the FIPS provider's run its own.
        ("RSA-2048 generation, FIPS mode and setting, {keys} keys (time)", "rsa_keygen",
         "median {ours_p50_ms} ms, p90 {ours_p90_ms} ms",
         "median {peer_p50_ms} ms, p90 {peer_p90_ms} ms (RSA_generate_key_ex + pairwise test)",
         lambda r: _f(r, "ours_p50_ms") / _f(r, "peer_p50_ms"), "", None),
        ("  beside the FIPS provider with its own DRBG (time)", "rsa_keygen",
         "median {ours_p50_ms} ms, p90 {ours_p90_ms} ms",
         "median {fips_p50_ms} ms, p90 {fips_p90_ms} ms (EVP keygen, FIPS provider)",
         lambda r: _f(r, "ours_p50_ms") / _f(r, "fips_p50_ms"), "", None),
        ("  daemon requests per key", "rsa_keygen",
         "{requests_per_key} x {request_bytes} B, {exchange_ms_per_key} ms of exchanges; "
         "{ours_less_exchange_ms} ms without them",
         "{bare_round_trip_us} us (bare round trip to pipe_peer, one per draw within the same keys; "
         "{bare_back_to_back_us} us back to back)", None, "", None),
        # Each of our keys beside OpenSSL generating the same key from the
        # same draws: medians of different keys differ by luck alone
        # (median_difference_ms).
        ("  ours - RSA_generate_key_ex + pairwise test (same keys)", "rsa_keygen",
         "{excess_ms} ms a key (p50 {excess_p50_ms}, p90 {excess_p90_ms}; medians of different keys: "
         "{median_difference_ms} ms)",
         "{allowance_ms} ms (1.2 x requests x round trip); bare round trips cost the same keys "
         "{bare_key_excess_ms} ms",
         lambda r: _f(r, "excess_ms") / _f(r, "allowance_ms"), "<= 1.0",
         lambda r: _f(r, "excess_ms") <= _f(r, "allowance_ms")),
        ("RSA-2048 generation, FIPS mode and setting, no daemon, {keys} keys (time)", "rsa_keygen_no_daemon",
         "median {ours_p50_ms} ms, p90 {ours_p90_ms} ms; daemon asked {daemon_asked_per_key} times a key",
         "median {peer_p50_ms} ms, p90 {peer_p90_ms} ms (RSA_generate_key_ex + pairwise test)",
         lambda r: _f(r, "ours_p50_ms") / _f(r, "peer_p50_ms"), "<= 2.0",
         lambda r: _f(r, "ours_p50_ms") <= 2.0 * _f(r, "peer_p50_ms")),
    ],
    # bench/start_bench.cc: a host that uses libcrypto (one digest, one
    # RAND_bytes) linked to the library too, started and ended, beside the
    # same host linked to libcrypto alone.
    "start_bench": [
        ("process start, host linked to the library (time)", "process_start",
         "median {ours_p50_us} us, p90 {ours_p90_us} us",
         "median {peer_p50_us} us, p90 {peer_p90_us} us (the same host of libcrypto alone)",
         lambda r: _f(r, "ours_p50_us") / _f(r, "peer_p50_us"), "<= 1.15, libssl not mapped",
         lambda r: _f(r, "ours_p50_us") <= 1.15 * _f(r, "peer_p50_us") and r["ours_maps_libssl"] == "0"),
    ],
    # bench/load_bench.cc: many processes against one daemon, and writing the
    # log files.
    "load_bench": [
        ("daemon under load, {processes} processes x {threads} threads, {bytes} B (load)", "load_daemon",
         "{rate_per_s} requests/s, median {p50_us} us, 99th percentile {p99_us} us", "", None,
         "no failures", lambda r: r["failures"] == "0"),
        ("log files under load, {processes} processes x {threads} threads (load)", "load_log",
         "{rate_per_s} lines/s, {rotations} rotations", "", None,
         "none lost or torn", lambda r: r["lost"] == "0" and r["torn"] == "0"),
        # One writing thread in each process, beside plain appends (an open,
        # a write and a close) under one shared flock; ratios of lines/s.
        ("log lines, {processes} processes x 1 thread (throughput)", "load_log_4",
         "{rate_per_s} lines/s", "{peer_rate_per_s} lines/s (plain appends under one shared flock)",
         lambda r: _f(r, "rate_per_s") / _f(r, "peer_rate_per_s"), ">= 0.9, none lost or torn",
         lambda r: _f(r, "rate_per_s") >= 0.9 * _f(r, "peer_rate_per_s") and r["lost"] == "0"
         and r["torn"] == "0"),
        ("log lines, {processes} processes x 1 thread (throughput)", "load_log_16",
         "{rate_per_s} lines/s", "{peer_rate_per_s} lines/s (plain appends under one shared flock)",
         lambda r: _f(r, "rate_per_s") / _f(r, "peer_rate_per_s"), "none lost or torn",
         lambda r: r["lost"] == "0" and r["torn"] == "0"),
    ],
}

# What the peer is, for the runs whose names do not say it.
PEER_LABELS = {
    "CypGetRandomBytes(4 in turn)": "one thread, 4 MiB in turn",
    "BM_BareRoundTrip": "bare round trip to pipe_peer",
    "BM_LockedAppend": "open-append-close under one flock",
    "BM_KeptOpenAppend": "append to a file kept open",
    "BM_LockedAppendThroughLink": "open-append-close under one flock",
    "BM_LockedAppendFourProcesses": "open-append-close under one shared flock",
}


def peer_label(run_name):
    base = run_name.split("/")[0]
    return PEER_LABELS.get(base, base)


NS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def run_program(path, args):
    """Runs one program; returns its standard output, or None when it ended
    with a failure status. The output also goes to standard error."""
    proc = subprocess.run([path] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stderr.write(proc.stdout)
    return proc.stdout if proc.returncode == 0 else None


def run_benchmark(path):
    """Runs one Google Benchmark program; returns {run name: run} or an
    error text."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        if run_program(path, ["--benchmark_out=" + out.name, "--benchmark_out_format=json"]) is None:
            return "failed"
        try:
            with open(out.name) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return "no results"
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        median = b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"
        if b.get("run_type") == "iteration" or median:
            if median or name not in runs:
                runs[name] = b
    return runs


def run_results(path):
    """Runs a program that ends with result lines; returns {result name:
    {key: value}}. A failed run still gives its results (its failures are in
    them)."""
    proc = subprocess.run([path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stderr.write(proc.stdout)
    results = {}
    for line in proc.stdout.splitlines():
        words = line.split()
        if words[:1] == ["result"]:
            fields = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            results[fields.get("name", "")] = fields
    return results or "no results (exit status %d)" % proc.returncode


def time_ns(run):
    return run["real_time"] * NS[run.get("time_unit", "ns")]


def show_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def show(run, kind):
    if kind == TPUT and "bytes_per_second" in run:
        return "%.0f MB/s" % (run["bytes_per_second"] / 1e6)
    if kind == TPUT and "items_per_second" in run:
        return "%.0f items/s" % run["items_per_second"]
    return show_time(time_ns(run))


def ratio(ours, peer, kind):
    if kind == TPUT:
        key = "bytes_per_second" if "bytes_per_second" in ours else "items_per_second"
        return ours[key] / peer[key]
    return time_ns(ours) / time_ns(peer)


def meets(value, goal, ours=None):
    """A goal is a ratio ("<= 1.15") or, with a unit, our own figure
    (">= 280 MB/s")."""
    if not goal:
        return ""
    words = goal.split()
    op, limit = words[0], float(words[1])
    if len(words) > 2 and words[2] == "MB/s":
        value = ours["bytes_per_second"] / 1e6
    ok = value >= limit if op == ">=" else value <= limit
    return "met" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--only", default="", help="comma-separated programs to run")
    args = parser.parse_args()

    programs = list(dict.fromkeys([f[1] for f in FIGURES] + list(RESULT_PROGRAMS)))
    if args.only:
        programs = [p for p in programs if p in args.only.split(",")]
    load_before = os.getloadavg()
    results = {}
    for program in programs:
        path = os.path.join(args.build, "bench", program)
        if not os.access(path, os.X_OK):
            results[program] = "not built"
            continue
        print("running %s ..." % program, file=sys.stderr, flush=True)
        results[program] = run_results(path) if program in RESULT_PROGRAMS else run_benchmark(path)
    load_after = os.getloadavg()

    header = ["figure", "ours", "peer", "ratio", "goal", ""]
    rows = []
    met = missed = failed = 0
    for figure, program, ours_name, peer_name, kind, goal in FIGURES:
        if program not in results:
            continue
        res = results[program]
        label = "%s (%s)" % (figure, kind)
        if isinstance(res, str):
            failed += res != "not built"
            rows.append([label, res, "", "", goal, ""])
            continue
        ours, peer = res.get(ours_name), res.get(peer_name)
        if ours is None or peer is None:
            rows.append([label, "did not run", "", "", goal, ""])
            continue
        r = ratio(ours, peer, kind)
        verdict = meets(r, goal, ours)
        met += verdict == "met"
        missed += verdict == "MISSED"
        rows.append([label, show(ours, kind), "%s (%s)" % (show(peer, kind), peer_label(peer_name)),
                     "%.3f" % r, goal, verdict])
    for program, figures in RESULT_PROGRAMS.items():
        if program not in results:
            continue
        res = results[program]
        for figure, name, ours, peer, ratio_of, goal, check in figures:
            r = res.get(name) if isinstance(res, dict) else None
            if r is None:
                label = figure.split(",")[0].split("{")[0].strip()
                failed += res != "not built"
                rows.append([label, res if isinstance(res, str) else "did not run", "", "", goal, ""])
                continue
            verdict = ""
            if check is not None:
                verdict = "met" if check(r) else "MISSED"
                met += verdict == "met"
                missed += verdict == "MISSED"
            rows.append([figure.format(**r), ours.format(**r), peer.format(**r),
                         "%.3f" % ratio_of(r) if ratio_of else "", goal, verdict])

    if args.markdown:
        print("| " + " | ".join(header[:-1]) + " |")
        print("|" + "---|" * (len(header) - 1))
        for row in rows:
            goal = (row[4] + " " + row[5]).strip()
            print("| " + " | ".join(row[:4] + [goal]) + " |")
    else:
        widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
        for row in [header] + rows:
            print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
    print("\ngoals: %d met, %d missed" % (met, missed))
    print("load average (1, 5, 15 min): %.2f %.2f %.2f before the runs, %.2f %.2f %.2f after; %d processors"
          % (load_before + load_after + (os.cpu_count(),)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
