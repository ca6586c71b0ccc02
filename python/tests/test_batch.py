# SPDX-License-Identifier: BSD-2-Clause
"""Batches of frame files (python3 -m cnr batch, cnr.batch.run) on an embedded
local cluster and on a real Dask scheduler with two workers, against the
serial run (cnr.batch.denoise_file in this process) and cnrtool denoise of
each file; the refusals before a batch starts, failed files, the progress
line; and the frame files that cnr.FrameReader and cnr.write_frames read and
write. Run by CTest (python.pytest) with PYTHONPATH at the built module,
CNRTOOL the built tool and CNR_SOURCE_DIR the source tree."""
import json
import os
import pty
import select
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import cnr
import cnr.batch

SOURCE = os.environ["CNR_SOURCE_DIR"]
CNRTOOL = os.environ["CNRTOOL"]
NOISY = os.path.join(SOURCE, "samples", "dandelions_1280x720.noisy.nv21")
DEFAULT = os.path.join(SOURCE, "tunings", "default.json")
SW, SH = 1280, 720      # the sample
W, H = 320, 240         # the raw test frames
PW, PH = 256, 192       # the PNG
# No batch may take longer than this: a hang fails the test instead of
# stalling the suite.
TIMEOUT = 120
# The tunings of the batches and of cnrtool's runs.
TUNINGS = {"default": DEFAULT, "auto": "auto"}


