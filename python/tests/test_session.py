"""The module's library session and Tuning.save's outputs: a daemon thread
inside a call at exit, a fork while another thread denoises, a process whose
libcnr was initialised before the module, and the outputs that Tuning.save
writes (as cnrtool writes its outputs)."""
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


def python(script, timeout=120):
    return subprocess.run([sys.executable, "-c", PRELUDE + script], capture_output=True, text=True, timeout=timeout)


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
    # Another user of libcnr in the process made the pool: the module's frames
    # go through it, equal to those of its own session.
    script = """
import ctypes
lib = ctypes.CDLL("libcnr.so.0")   # the module's libcnr, already loaded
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
