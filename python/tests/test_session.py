# SPDX-License-Identifier: BSD-2-Clause
"""The package's library session and Tuning.save's outputs: the library's
messages on the logger "cnr" (and nothing through standard error), a daemon
thread inside a call at exit, a fork while another thread denoises, a process
whose libcnr was initialised before the package, and the outputs that
Tuning.save writes (as cnrtool writes its outputs)."""
import errno
import os
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest

import cnr

SOURCE = os.environ["CNR_SOURCE_DIR"]
DEFAULT = os.path.join(SOURCE, "tunings", "default.json")

# A frame large enough that a thread is inside cnr.denoise most of the time.
PRELUDE = """
import os, sys, threading, numpy as np, cnr
w, h = 1024, 768
frame = np.random.default_rng(5).integers(0, 256, w * h * 3 // 2, dtype=np.uint8)
tuning = cnr.Tuning.load(%r)
""" % DEFAULT


def python(script, timeout=120, env=None):
    return subprocess.run([sys.executable, "-c", PRELUDE + script], capture_output=True, text=True, timeout=timeout,
                          env=None if env is None else dict(os.environ, **env))


# The records the logger "cnr" receives during two calls, one per line:
# "LEVEL message", then the outcome of the calls.
LOGGED = """
import logging, resource
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(f"{record.levelname} {record.getMessage()}")
logging.getLogger("cnr").addHandler(Keep())
logging.getLogger("cnr").setLevel(%s)
if %r:   # an address space too small for a stripe's workspace: the library refuses the frame
    big = np.full(4000 * 3000 * 3 // 2, 128, np.uint8)
    size = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize")][0]
    resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
    frame, w, h = big, 4000, 3000
outcome = []
for _ in range(2):
    try:
        out = cnr.denoise(frame, w, h, tuning)
        outcome.append("changed" if not np.array_equal(out, frame) else "unchanged")
    except RuntimeError as e:
        outcome.append(str(e))
print("\\n".join(records))
print(" / ".join(outcome))
"""


def line_of(record):
    """A record's line without the library's source line number ("DEBUG L 219, cnr: cnr yes" -> "DEBUG cnr: cnr
    yes")."""
    level, _, message = record.partition(" ")
    return f"{level} {message.split(', ', 1)[1]}" if message.startswith("L ") else record


@pytest.mark.parametrize("case,level,env,fail,expected", [
    # a call that succeeds: its routine lines at DEBUG, nothing on standard error
    ("success", "logging.DEBUG", {}, False,
     ["DEBUG cnr_function: decomposeLayer success.", "DEBUG cnr_function: decomposeLayer success.",
      "DEBUG cnr: cnr yes"] * 2 + ["changed / changed"]),
    ("success, logger at INFO", "logging.INFO", {}, False, ["changed / changed"]),
    # a call the library refuses: its lines say why, at ERROR
    ("failure", "logging.DEBUG", {}, True,
     (["ERROR allocMemory: decomposeLayer: malloc fail.", "ERROR cnr_function: decomposeLayer error."] * 2 +
      ["ERROR cnr: cnr error"]) * 2 +
     ["frame: the denoiser failed (cnr returned -1) / frame: the denoiser failed (cnr returned -1)"]),
    # switched off: one warning for the session, frames returned as they are
    ("switched off", "logging.DEBUG", {"cnr": "no"}, False,
     ["WARNING the library's switch (the environment variable cnr) has turned denoising off: frames are returned "
      "as they are", "DEBUG cnr: cnr no", "DEBUG cnr: cnr no", "unchanged / unchanged"]),
])
def test_library_messages_go_to_the_logger(case, level, env, fail, expected):
    run = python(LOGGED % (level, fail), env=dict(env, CNR_LOG="", CNR_LOG_FILE=""))
    assert run.returncode == 0, run.stderr
    assert [line_of(line) for line in run.stdout.splitlines() if line] == expected
    assert run.stderr == ""   # the handler took them all; nothing through file descriptor 2


def test_standard_error_of_another_thread_is_kept_whole():
    # Lines another thread writes to sys.stderr while calls run all arrive,
    # in order: the calls neither capture nor redirect file descriptor 2.
    script = """
import time
started, stop, written = threading.Event(), threading.Event(), []
def write():
    n = 0
    while not stop.is_set() or n < 2000:
        print(f"line {n}", file=sys.stderr)
        n += 1
        if n == 100:
            started.set()
    written.append(n)
writer = threading.Thread(target=write)
writer.start()
started.wait()
for _ in range(50):
    cnr.denoise(frame, w, h, tuning)
stop.set()
writer.join()
print(written[0])
"""
    run = python(script)
    assert run.returncode == 0, run.stderr
    count = int(run.stdout)
    assert run.stderr.splitlines() == [f"line {n}" for n in range(count)]