def tool(*args):
    run = subprocess.run([CNRTOOL, *map(str, args)], capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode == 0, f"cnrtool {' '.join(map(str, args))}: {run.stderr}"


def batch(*args, cwd, check=None):
    """python3 -m cnr batch ARGS in cwd; with check, the exit status it must have."""
    run = subprocess.run([sys.executable, "-m", "cnr", "batch", *map(str, args)], cwd=cwd, capture_output=True,
                         text=True, timeout=TIMEOUT)
    if check is not None:
        assert run.returncode == check, run.stderr
    return run


def crop(sample, x, y, w, h):
    """A w x h NV21 frame cut from the sample at (x, y) (even)."""
    luma = sample[:SW * SH].reshape(SH, SW)
    chroma = sample[SW * SH:].reshape(SH // 2, SW)
    return np.concatenate([luma[y:y + h, x:x + w].ravel(), chroma[y // 2:(y + h) // 2, x:x + w].ravel()])


def to_nv12(frame, w, h):
    out = frame.copy()
    out[w * h::2], out[w * h + 1::2] = frame[w * h + 1::2], frame[w * h::2]
    return out


def files_under(root):
    """Every file under root, by its path relative to root, with its bytes."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = open(path, "rb").read() if os.path.isfile(path) else None
    return out


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    """A folder with the inputs: frames/ (a raw stream of four scenes, an NV12
    stream of two, a single raw frame, a PNG, and a text file the folder does
    not stand for) and extra/e.nv21 (two frames)."""
    root = tmp_path_factory.mktemp("batch")
    sample = np.fromfile(NOISY, dtype=np.uint8)
    scenes = [crop(sample, x, y, W, H) for x, y in [(0, 0), (320, 0), (640, 240), (960, 480), (480, 120)]]
    (root / "frames").mkdir()
    (root / "extra").mkdir()
    np.concatenate(scenes[:4]).tofile(root / "frames" / "a_stream.nv21")
    np.concatenate([to_nv12(s, W, H) for s in scenes[2:4]]).tofile(root / "frames" / "b_stream.nv12")
    scenes[4].tofile(root / "frames" / "c_single.nv21")
    crop(sample, 512, 256, PW, PH).tofile(root / "photo.nv21")
    tool("convert", "-i", root / "photo.nv21", "-o", root / "frames" / "d_photo.png", "-W", PW, "-H", PH)
    (root / "frames" / "notes.txt").write_text("not a frame file\n")
    np.concatenate(scenes[1:3]).tofile(root / "extra" / "e.nv21")
    return root


# The inputs as the batches take them (relative to the work folder), and the
# files they stand for.
INPUTS = ["frames", "extra/e.nv21"]
FILES = ["frames/a_stream.nv21", "frames/b_stream.nv12", "frames/c_single.nv21", "frames/d_photo.png", "extra/e.nv21"]


def size_options(name):
    return [] if name.endswith(".png") else ["-W", W, "-H", H]


@pytest.fixture(scope="module")
def expected(work, tmp_path_factory):
    """Per tuning, each output's bytes as cnrtool denoise writes it, checked
    equal to the serial run's: cnr.batch.denoise_file of each file, one after
    another in this process."""
    out = {}
    for tuning, tool_tuning in TUNINGS.items():
        folder = tmp_path_factory.mktemp("expected-" + tuning)
        out[tuning] = {}
        for name in FILES:
            base = os.path.basename(name)
            tool("denoise", "-i", work / name, "-o", folder / ("tool-" + base), "-t", tool_tuning, *size_options(name))
            size = {} if name.endswith(".png") else {"width": W, "height": H}
            cnr.batch.denoise_file(work / name, folder / ("serial-" + base), tuning, **size)
            ours = (folder / ("serial-" + base)).read_bytes()
            assert ours == (folder / ("tool-" + base)).read_bytes(), f"{tuning}: {name}: serial run against cnrtool"
            out[tuning][base] = ours
    # The stream's frames are tuned for the level the stream holds, not each
    # for its own noise: a batch that split a stream over tasks would differ.
    each = tmp_path_factory.mktemp("each") / "a.nv21"
    tool("denoise", "-i", work / FILES[0], "-o", each, "-t", "auto", "--each-frame", *size_options(FILES[0]))
    assert each.read_bytes() != out["auto"]["a_stream.nv21"]
    return out


def check_outputs(folder, expected_outputs):
    """The folder holds exactly the expected outputs (no temporary file left)."""
    found = files_under(folder)
    assert sorted(found) == sorted(expected_outputs)
    for name, data in expected_outputs.items():
        assert found[name] == data, f"{name} differs from the serial run"


# ---- (a) the embedded local cluster ----------------------------------------------

@pytest.mark.parametrize("tuning", TUNINGS)
def test_local_cluster_equals_serial_run(work, expected, tuning, tmp_path):
    out = tmp_path / "out" / tuning   # made, with the folder above it
    run = batch(*INPUTS, "--output-dir", out, "--tuning", tuning, "-W", W, "-H", H, "--workers", 2, cwd=work,
                check=0)
    check_outputs(out, expected[tuning])
    assert run.stderr.splitlines()[-1].startswith(f"cnr batch: denoised 5 files (10 frames) to {out} in ")
    assert run.stderr.splitlines()[-1].endswith(" s on 2 workers")


def test_size_as_one_option(work, expected, tmp_path):
    out = tmp_path / "out"
    batch(*INPUTS, "--output-dir", out, "--tuning", "auto", "-s", f"{W}x{H}", "-W", W, "--workers", 1, cwd=work,
          check=0)
    check_outputs(out, expected["auto"])
    for size, extra, message in [(f"{W}x{H}", ["-H", H + 2], f"--size {W}x{H} and --height {H + 2} disagree"),
                                 ("0x2", [], "0x2: not a frame size"), ("1920", [], "1920: not a frame size"),
                                 ("1920x1080x3", [], "1920x1080x3: not a frame size")]:
        run = batch(*INPUTS, "--output-dir", tmp_path / "refused", "-s", size, *extra, cwd=work, check=2)
        assert message in run.stderr, run.stderr
        assert not (tmp_path / "refused").exists()


# ---- (b) a Dask scheduler and two workers -----------------------------------------

def stop(process):
    """Ends a process we started, and the workers its nanny started (its
    process group), by its id; waits for it."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=15)


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory, request):
    """The address of a `dask scheduler` on 127.0.0.1 with two `dask worker`
    processes (one worker process and one thread each), each started in a
    folder of its own so that a path sent relative would not be found there;
    the workers find the built module through PYTHONPATH. Stopped at the end,
    a failed test or a failed start included."""
    from distributed import Client
    root = tmp_path_factory.mktemp("dask")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    if "LD_LIBRARY_PATH" in os.environ:
        env["LD_LIBRARY_PATH"] = os.environ["LD_LIBRARY_PATH"]

    def start(name, *args):
        folder = root / name
        folder.mkdir()
        log = open(folder / "log", "w")
        process = subprocess.Popen([sys.executable, "-m", "dask", *map(str, args)], cwd=folder, env=env, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        request.addfinalizer(lambda: stop(process))
        return process

    # Port 0: a free port, which the scheduler file tells. Orphaned by a
    # killed test run, the scheduler ends when idle and the workers without it.
    address_file = root / "scheduler.json"
    start("scheduler", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
          "--scheduler-file", address_file, "--idle-timeout", "300")
    deadline = time.monotonic() + 60
    while not address_file.exists() or not address_file.read_text().strip():
        assert time.monotonic() < deadline, (root / "scheduler" / "log").read_text()
        time.sleep(0.05)
    address = json.loads(address_file.read_text())["address"]
    for i in range(2):
        start(f"worker{i}", "worker", address, "--nworkers", "1", "--nthreads", "1", "--host", "127.0.0.1",
              "--no-dashboard", "--death-timeout", "60", "--local-directory", root / f"worker{i}")
    with Client(address, timeout="30s") as client:
        client.wait_for_workers(2, timeout=60)
    return address


@pytest.mark.parametrize("tuning", TUNINGS)
def test_dask_workers_equal_serial_run(work, expected, scheduler, tuning, tmp_path):
    out = tmp_path / "out"
    batch(*INPUTS, "--output-dir", out, "--tuning", tuning, "-W", W, "-H", H, "--scheduler", scheduler, cwd=work,
          check=0)
    check_outputs(out, expected[tuning])


def test_run_with_a_client_equals_serial_run(work, expected, scheduler, tmp_path):
    from distributed import Client
    out = tmp_path / "out"
    with Client(scheduler, timeout="30s") as client:
        done = cnr.batch.run([work / i for i in INPUTS], out, tuning="auto", client=client, width=W, height=H,
                             progress=False)
    check_outputs(out, expected["auto"])
    assert [r.input for r in done.results] == [str(work / f) for f in FILES]
    assert [r.frames for r in done.results] == [4, 2, 1, 1, 2]
    assert done.status == 0 and done.workers == 2
    # Both workers took files.
    assert len({r.worker for r in done.results}) == 2


# Files that fail on a worker: the message that names the input, and the
# batch's exit status (2: bad input; 1: processing; 1 when both).
FAILING = [
    ("bad size", {"bad.nv21": b"\0" * 1000}, [],
     ["cnr batch: in/bad.nv21: file size 1000 is not a whole number of 115200-byte frames (320x240 nv21)"], 2),
    ("bad PNG", {"bad.png": b"\x89PNG not really"}, [], ["cnr batch: in/bad.png: "], 2),
    ("full disk", {}, ["ok.nv21"], ["cnr batch: in/ok.nv21: ", "write failed: No space left on device"], 1),
    ("both", {"bad.nv21": b"\0" * 1000}, ["ok.nv21"], ["cnr batch: in/bad.nv21: file size 1000",
                                                        "cnr batch: in/ok.nv21: "], 1),
]


@pytest.mark.parametrize("name,bad,full,messages,status", FAILING, ids=[f[0] for f in FAILING])
def test_failed_files_are_reported_and_not_written(work, expected, scheduler, tmp_path, name, bad, full, messages,
                                                   status):
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    good = open(work / "frames" / "c_single.nv21", "rb").read()
    for f in ["good.nv21", "ok.nv21"]:
        (tmp_path / "in" / f).write_bytes(good)
    for f, data in bad.items():
        (tmp_path / "in" / f).write_bytes(data)
    for f in full:
        os.symlink("/dev/full", tmp_path / "out" / f)   # written in place, and the write fails
    run = batch("in", "-o", "out", "-t", "default", "-W", W, "-H", H, "--scheduler", scheduler, cwd=tmp_path)
    assert run.returncode == status, run.stderr
    lines = run.stderr.splitlines()
    for m in messages:
        assert any(m in line for line in lines), (m, run.stderr)
    failed, total = len(bad) + len(full), len(bad) + 2
    assert lines[-1].startswith(f"cnr batch: denoised {total - failed} of {total} files")
    assert lines[-1].endswith(f"; {failed} failed")
    # The good files are written; a failed one leaves nothing (the link to
    # /dev/full is still the link it was), and no temporary file is left.
    expect = {"good.nv21": expected["default"]["c_single.nv21"]}
    if "ok.nv21" not in full:
        expect["ok.nv21"] = expected["default"]["c_single.nv21"]
    outputs = sorted(os.listdir(tmp_path / "out"))
    assert outputs == sorted(list(expect) + full)
    for f, data in expect.items():
        assert (tmp_path / "out" / f).read_bytes() == data
    for f in full:
        assert os.readlink(tmp_path / "out" / f) == "/dev/full"


def test_progress_on_a_terminal(work, scheduler, tmp_path):
    """Standard error a terminal: the line with the count, the total and the
    time left, redrawn in place, cleared before the summary."""
    primary, secondary = pty.openpty()
    args = [*INPUTS, "-o", tmp_path / "out", "-W", W, "-H", H, "--scheduler", scheduler]
    process = subprocess.Popen([sys.executable, "-m", "cnr", "batch", *map(str, args)], cwd=work,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=secondary)
    os.close(secondary)
    shown = b""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([primary], [], [], 1)
        if ready:
            try:
                chunk = os.read(primary, 65536)
            except OSError:   # EIO: the terminal's last writer has gone
                break
            if not chunk:
                break
            shown += chunk
        elif process.poll() is not None:
            break
    os.close(primary)
    assert process.wait(timeout=TIMEOUT) == 0, shown
    text = shown.decode()
    assert "\rcnr batch 1/5 files (20%), 0:0" in text and " left\x1b[K" in text, text
    assert "\rcnr batch 5/5 files (100%)\x1b[K" in text, text
    assert "\r\x1b[Kcnr batch: denoised 5 files (10 frames)" in text, text


# ---- (c) refused before anything is written ---------------------------------------

def collide(root):
    (root / "x").mkdir()
    (root / "y").mkdir()
    data = np.zeros(W * H * 3 // 2, np.uint8).tobytes()
    (root / "x" / "same.nv21").write_bytes(data)
    (root / "y" / "same.nv21").write_bytes(data)
    return ["x", "y/same.nv21", "-o", "out"]


def output_is_input(root):
    collide(root)
    return ["x", "-o", "x"]


def output_links_to_input(root):
    collide(root)
    (root / "out").mkdir()
    os.symlink("../x/same.nv21", root / "out" / "same.nv21")   # writing it would replace x/same.nv21
    return ["x", "-o", "out"]


def output_is_hard_link_of_input(root):
    collide(root)
    (root / "out").mkdir()
    os.link(root / "x" / "same.nv21", root / "out" / "same.nv21")
    return ["x", "-o", "out"]


def output_is_a_directory(root):
    collide(root)
    (root / "out" / "same.nv21").mkdir(parents=True)
    return ["x", "-o", "out"]


def raw_without_size(root):
    collide(root)
    return ["x", "-o", "out", "--no-size"]


def missing_input(root):
    collide(root)
    return ["x", "nothere.nv21", "-o", "out"]


def bad_tuning(root):
    collide(root)
    (root / "t.json").write_text('{"thr0": [1, 2, 3]}')
    return ["x", "-o", "out", "-t", "t.json"]


def outputs_are_one_file(root):
    collide(root)
    (root / "x" / "other.nv21").write_bytes((root / "x" / "same.nv21").read_bytes())
    (root / "out").mkdir()
    (root / "out" / "same.nv21").write_bytes(b"old")
    os.symlink("same.nv21", root / "out" / "other.nv21")   # both outputs would replace out/same.nv21
    return ["x", "-o", "out"]


REFUSED = [
    (collide, "out/same.nv21: two inputs map to this output (x/same.nv21 and y/same.nv21); denoise them to "
              "different output folders"),
    (output_is_input, "x/same.nv21: the output is the input file x/same.nv21; choose another output folder"),
    (output_links_to_input, "out/same.nv21: the output is the input file x/same.nv21"),
    (output_is_hard_link_of_input, "out/same.nv21: the output is the input file x/same.nv21"),
    (outputs_are_one_file, "out/same.nv21: two outputs name this one file (out/other.nv21 and out/same.nv21)"),
    (output_is_a_directory, "out/same.nv21: the output is a directory"),
    (raw_without_size, "x/same.nv21: raw nv21 input needs width and height (-W, -H)"),
    (missing_input, "nothere.nv21: no such file or folder"),
    (bad_tuning, "t.json: "),
]


@pytest.mark.parametrize("setup,message", REFUSED, ids=[r[0].__name__ for r in REFUSED])
def test_refused_batches_write_nothing(tmp_path, setup, message):
    args = setup(tmp_path)
    size = [] if "--no-size" in args else ["-W", W, "-H", H]
    args = [a for a in args if a != "--no-size"]
    before = files_under(tmp_path)
    # Refused before the local cluster is made.
    run = batch(*args, *size, cwd=tmp_path, check=2)
    assert run.stderr.splitlines() and run.stderr.splitlines()[-1].startswith("cnr batch: " + message), run.stderr
    assert files_under(tmp_path) == before
    if setup in (collide, raw_without_size, missing_input, bad_tuning):
        assert not (tmp_path / "out").exists()


# ---- frame files ------------------------------------------------------------------

def test_frame_files_read_and_write_as_cnrtool(work, tmp_path):
    stream = work / FILES[0]
    raw = np.fromfile(stream, dtype=np.uint8)
    reader = cnr.FrameReader(stream, W, H)
    assert (reader.count, reader.format, reader.layout, reader.width, reader.height) == (4, "nv21", "nv21", W, H)
    frames = list(reader)
    assert [f.shape for f in frames] == [(H * 3 // 2, W)] * 4
    assert np.array_equal(np.concatenate([f.ravel() for f in frames]), raw)
    # NV12: as the file holds it, and converted on writing as cnrtool converts.
    nv12 = cnr.read_frames(work / FILES[1], W, H)
    assert np.array_equal(np.concatenate([f.ravel() for f in nv12]), np.fromfile(work / FILES[1], np.uint8))
    assert cnr.write_frames(tmp_path / "ours.nv21", nv12, layout="nv12") == 2
    tool("convert", "-i", work / FILES[1], "-o", tmp_path / "tool.nv21", "-W", W, "-H", H)
    assert (tmp_path / "ours.nv21").read_bytes() == (tmp_path / "tool.nv21").read_bytes()
    # PNG both ways, and -f over the extension.
    png = cnr.read_frames(work / FILES[3])
    tool("convert", "-i", work / FILES[3], "-o", tmp_path / "tool.yuv")
    assert np.array_equal(png[0].ravel(), np.fromfile(tmp_path / "tool.yuv", np.uint8))
    cnr.write_frames(tmp_path / "ours.png", png)
    cnr.write_frames(tmp_path / "ours.img", png, format="PNG")
    tool("convert", "-i", tmp_path / "tool.yuv", "-o", tmp_path / "tool.png", "-W", PW, "-H", PH)
    assert (tmp_path / "ours.png").read_bytes() == (tmp_path / "tool.png").read_bytes()
    assert (tmp_path / "ours.img").read_bytes() == (tmp_path / "tool.png").read_bytes()


def test_write_frames_is_whole_or_nothing(work, tmp_path):
    frames = cnr.read_frames(work / FILES[0], W, H)

    def failing():
        yield frames[0]
        yield frames[1]
        raise RuntimeError("the denoiser failed")

    (tmp_path / "kept.nv21").write_bytes(b"old")
    for name in ["new.nv21", "kept.nv21"]:
        with pytest.raises(RuntimeError, match="the denoiser failed"):
            cnr.write_frames(tmp_path / name, failing())
    with pytest.raises(ValueError, match="frame 2: shape"):
        cnr.write_frames(tmp_path / "new.nv21", [frames[0], frames[0][:-6]])
    with pytest.raises(ValueError, match="an image holds one frame; frame 2 is one too many"):
        cnr.write_frames(tmp_path / "new.png", frames)
    with pytest.raises(ValueError, match="no frames to write"):
        cnr.write_frames(tmp_path / "new.nv21", [])
    assert sorted(os.listdir(tmp_path)) == ["kept.nv21"]
    assert (tmp_path / "kept.nv21").read_bytes() == b"old"


@pytest.mark.parametrize("path,size,error,message", [
    ("missing.nv21", (W, H), FileNotFoundError, "missing.nv21: No such file or directory"),
    (".", (W, H), IsADirectoryError, ".: is a directory"),
    ("frames/a_stream.nv21", (W, H + 2), ValueError, "is not a whole number of 116160-byte frames"),
    ("frames/a_stream.nv21", (None, None), ValueError, "raw nv21 input needs width and height"),
    ("frames/d_photo.png", (W, H), ValueError, "the image is 256x192, not the 320x240 given"),
])
def test_bad_frame_files_raise(work, path, size, error, message):
    with pytest.raises(error, match=message):
        cnr.FrameReader(work / path, *size)


# The library's messages and outputs leave an interpreter's signals alone:
# after a write, SIGINT still raises KeyboardInterrupt and a write to a
# closed pipe is still an error, not the end of the process.
SIGNALS = """
import os, signal, numpy as np, cnr
cnr.write_frames({out!r}, [np.zeros((12, 8), np.uint8)])
try:
    os.kill(os.getpid(), signal.SIGINT)
    import time; time.sleep(5)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
r, w = os.pipe()
os.close(r)
try:
    os.write(w, b"x")
except BrokenPipeError:
    print("BrokenPipeError")
"""


def test_outputs_leave_the_interpreter_s_signals_alone(tmp_path):
    run = subprocess.run([sys.executable, "-c", SIGNALS.format(out=str(tmp_path / "f.nv21"))], capture_output=True,
                         text=True, timeout=TIMEOUT)
    assert run.returncode == 0 and run.stdout.split() == ["KeyboardInterrupt", "BrokenPipeError"], run
