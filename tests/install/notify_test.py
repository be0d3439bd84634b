#!/usr/bin/env python3
"""cxcryptd under Type=notify: started with NOTIFY_SOCKET naming a datagram
socket of this test, as systemd starts it. READY=1 must come only once the
pipe accepts clients, RELOADING=1 and READY=1 frame a SIGHUP, STOPPING=1
comes on SIGTERM, and the daemon then ends with status 0, pipe removed.

notify_test.py CXCRYPTD        exit 77: skipped (neither root nor the daemon's
                                account, CX_TEST_DAEMON_ACCOUNT)
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

PIPE = "CX_{A8690EB5-B40F-4438-A4EF-5D5132FC73FE}"
# Generous: a loaded two-core machine, or a sanitised build.
TIMEOUT = 120.0


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def main():
    daemon = os.path.abspath(sys.argv[1])
    account = os.environ.get("CX_TEST_DAEMON_ACCOUNT", "root")
    if os.geteuid() != 0 and pwd.getpwuid(os.geteuid()).pw_name != account:
        print("SKIP: cxcryptd runs as %s (CXCRYPT_DAEMON_ACCOUNT) or root" % account)
        return 77
    work = tempfile.mkdtemp(prefix="cxcrypt-notify-test.")
    proc = None
    try:
        os.chmod(work, 0o755)
        notify_path = os.path.join(work, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(notify_path)
        sock.settimeout(TIMEOUT)
        runtime = os.path.join(work, "run")
        os.mkdir(runtime, 0o755)
        pipe = os.path.join(runtime, "pipe", PIPE)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path)
        err = open(os.path.join(work, "cxcryptd.err"), "w+")
        proc = subprocess.Popen(
            [daemon, "--foreground", "--runtime-dir", runtime, "--registry", os.path.join(work, "hklm.reg")],
            env=env, stderr=err)

        def receive(what):
            try:
                msg = sock.recv(4096).decode()
            except socket.timeout:
                err.seek(0)
                sys.stderr.write(err.read())
                fail("no %s from the daemon within %.0f s" % (what, TIMEOUT))
            return msg

        def accepts():
            c = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            try:
                c.connect(pipe)
                return True
            except OSError as e:
                print("connect %s: %s" % (pipe, e), file=sys.stderr)
                return False
            finally:
                c.close()

        def expect(state, after):
            msg = receive(state + " " + after)
            if state not in msg.split("\n"):
                fail("%s: %r, not %s" % (after, msg, state))

        expect("READY=1", "at the start")
        # Nothing is sent before it, and when it arrives the pipe accepts.
        if not accepts():
            fail("READY=1 came while the pipe did not accept")

        os.kill(proc.pid, signal.SIGHUP)
        expect("RELOADING=1", "after SIGHUP")
        expect("READY=1", "after the reload")
        if not accepts():
            fail("the pipe does not accept after the reload")

        os.kill(proc.pid, signal.SIGTERM)
        expect("STOPPING=1", "after SIGTERM")
        rc = proc.wait(TIMEOUT)
        proc = None
        if rc != 0:
            fail("cxcryptd ended with status %d after SIGTERM" % rc)
        if os.path.exists(pipe):
            fail("the pipe is still there")
        print("PASS")
        return 0
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