def test_exit_with_a_daemon_thread_inside_a_call():
    # The main thread leaves while a daemon thread is in a call: the
    # interpreter waits for that frame and exits cleanly.
    script = """
inside = threading.Event()
def work():
    while True:
        inside.set()
        cnr.denoise(frame, w, h, tuning)
threading.Thread(target=work, daemon=True).start()
inside.wait()
print("leaving")
"""
    for _ in range(5):
        run = python(script)
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == "leaving"


def test_fork_while_another_thread_denoises():
    # The child's first call denoises (a new session: the pool's threads
    # stayed in the parent), equal to the parent's result.
    script = """
import signal
expected = cnr.denoise(frame, w, h, tuning)
inside = threading.Event()
stop = False
def work():
    while not stop:
        inside.set()
        cnr.denoise(frame, w, h, tuning)
t = threading.Thread(target=work)
t.start()
failures = 0
for _ in range(5):
    inside.wait()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)   # a hang ends the child with SIGALRM
        ok = np.array_equal(cnr.denoise(frame, w, h, tuning), expected)
        ok = ok and np.array_equal(cnr.denoise(frame, w, h, tuning), expected)
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    failures += status != 0
stop = True
t.join()
print(failures)
"""
    run = python(script)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "0", run.stderr


def test_library_initialised_before_the_module():
    # Another user of libcnr in the process made the pool: the package's frames
    # go through it, equal to those of its own session.
    script = """
import ctypes
lib = ctypes.CDLL("libcnr.so.0")   # the package's libcnr, already loaded
assert lib.cnr_init() == 0
shared = cnr.denoise(frame, w, h, tuning)
assert lib.cnr_destroy() == 0
own = cnr.denoise(frame, w, h, tuning)
print(np.array_equal(shared, own), not np.array_equal(own, frame))
"""
    run = python(script)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "True True", run.stderr


# ---- Tuning.save ----------------------------------------------------------------

@pytest.fixture
def tuning():
    return cnr.Tuning.load(DEFAULT)


def test_save_replaces_a_file_and_keeps_its_mode(tmp_path, tuning):
    target = tmp_path / "t.json"
    target.write_text("old")
    os.chmod(target, 0o600)
    tuning.save(target)
    assert target.read_text() == tuning.to_json()
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert os.listdir(tmp_path) == ["t.json"]


def test_save_makes_a_new_file_with_the_umask(tmp_path, tuning):
    old = os.umask(0o027)
    try:
        tuning.save(tmp_path / "new.json")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new.json").st_mode) == 0o640


@pytest.mark.parametrize("hops", [1, 2])
def test_save_through_a_symlink_keeps_the_link(tmp_path, tuning, hops):
    target = tmp_path / "real.json"
    target.write_text("old")
    os.chmod(target, 0o640)
    link = target
    for i in range(hops):
        name = tmp_path / f"link{i}.json"
        os.symlink(link.name, name)   # relative, as most links are
        link = name
    tuning.save(link)
    assert os.path.islink(link)
    assert target.read_text() == tuning.to_json()
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == sorted(["real.json"] + [f"link{i}.json" for i in range(hops)])


def test_save_writes_a_fifo_in_place(tmp_path, tuning):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = {}
    reader = threading.Thread(target=lambda: got.setdefault("text", open(fifo).read()))
    reader.start()
    tuning.save(fifo)
    reader.join(30)
    assert got["text"] == tuning.to_json()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert os.listdir(tmp_path) == ["pipe"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_save_to_a_full_device_reports_enospc(tuning):
    with pytest.raises(OSError) as e:
        tuning.save("/dev/full")
    assert e.value.errno == errno.ENOSPC
    assert stat.S_ISCHR(os.lstat("/dev/full").st_mode)   # the device is still a device


def test_save_refuses_a_path_with_a_nul_byte(tmp_path, tuning):
    with pytest.raises(ValueError, match="NUL byte"):
        tuning.save(str(tmp_path / "a.json") + "\0b.json")
    assert os.listdir(tmp_path) == []
