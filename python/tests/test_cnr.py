# SPDX-License-Identifier: BSD-2-Clause
"""The Python module against cnrtool: the same frames, tunings, figures and
error messages. Run by CTest (python.pytest) with PYTHONPATH at the built
module, CNRTOOL the built tool and CNR_SOURCE_DIR the source tree."""
import json
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import cnr

SOURCE = os.environ["CNR_SOURCE_DIR"]
CNRTOOL = os.environ["CNRTOOL"]
W, H = 1280, 720
NOISY = os.path.join(SOURCE, "samples", "dandelions_1280x720.noisy.nv21")
CLEAN = os.path.join(SOURCE, "samples", "dandelions_1280x720.clean.nv21")
DEFAULT = os.path.join(SOURCE, "tunings", "default.json")


def shipped_parameters(name):
    """The Tuning.make arguments of a shipped tuning, from the `tuning make`
    arguments that scripts/make_tunings.sh reads in tunings/parameters.txt."""
    keys = {"--threshold": ("thresholds", int), "--spatial-sigma": ("spatial_sigma", float),
            "--range-sigma": ("range_sigma", float), "--range-shape": ("range_shape", float)}
    for line in open(os.path.join(SOURCE, "tunings", "parameters.txt")):
        words = line.split()
        if words and words[0] == name:
            options = dict(zip(words[2::2], words[3::2]))
            return {keys[o][0]: [keys[o][1](v) for v in options[o].split(",")] for o in options}
    raise AssertionError(f"no {name} in tunings/parameters.txt")


# tunings/default.json as scripts/make_tunings.sh makes it.
DEFAULT_PARAMETERS = shipped_parameters("default")


def tool(*args, check=True):
    run = subprocess.run([CNRTOOL, *map(str, args)], capture_output=True, text=True)
    if check and run.returncode != 0:
        raise AssertionError(f"cnrtool {' '.join(map(str, args))}: {run.stderr}")
    return run


def tool_error(*args):
    """The message of a failing cnrtool command, without its "cnrtool: " prefix."""
    run = tool(*args, check=False)
    assert run.returncode == 2, run.stderr
    line = run.stderr.strip().splitlines()[-1]
    assert line.startswith("cnrtool: ")
    return line[len("cnrtool: "):]


def to_nv12(frame):
    out = frame.copy()
    chroma = out[W * H:]
    chroma[0::2], chroma[1::2] = frame[W * H + 1::2], frame[W * H::2]
    return out


@pytest.fixture(scope="module")
def noisy():
    return np.fromfile(NOISY, dtype=np.uint8)


@pytest.fixture(scope="module")
def tool_denoised(tmp_path_factory):
    out = tmp_path_factory.mktemp("tool") / "denoised.nv21"
    tool("denoise", "-i", NOISY, "-o", out, "-W", W, "-H", H, "-t", DEFAULT)
    return np.fromfile(out, dtype=np.uint8)


# ---- denoise ------------------------------------------------------------------

@pytest.mark.parametrize("form", ["1-D", "2-D", "bytes", "bytearray", "strided 2-D", "strided 1-D", "Fortran 2-D",
                                  "tuning path", "2-D, size from its shape", "reversed 2-D, size from its shape"])
def test_denoise_equals_cnrtool_byte_for_byte(form, noisy, tool_denoised):
    tuning = cnr.Tuning.load(DEFAULT)
    before = noisy.copy()
    size = (W, H)
    if form == "1-D":
        frame = noisy
    elif form == "2-D":
        frame = noisy.reshape(H * 3 // 2, W)
    elif form == "bytes":
        frame = noisy.tobytes()
    elif form == "bytearray":
        frame = bytearray(noisy.tobytes())
    elif form == "strided 2-D":   # a view into a wider buffer: rows not contiguous
        wide = np.zeros((H * 3 // 2, W + 24), dtype=np.uint8)
        wide[:, 8:W + 8] = noisy.reshape(H * 3 // 2, W)
        frame = wide[:, 8:W + 8]
    elif form == "strided 1-D":   # every other byte of a buffer twice the size
        doubled = np.zeros(2 * noisy.size, dtype=np.uint8)
        doubled[1::2] = noisy
        frame = doubled[1::2]
    elif form == "Fortran 2-D":   # column-major: the step along a row is a whole column
        frame = np.asfortranarray(noisy.reshape(H * 3 // 2, W))
    elif form == "tuning path":
        frame, tuning = noisy, DEFAULT
    elif form == "2-D, size from its shape":
        frame, size = noisy.reshape(H * 3 // 2, W), ()
    else:   # negative strides: rows and columns walked backwards
        frame, size = np.ascontiguousarray(noisy.reshape(H * 3 // 2, W)[::-1, ::-1])[::-1, ::-1], ()
    out = cnr.denoise(frame, *size, tuning=tuning)
    assert isinstance(out, np.ndarray) and out.dtype == np.uint8
    assert out.shape == ((H * 3 // 2, W) if "2-D" in form else (W * H * 3 // 2,)) and out.flags.c_contiguous
    assert np.array_equal(out.reshape(-1), tool_denoised)
    assert np.array_equal(noisy, before)   # the input is left as it was


@pytest.mark.parametrize("name", ["nv12", "NV12", "Nv12"])
def test_denoise_nv12_equals_cnrtool(tmp_path, noisy, name):
    nv12 = to_nv12(noisy)
    path = tmp_path / "noisy.nv12"
    nv12.tofile(path)
    tool("denoise", "-i", path, "-o", tmp_path / "out.nv12", "-W", W, "-H", H, "-t", DEFAULT)
    expected = np.fromfile(tmp_path / "out.nv12", dtype=np.uint8)
    out = cnr.denoise(nv12, W, H, cnr.Tuning.load(DEFAULT), format=name)
    assert np.array_equal(out, expected)
    assert not np.array_equal(out, nv12)
    # The other functions take the format's name the same way.
    assert cnr.estimate(nv12, W, H, format=name)["u"] == cnr.estimate(noisy, W, H, format=name.replace("12", "21"))["u"]
    assert cnr.compare(nv12, out, W, H, format=name) == cnr.compare(nv12, out, W, H, format="nv12")


@pytest.mark.parametrize("name,size,order,call", [
    ("denoise", (4000, 3000), "C", lambda f, w, h, t: cnr.denoise(f, w, h, t)),
    # The estimate reads a sample of the frame: a column-major frame, which
    # it copies first, keeps it busy long enough to tell.
    ("estimate", (4000, 3000), "F", lambda f, w, h, t: cnr.estimate(f, w, h)),
    ("compare", (1280, 720), "C", lambda f, w, h, t: cnr.compare(f, f, w, h)),
])
def test_library_calls_release_the_gil(name, size, order, call):
    # While one thread is inside a library call, another keeps running Python.
    w, h = size
    frame = np.random.default_rng(1).integers(0, 256, (h * 3 // 2, w), dtype=np.uint8)
    frame = np.asarray(frame, order=order)
    tuning = cnr.Tuning.load(DEFAULT)
    span = {}

    def work():
        span["start"] = time.monotonic()
        call(frame, w, h, tuning)
        span["end"] = time.monotonic()

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        ticks = []
        worker = threading.Thread(target=work)
        worker.start()
        while worker.is_alive():
            ticks.append(time.monotonic())
        worker.join()
    finally:
        sys.setswitchinterval(old)
    start, end = span["start"], span["end"]
    middle = [t for t in ticks if start + 0.25 * (end - start) < t < start + 0.75 * (end - start)]
    assert end - start > 0.01
    assert len(middle) > 100, f"{name}: {len(middle)} steps of the main thread in the middle of {end - start:.4f} s"


def test_denoise_from_threads_is_serialised(noisy, tool_denoised):
    tuning = cnr.Tuning.load(DEFAULT)
    results = [None] * 4

    def work(i):
        results[i] = cnr.denoise(noisy, W, H, tuning)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert np.array_equal(r, tool_denoised)


BAD_FRAMES = [
    # (frame, width, height, exception, message)
    (np.zeros(101 * 720 * 3 // 2, np.uint8), 101, 720, ValueError,
     "frame: frame size 101x720: the width must be even"),
    (np.zeros(64 * 3 * 3 // 2, np.uint8), 64, 3, ValueError, "frame: frame size 64x3: the height must be even"),
    (np.zeros(8, np.uint8), 0, 2, ValueError, "frame: frame size 0x2: width and height must be positive"),
    (np.zeros(8, np.uint8), -8, 2, ValueError, "frame: frame size -8x2: width and height must be positive"),
    (np.zeros(W * H, np.uint8), W, H, ValueError, "frame: 921600 bytes, not the 1382400 of a 1280x720 nv21 frame"),
    (b"\0" * 10, 64, 48, ValueError, "frame: 10 bytes, not the 4608 of a 64x48 nv21 frame"),
    (np.zeros((48, 64), np.uint8), 64, 48, ValueError,
     r"frame: shape (48, 64), not the (72, 64) (height * 3 / 2, width) of a 64x48 nv21 frame"),
    (np.zeros((64, 72), np.uint8), 64, 48, ValueError, r"frame: shape (64, 72), not the (72, 64)"),
    (np.zeros((2, 72, 32), np.uint8), 64, 48, ValueError, r"frame: shape (2, 72, 32); give a 1-D array"),
    (np.zeros(4608, np.float32), 64, 48, ValueError, "frame: dtype float32; a frame is uint8"),
    (np.zeros(4608, np.uint16), 64, 48, ValueError, "frame: dtype uint16; a frame is uint8"),
    (np.zeros(4608, np.int8), 64, 48, ValueError, "frame: dtype int8; a frame is uint8"),
    (np.zeros(4608, np.bool_), 64, 48, ValueError, "frame: dtype bool; a frame is uint8"),
    (np.zeros(4608, "S1"), 64, 48, ValueError, "frame: dtype |S1; a frame is uint8"),
    ([0] * 4608, 64, 48, TypeError, "frame: a list; give a numpy uint8 array or bytes"),
    ("x" * 4608, 64, 48, TypeError, "frame: a str; give a numpy uint8 array or bytes"),
    # width and height from a 2-D array's shape: those given must agree with it
    (np.zeros(4608, np.uint8), None, None, ValueError,
     "frame: 4608 bytes in one dimension: give width and height, or a 2-D array of (height * 3 / 2, width)"),
    (np.zeros(4608, np.uint8), 64, None, ValueError, "frame: 4608 bytes in one dimension: give width and height"),
    (np.zeros((100, 64), np.uint8), None, None, ValueError,
     "frame: shape (100, 64): 100 rows are not the height * 3 / 2 of a frame (a multiple of 3)"),
    (np.zeros((72, 61), np.uint8), None, None, ValueError,
     "frame: frame size 61x48: the width must be even"),
    (np.zeros((72, 64), np.uint8), 32, None, ValueError,
     r"frame: shape (72, 64), not the (72, 32) (height * 3 / 2, width) of a 32x48 nv21 frame"),
    (np.zeros((72, 64), np.uint8), None, 40, ValueError,
     r"frame: shape (72, 64), not the (60, 64) (height * 3 / 2, width) of a 64x40 nv21 frame"),
    (np.zeros((0, 64), np.uint8), None, None, ValueError,
     "frame: frame size 64x0: width and height must be positive"),
]


@pytest.mark.parametrize("frame,width,height,error,message", BAD_FRAMES)
def test_bad_frames_raise(frame, width, height, error, message):
    tuning = cnr.Tuning.load(DEFAULT)
    with pytest.raises(error) as e:
        cnr.denoise(frame, width, height, tuning)
    assert str(e.value).startswith(message)
    with pytest.raises(error) as e:   # compare checks its frames the same way
        cnr.compare(frame, frame, width, height)
    assert str(e.value).startswith(message.replace("frame: ", "reference: ", 1))


def offset_view(n, offset):
    """n bytes at `offset` into a buffer of their own: C-contiguous, not aligned."""
    return np.zeros(n + offset, np.uint8)[offset:]


# Where the result goes: out given as (the frame, shaped as given; another array)
OUTS = [
    ("the 1-D frame itself", lambda frame: frame),
    ("the 2-D frame itself", lambda frame: frame.reshape(H * 3 // 2, W)),
    ("another 2-D array", lambda frame: np.full((H * 3 // 2, W), 7, np.uint8)),
    ("another 1-D array", lambda frame: np.full(frame.size, 7, np.uint8)),
    ("an unaligned view", lambda frame: offset_view(frame.size, 1)),
    ("a bytearray", lambda frame: bytearray(frame.size)),
    ("an overlapping view", None),   # shares all but 8 bytes with the frame, which it reads backwards
]


@pytest.mark.parametrize("where,make", OUTS, ids=[o[0] for o in OUTS])
def test_denoise_into_out(where, make, noisy, tool_denoised):
    if make is None:
        buffer = np.zeros(noisy.size + 8, np.uint8)
        frame, out = buffer[:noisy.size][::-1], buffer[8:]
        frame[:] = noisy
    else:
        frame = noisy.copy()
        out = make(frame)
    in_place = make is not None and np.shares_memory(frame, np.frombuffer(out, np.uint8))
    result = cnr.denoise(frame if "2-D frame" not in where else out, W, H, DEFAULT, out=out)
    assert result is out
    assert np.array_equal(np.frombuffer(out, np.uint8), tool_denoised)   # luma copied, chroma denoised
    if make is not None and not in_place:
        assert np.array_equal(frame, noisy)   # the input is left as it was


def read_only(array):
    array.setflags(write=False)
    return array


BAD_OUTS = [
    # (out, exception, message)
    (bytes(W * H * 3 // 2), ValueError, "out: a read-only bytes; give a writable array"),
    (read_only(np.zeros(W * H * 3 // 2, np.uint8)), ValueError, "out: a read-only ndarray; give a writable array"),
    (np.zeros(W * H * 3 // 2 - 1, np.uint8), ValueError, "out: 1382399 bytes, not the 1382400 of a 1280x720 nv21"),
    (np.zeros((H * 3 // 2, W), np.float32), ValueError, "out: dtype float32; a frame is uint8"),
    (np.zeros((H, W * 3 // 2), np.uint8), ValueError, "out: shape (720, 1920), not the (1080, 1280)"),
    (np.zeros((H * 3 // 2, W), np.uint8, order="F"), ValueError,
     "out: strides (1, 1080); give a C-contiguous array (numpy.ascontiguousarray)"),
    (np.zeros((H * 3 // 2, 2 * W), np.uint8)[:, ::2], ValueError, "out: strides (2560, 2); give a C-contiguous"),
    ([0] * (W * H * 3 // 2), TypeError, "out: a list; give a numpy uint8 array"),
]


@pytest.mark.parametrize("out,error,message", BAD_OUTS, ids=[b[2].split(";")[0] for b in BAD_OUTS])
def test_bad_outs_raise(out, error, message, noisy):
    frame = noisy.copy()
    with pytest.raises(error) as e:
        cnr.denoise(frame, W, H, DEFAULT, out=out)
    assert str(e.value).startswith(message)
    assert np.array_equal(frame, noisy)


def test_frame_size_messages_are_cnrtool_s(tmp_path):
    path = tmp_path / "f.nv21"
    np.zeros(100 * 720 * 3 // 2, np.uint8).tofile(path)
    for width, height in [(32768, 2), (64, 3), (0, 2)]:
        expected = tool_error("denoise", "-i", path, "-o", tmp_path / "o.nv21", "-W", width, "-H", height,
                              "-t", DEFAULT)
        with pytest.raises(ValueError) as e:
            cnr.denoise(np.zeros(8, np.uint8), width, height, DEFAULT)
        assert str(e.value) == expected.replace(str(path), "frame")


@pytest.mark.parametrize("width", [1366, 1282])
def test_any_even_width_as_cnrtool_takes_it(tmp_path, noisy, width):
    # Widths that are not multiples of 8 (1282 not even of 4, which the
    # estimate takes): denoised padded and cropped back, estimated, and
    # tuned automatically as cnrtool does, byte for byte.
    frame = noisy.reshape(H * 3 // 2, W)[:, :width] if width <= W else None
    if frame is None:
        frame = np.ascontiguousarray(np.pad(noisy.reshape(H * 3 // 2, W), ((0, 0), (0, width - W)), mode="reflect"))
    frame = np.ascontiguousarray(frame)
    path = tmp_path / "f.nv21"
    frame.tofile(path)
    for tuning in (DEFAULT, "auto"):
        tool("denoise", "-i", path, "-o", tmp_path / "o.nv21", "-W", width, "-H", H, "-t", tuning)
        expected = np.fromfile(tmp_path / "o.nv21", dtype=np.uint8).reshape(H * 3 // 2, width)
        got = cnr.denoise(frame, tuning=tuning)
        assert np.array_equal(got, expected), tuning
        assert not np.array_equal(got, frame)
    printed = tool("estimate", "-i", path, "-W", width, "-H", H, "--json").stdout
    assert json.loads(printed)["frames"][0]["overall"] == pytest.approx(cnr.estimate(frame)["overall"], abs=1e-4)


def test_other_bad_arguments_raise(noisy):
    tuning = cnr.Tuning.load(DEFAULT)
    with pytest.raises(ValueError, match="format 'yuv420p': give 'nv21' or 'nv12'"):
        cnr.denoise(noisy, W, H, tuning, format="yuv420p")
    with pytest.raises(TypeError, match="tuning: a dict; give a cnr.Tuning or the path of a tuning file"):
        cnr.denoise(noisy, W, H, {"thr0": [0, 0, 0, 0]})
    with pytest.raises(FileNotFoundError):
        cnr.denoise(noisy, W, H, "/nonexistent/tuning.json")


def test_library_failure_raises_runtime_error():
    # The library refuses a frame when its workspace cannot be allocated: a
    # process whose address space leaves room for the package's copy of the
    # frame and the worker threads' stacks, but not for a stripe's workspace.
    script = """
import resource, numpy as np, cnr
w, h = 4000, 3000
frame = np.full(w * h * 3 // 2, 128, np.uint8)
tuning = cnr.Tuning.load(%r)
size = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize")][0]
resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
try:
    cnr.denoise(frame, w, h, tuning)
    print("no error")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
""" % DEFAULT
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.stdout.strip() == "RuntimeError: frame: the denoiser failed (cnr returned -1)", run.stderr
    # The library's own lines saying why, logged as errors: shown on standard
    # error by logging's last resort when nothing else is configured.
    assert any(line.endswith(", allocMemory: decomposeLayer: malloc fail.") for line in run.stderr.splitlines())


# ---- tunings --------------------------------------------------------------------

def test_make_equals_cnrtool_tuning_make(tmp_path):
    made = cnr.Tuning.make(**DEFAULT_PARAMETERS)
    assert made == cnr.Tuning.load(DEFAULT)
    made.save(tmp_path / "made.json")
    assert (tmp_path / "made.json").read_bytes() == open(DEFAULT, "rb").read()

    # Per channel: two lists, as --threshold0/--threshold1 and the like.
    per_channel = cnr.Tuning.make(thresholds=[[8, 6, 2, 0], [5, 4, 1, 0]], spatial_sigma=[[2, 2, 1], [0, 1.5, 3]],
                                  range_sigma=np.array([[10, 4, 3], [6, 0, 2.5]]))
    tool("tuning", "make", "--threshold0", "8,6,2,0", "--threshold1", "5,4,1,0", "--spatial-sigma0", "2,2,1",
         "--spatial-sigma1", "0,1.5,3", "--range-sigma0", "10,4,3", "--range-sigma1", "6,0,2.5",
         "-o", tmp_path / "tool.json")
    assert per_channel.to_json() == (tmp_path / "tool.json").read_text()


def test_fields_are_the_record_s_as_numpy_arrays():
    t = cnr.Tuning.load(DEFAULT)
    doc = json.load(open(DEFAULT))
    for name, shape in [("thr0", (4,)), ("thr1", (4,)), ("spatial0", (3, 25)), ("spatial1", (3, 25)),
                        ("range0", (3, 64)), ("range1", (3, 64))]:
        value = getattr(t, name)
        assert value.dtype == np.uint8 and value.shape == shape, name
        assert value.tolist() == doc[name], name
        with pytest.raises(ValueError, match="read-only"):   # an edit goes through the setter
            value[0] = 1
    layers = DEFAULT_PARAMETERS["thresholds"]
    assert t.thr0.tolist() == layers[::-1]   # [0] layer 4 .. [3] layer 1
    assert "detail thresholds" in str(t)
    assert t == cnr.Tuning.load(DEFAULT) and t != cnr.Tuning.make(**dict(DEFAULT_PARAMETERS, thresholds=[8, 6, 2, 1]))
    assert t != None and t != "tuning"  # noqa: E711


def test_field_setters_check_like_a_tuning_file(tmp_path, noisy):
    t = cnr.Tuning.load(DEFAULT)
    t.thr0 = np.array([1, 2, 3, 4])
    t.spatial1 = np.full((3, 25), 7, np.uint8)
    t.range1 = [[255] * 64] * 3
    assert t.thr0.tolist() == [1, 2, 3, 4]
    assert t.spatial1.tolist() == [[7] * 25] * 3
    t.save(tmp_path / "edited.json")
    assert cnr.Tuning.load(tmp_path / "edited.json") == t
    assert np.array_equal(cnr.denoise(noisy, W, H, t), cnr.denoise(noisy, W, H, tmp_path / "edited.json"))

    before = t.to_json()
    for field, value, message in [
        ("thr0", [300, 0, 0, 0], "tuning: thr0[0] is 300: out of range 0..255"),
        ("thr1", [0, 0, -1, 0], "tuning: thr1[2] is -1: out of range 0..255"),
        ("thr0", [1.5, 0, 0, 0], "tuning: thr0[0] is 1.5: every value must be an integer from 0 to 255"),
        ("thr0", [1, 2, 3], "tuning: thr0 has 3 values; it needs 4 values"),
        ("spatial0", np.zeros((2, 25)), "tuning: spatial0 must be an array of 3 tables (layers 2, 3, 4), not 2 tables"),
        ("spatial0", np.zeros((3, 25), np.uint8),
         r"tuning: range0[0][0] * spatial0[0][12] is 0 (layer 2, channel 0): the centre weight must not be zero"),
        ("range1", [[255] * 63] * 3, "tuning: range1[0] has 63 values; it needs 64 values"),
    ]:
        with pytest.raises(ValueError) as e:
            setattr(t, field, value)
        assert str(e.value) == message
        assert t.to_json() == before   # a refused value changes nothing


BAD_TUNINGS = [
    # a change to the default tuning's document, or the file's text
    ("out of range", lambda d: d["thr0"].__setitem__(1, 300)),
    ("negative", lambda d: d["range1"][2].__setitem__(5, -3)),
    ("not an integer", lambda d: d["spatial0"][1].__setitem__(3, 0.5)),
    ("missing field", lambda d: d.pop("range0")),
    ("unknown field", lambda d: d.__setitem__("gain", 2)),
    ("short table", lambda d: d["spatial1"][0].pop()),
    ("short range table", lambda d: d["range0"][1].pop()),
    ("two tables", lambda d: d["range1"].pop()),
    ("zero centre", lambda d: d["spatial1"][2].__setitem__(12, 0)),
    ("not JSON", '{"thr0": [1, 2'),
    ("not an object", "[1, 2, 3]"),
    ("repeated field", '{"thr0": [0,0,0,0], "thr0": [0,0,0,0]}'),
]


@pytest.mark.parametrize("name,change", BAD_TUNINGS, ids=[b[0] for b in BAD_TUNINGS])
def test_bad_tuning_files_raise_cnrtool_s_message(tmp_path, name, change):
    path = tmp_path / "bad.json"
    if isinstance(change, str):
        path.write_text(change)
    else:
        doc = json.load(open(DEFAULT))
        change(doc)
        path.write_text(json.dumps(doc))
    expected = tool_error("tuning", "check", path)
    with pytest.raises(ValueError) as e:
        cnr.Tuning.load(str(path))
    assert str(e.value) == expected


def test_tuning_files_that_cannot_be_read_raise_os_error(tmp_path):
    missing = tmp_path / "missing.json"
    with pytest.raises(FileNotFoundError) as e:
        cnr.Tuning.load(missing)
    assert e.value.strerror == tool_error("tuning", "check", missing)
    with pytest.raises(IsADirectoryError) as e:
        cnr.Tuning.load(tmp_path)
    assert e.value.strerror == f"{tmp_path}: cannot read the tuning: Is a directory"


def test_save_is_whole_or_nothing(tmp_path):
    t = cnr.Tuning.load(DEFAULT)
    with pytest.raises(FileNotFoundError, match="cannot create a file in"):
        t.save(tmp_path / "no" / "such" / "dir.json")
    with pytest.raises(IsADirectoryError, match="the output is a directory"):
        t.save(tmp_path)
    target = tmp_path / "t.json"
    target.write_text("old")
    os.chmod(tmp_path, 0o500)   # no new file can be made beside it
    try:
        if os.access(tmp_path, os.W_OK):
            pytest.skip("running with permissions that ignore the directory's mode")
        with pytest.raises(PermissionError):
            t.save(target)
    finally:
        os.chmod(tmp_path, 0o700)
    assert target.read_text() == "old"
    assert os.listdir(tmp_path) == ["t.json"]   # no temporary file left behind


@pytest.mark.parametrize("arguments,message", [
    (dict(DEFAULT_PARAMETERS, thresholds=[8, 6, 2, 300]), "tuning make: thresholds[3] is 300: out of range 0..255"),
    (dict(DEFAULT_PARAMETERS, thresholds=[8, 6, 2]),
     "tuning make: thresholds must be 4 values (layers 1, 2, 3, 4, finest first) or two such lists"),
    (dict(DEFAULT_PARAMETERS, thresholds=[[8, 6, 2, 0], [1, 2, 3, 1.5]]),
     "tuning make: thresholds[1][3] is 1.5: every value must be an integer from 0 to 255"),
    (dict(DEFAULT_PARAMETERS, spatial_sigma=[2, -1, 1]), "tuning make: spatial_sigma[1] is -1: out of range 0..1000"),
    (dict(DEFAULT_PARAMETERS, range_sigma=[10, 4, 1e9]), "tuning make: range_sigma[2] is 1000000000.0: out of range"),
    (dict(DEFAULT_PARAMETERS, range_sigma=[10, 4, float("nan")]), "tuning make: range_sigma[2] is null"),
    (dict(DEFAULT_PARAMETERS, range_sigma="10,4,3"), "tuning make: range_sigma must be 3 values"),
    (dict(DEFAULT_PARAMETERS, range_shape=[2, 2, 9]), "tuning make: range_shape[2] is 9: out of range 0.5..8"),
    (dict(DEFAULT_PARAMETERS, range_shape=[0.25, 2, 2]), "tuning make: range_shape[0] is 0.25: out of range 0.5..8"),
])
def test_bad_make_parameters_raise(arguments, message):
    with pytest.raises(ValueError) as e:
        cnr.Tuning.make(**arguments)
    assert str(e.value).startswith(message)


# ---- compare --------------------------------------------------------------------

def test_compare_equals_cnrtool_compare(noisy, tool_denoised, tmp_path):
    clean = np.fromfile(CLEAN, dtype=np.uint8)
    tool_denoised.tofile(tmp_path / "denoised.nv21")
    printed = tool("compare", "-r", CLEAN, "-i", NOISY, "-i", tmp_path / "denoised.nv21", "-W", W, "-H", H).stdout
    rows = [line.split() for line in printed.splitlines()[2:]]
    for test, row in zip([noisy, tool_denoised], rows):
        q = cnr.compare(clean, test, W, H)
        assert set(q) == {"psnr", "ssim", "psnr_u", "psnr_v", "ssim_u", "ssim_v"}
        shown = [f"{q['psnr']:.2f}", f"{q['ssim']:.4f}", f"{q['psnr_u']:.2f}", f"{q['psnr_v']:.2f}",
                 f"{q['ssim_u']:.4f}", f"{q['ssim_v']:.4f}"]
        assert shown == row[:6]
    assert cnr.compare(clean, tool_denoised, W, H)["psnr"] > cnr.compare(clean, noisy, W, H)["psnr"]
    same = cnr.compare(clean, clean.reshape(H * 3 // 2, W), W, H)
    assert same["psnr"] == float("inf") and same["ssim"] == pytest.approx(1.0)
    # NV12 swaps which byte is U: the per-plane figures swap with it.
    nv21 = cnr.compare(clean, noisy, W, H)
    nv12 = cnr.compare(to_nv12(clean), to_nv12(noisy), W, H, format="nv12")
    assert nv12 == pytest.approx(nv21)
    swapped = cnr.compare(to_nv12(clean), to_nv12(noisy), W, H)
    assert swapped["psnr_u"] == pytest.approx(nv21["psnr_v"])


def test_compare_refuses_frames_too_small_for_ssim():
    tiny = np.zeros(16 * 16 * 3 // 2, np.uint8)
    with pytest.raises(ValueError, match=re.escape("frames of 16x16 are too small for SSIM")):
        cnr.compare(tiny, tiny, 16, 16)


# ---- noise estimates and tuning ladders --------------------------------------------

LADDER = os.path.join(SOURCE, "tunings", "ladder.json")


@pytest.mark.parametrize("layout", ["nv21", "nv12"])
def test_estimate_equals_cnrtool_estimate(tmp_path, noisy, layout):
    frame = noisy if layout == "nv21" else to_nv12(noisy)
    path = tmp_path / f"noisy.{layout}"
    frame.tofile(path)
    expected = json.loads(tool("estimate", "-i", path, "-W", W, "-H", H, "--json").stdout)["frames"][0]
    e = cnr.estimate(frame.reshape(H * 3 // 2, W), W, H, format=layout)
    for key in ("overall", "channel0", "channel1"):
        assert round(e[key], 4) == expected[key], key
    assert round(e["u"], 4) == expected["U"] and round(e["v"], 4) == expected["V"]
    assert e["blocks"] == expected["blocks"]
    for c in (0, 1):
        assert [round(x, 6) for x in e[f"level_energy{c}"]] == expected[f"level_energy{c}"]
        assert [round(x, 4) for x in e[f"components{c}"]] == expected[f"components{c}"]
        assert round(e[f"texture{c}"], 4) == expected[f"texture{c}"]


def test_estimate_refuses_small_frames():
    with pytest.raises(ValueError, match=re.escape("frame: 56x64 is too small to estimate the noise of (it needs "
                                                   "at least 64x64)")):
        cnr.estimate(np.zeros(56 * 64 * 3 // 2, np.uint8), 56, 64)
    with pytest.raises(ValueError, match="the width must be even"):
        cnr.estimate(np.zeros(101 * 64 * 3 // 2, np.uint8), 101, 64)


def busy_fine_noise():
    """The clean sample with fine-grained chroma noise (coarseness 0) and a busy
    scene's luma: the fine ladder at a level the busy factor takes down."""
    rng = np.random.default_rng(2)
    frame = np.fromfile(CLEAN, dtype=np.uint8).astype(float)
    frame[W * H:] += rng.normal(0, 6, W * H // 2)
    frame[:W * H] += rng.normal(0, 20, W * H)
    return np.clip(frame, 0, 255).astype(np.uint8)


@pytest.mark.parametrize("scene", ["sample", "busy scene, fine noise"])
def test_ladder_tuning_equals_cnrtool_auto_tuning(tmp_path, noisy, scene):
    if scene != "sample":
        noisy = busy_fine_noise()
        e = cnr.estimate(noisy, W, H)
        assert e["coarseness"] < 0.1 and e["level"] < 0.7 * e["overall"]
    noisy.tofile(tmp_path / "noisy.nv21")
    out = tmp_path / "auto.nv21"
    tool("denoise", "-i", tmp_path / "noisy.nv21", "-o", out, "-W", W, "-H", H, "-t", "auto", "--ladder", LADDER)
    expected = np.fromfile(out, dtype=np.uint8)
    ladder = cnr.Ladder.load(LADDER)
    tuning = ladder.tuning_for_estimate(cnr.estimate(noisy, W, H))
    assert isinstance(tuning, cnr.Tuning)
    assert np.array_equal(cnr.denoise(noisy, W, H, tuning), expected)
    # tuning="auto", the default: the shipped ladder, chosen in one call.
    assert np.array_equal(cnr.denoise(noisy, W, H), expected)
    assert np.array_equal(cnr.denoise(noisy.reshape(H * 3 // 2, W), tuning="auto"), expected.reshape(H * 3 // 2, W))
    assert np.array_equal(cnr.denoise(noisy, W, H, ladder), expected)
    assert len(cnr.ladder()) == len(ladder) and cnr.ladder().noise.tolist() == ladder.noise.tolist()


def test_auto_leaves_a_clean_frame_as_it_is(tmp_path):
    clean = np.fromfile(CLEAN, dtype=np.uint8)
    tool("denoise", "-i", CLEAN, "-o", tmp_path / "auto.nv21", "-W", W, "-H", H, "-t", "auto", "--ladder", LADDER)
    assert np.array_equal(np.fromfile(tmp_path / "auto.nv21", dtype=np.uint8), clean)   # the ladder says off
    frame = clean.copy()
    out = cnr.denoise(frame, W, H)
    assert out is not frame and np.array_equal(out, clean)
    other = np.zeros_like(clean)
    assert cnr.denoise(frame, W, H, out=other) is other and np.array_equal(other, clean)   # copied all the same
    assert cnr.denoise(frame, W, H, out=frame) is frame and np.array_equal(frame, clean)


def test_shipped_tunings_by_name(noisy, tool_denoised):
    shipped = sorted(f[:-5] for f in os.listdir(os.path.join(SOURCE, "tunings"))
                     if f.endswith(".json") and f != "ladder.json")
    assert cnr.tunings() == shipped and {"default", "light", "strong"} <= set(shipped)
    for name in shipped:
        assert cnr.tuning(name) == cnr.Tuning.load(os.path.join(SOURCE, "tunings", name + ".json")), name
    assert np.array_equal(cnr.denoise(noisy, W, H, "default"), tool_denoised)
    strong = cnr.denoise(noisy, W, H, "strong")
    assert np.array_equal(strong, cnr.denoise(noisy, W, H, os.path.join(SOURCE, "tunings", "strong.json")))
    assert not np.array_equal(strong, tool_denoised)
    # cnr.tuning gives a tuning of the caller's own: editing it changes no
    # other, nor what the name denoises with.
    edited = cnr.tuning("default")
    edited.thr0 = [0, 0, 0, 0]
    assert cnr.tuning("default") != edited
    assert np.array_equal(cnr.denoise(noisy, W, H, "default"), tool_denoised)
    with pytest.raises(FileNotFoundError, match="tuning 'stronk': no such file, and not 'auto' nor a shipped tuning "
                                                r"\(default, .*strong\)"):
        cnr.denoise(noisy, W, H, "stronk")
    with pytest.raises(ValueError, match="tuning 'stronk': not a shipped tuning; the shipped tunings are default, "):
        cnr.tuning("stronk")


def test_tuning_names_taken_as_cnrtool_takes_them(tmp_path, monkeypatch, noisy, tool_denoised):
    # The names `cnrtool tuning list` gives, and cnrtool's rule: a file of a
    # shipped tuning's name in the working folder is taken before the name.
    listed = json.loads(tool("tuning", "list", "--json").stdout)
    assert cnr.tunings() == [t["name"] for t in listed["tunings"]]
    monkeypatch.chdir(tmp_path)
    with open(DEFAULT, "rb") as f:
        (tmp_path / "strong").write_bytes(f.read())
    assert np.array_equal(cnr.denoise(noisy, W, H, "strong"), tool_denoised)
    tool("denoise", "-i", NOISY, "-o", tmp_path / "tool.nv21", "-W", W, "-H", H, "-t", "strong")
    assert np.array_equal(np.fromfile(tmp_path / "tool.nv21", dtype=np.uint8), tool_denoised)


def test_noise_stream_equals_cnrtool_auto_on_a_stream(tmp_path, noisy):
    clean = np.fromfile(CLEAN, dtype=np.uint8)
    frames = [noisy] * 6 + [clean] * 3
    stream = tmp_path / "stream.nv21"
    np.concatenate(frames).tofile(stream)
    out = tmp_path / "auto.nv21"
    tool("denoise", "-i", stream, "-o", out, "-W", W, "-H", H, "-t", "auto", "--ladder", LADDER)
    ladder = cnr.Ladder.load(LADDER)
    s = cnr.NoiseStream()
    ours = []
    for f in frames:
        tuning = s.tuning_for(ladder, f, W, H)
        ours.append(f if tuning is None else cnr.denoise(f, W, H, tuning))
    assert s.event == "settling"
    assert np.array_equal(np.concatenate(ours), np.fromfile(out, dtype=np.uint8))
    # The level alone: settled on the noisy frames, the scene change on the
    # second clean one.
    s.reset()
    levels = [s.update(cnr.estimate(f, W, H)["overall"]) for f in frames]
    assert len(set(levels[:7])) == 1 and levels[8] < levels[0] / 2
    assert s.update(float("nan")) == levels[8] and s.event == "skipped"
    s.reset()
    assert s.update(-1.0) == 0.0 and s.event == "skipped"


def test_ladder_points():
    ladder = cnr.Ladder.load(LADDER)
    doc = json.load(open(LADDER))["points"]
    assert len(ladder) == len(doc)
    assert ladder.noise.tolist() == pytest.approx([p["noise"] for p in doc])
    assert ladder.labels == [p.get("level", "") for p in doc]
    assert ladder.off == [p["tuning"] == "off" for p in doc]
    # At a tuned point its own tuning; beyond the last point, the last point's.
    for i, p in enumerate(doc):
        if p["tuning"] == "off":
            assert ladder.tuning_for(p["noise"]) is None
            continue
        t = ladder.tuning_for(p["noise"])
        assert t.thr0.tolist() == p["tuning"]["thr0"] and t.spatial1.tolist() == p["tuning"]["spatial1"]
        assert t.range0.tolist() == [r[:64] for r in p["tuning"]["range0"]]
    assert ladder.tuning_for(1e6) == ladder.tuning_for(doc[-1]["noise"])
    with pytest.raises(ValueError, match="no tuning for noise nan"):
        ladder.tuning_for(float("nan"))


def test_bad_ladders_raise_cnrtool_s_message(tmp_path, noisy):
    missing = tmp_path / "missing.json"
    bad = tmp_path / "bad.json"
    doc = json.load(open(LADDER))
    doc["points"][1]["tuning"]["thr0"][0] = 300
    bad.write_text(json.dumps(doc))
    small = tmp_path / "small.nv21"
    noisy.tofile(small)
    for path, error in [(missing, FileNotFoundError), (bad, ValueError)]:
        expected = tool_error("denoise", "-i", small, "-o", tmp_path / "o.nv21", "-W", W, "-H", H,
                              "-t", "auto", "--ladder", path)
        with pytest.raises(error) as e:
            cnr.Ladder.load(path)
        assert (e.value.strerror if error is FileNotFoundError else str(e.value)) == expected


# ---- RGB ------------------------------------------------------------------------

# BT.601 full range: (R, G, B) -> (Y, U, V), rounded and clamped.
COLOURS = [
    ((0, 0, 0), (0, 128, 128)),
    ((255, 255, 255), (255, 128, 128)),
    ((255, 0, 0), (76, 85, 255)),
    ((0, 255, 0), (150, 44, 21)),
    ((0, 0, 255), (29, 255, 107)),
    ((180, 90, 30), (110, 83, 178)),
]


@pytest.mark.parametrize("rgb,yuv", COLOURS, ids=[str(c[0]) for c in COLOURS])
def test_rgb_to_nv21_of_a_flat_colour(rgb, yuv):
    image = np.empty((8, 16, 3), np.uint8)
    image[:] = rgb
    y, u, v = yuv
    for layout, first, second in [("nv21", v, u), ("nv12", u, v)]:
        frame = cnr.rgb_to_nv21(image, format=layout)
        assert frame.shape == (12, 16) and frame.dtype == np.uint8
        # Within a code of the formula's codes (libyuv's fixed point).
        assert (np.abs(frame[:8].astype(int) - y) <= 1).all()
        assert (np.abs(frame[8:, 0::2].astype(int) - first) <= 1).all(), layout
        assert (np.abs(frame[8:, 1::2].astype(int) - second) <= 1).all(), layout
        back = cnr.nv21_to_rgb(frame, format=layout)
        assert back.shape == (8, 16, 3)
        assert np.abs(back.astype(int) - rgb).max() <= 2   # rounding, and the clamped V of pure red


# Every matrix and range: the standards' formulas (Kr, Kb of BT.601 and
# BT.709; limited range squeezes luma by 219/255 about 16, chroma by 224/255
# about 128), against literal colour-bar codes.
KR_KB = {"bt601": (0.299, 0.114), "bt709": (0.2126, 0.0722)}
BARS = {  # (R, G, B) -> (Y, U, V) for white, black, red, green, blue
    ("bt601", "full"): [(255, 128, 128), (0, 128, 128), (76, 85, 255), (150, 44, 21), (29, 255, 107)],
    ("bt601", "limited"): [(235, 128, 128), (16, 128, 128), (81, 90, 240), (145, 54, 34), (41, 240, 110)],
    ("bt709", "full"): [(255, 128, 128), (0, 128, 128), (54, 99, 255), (182, 30, 12), (18, 255, 116)],
    ("bt709", "limited"): [(235, 128, 128), (16, 128, 128), (63, 102, 240), (173, 42, 26), (32, 240, 118)],
}
BAR_RGB = [(255, 255, 255), (0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]


def standard_rgb(yuv, matrix, range_):
    kr, kb = KR_KB[matrix]
    limited = range_ == "limited"
    y = (yuv[..., 0] - (16 if limited else 0)) * (255 / 219 if limited else 1)
    u, v = [(yuv[..., k] - 128) * (255 / 224 if limited else 1) for k in (1, 2)]
    r, b = y + 2 * (1 - kr) * v, y + 2 * (1 - kb) * u
    g = (y - kr * r - kb * b) / (1 - kr - kb)
    return np.clip(np.floor(np.stack([r, g, b], -1) + 0.5), 0, 255)


@pytest.mark.parametrize("matrix,range_", list(BARS), ids=[f"{m}-{r}" for m, r in BARS])
def test_colour_bars_in_every_matrix_and_range(matrix, range_):
    for rgb, yuv in zip(BAR_RGB, BARS[(matrix, range_)]):
        image = np.empty((4, 8, 3), np.uint8)
        image[:] = rgb
        frame = cnr.rgb_to_nv21(image, matrix=matrix.upper(), range=range_)
        got = (int(frame[0, 0]), int(frame[4, 1]), int(frame[4, 0]))   # Y, U, V (NV21: V first)
        assert np.abs(np.subtract(got, yuv)).max() <= 1, (rgb, got, yuv)
        back = cnr.nv21_to_rgb(frame, matrix=matrix, range=range_.upper())
        want = standard_rgb(np.array(got, float), matrix, range_)
        assert np.abs(back[1, 3].astype(int) - want).max() <= 1, (rgb, back[1, 3], want)


def test_limited_range_round_trip_and_span():
    rng = np.random.default_rng(3)
    blocks = rng.integers(0, 256, (8, 8, 3), dtype=np.uint8)
    image = np.repeat(np.repeat(blocks, 8, 0), 8, 1)
    for matrix in KR_KB:
        frame = cnr.rgb_to_nv21(image, matrix=matrix, range="limited")
        assert 16 <= frame[:64].min() and frame[:64].max() <= 235
        assert 16 <= frame[64:].min() and frame[64:].max() <= 240
        back = cnr.nv21_to_rgb(frame, matrix=matrix, range="limited").astype(int)
        inside = np.zeros((64, 64), bool)
        inside[np.ix_(np.arange(64) % 8 >= 2, np.arange(64) % 8 >= 2)] = True
        inside &= (np.arange(64)[:, None] % 8 <= 5) & (np.arange(64)[None, :] % 8 <= 5)
        assert np.abs(back - image)[inside].max() <= 3, matrix


def test_limited_range_estimate_on_the_full_range_scale(noisy):
    frame = noisy.reshape(H * 3 // 2, W)
    limited = frame.astype(float)
    limited[:H] = 16 + limited[:H] * 219 / 255
    limited[H:] = 128 + (limited[H:] - 128) * 224 / 255
    limited = np.floor(limited + 0.5).astype(np.uint8)
    full = cnr.estimate(frame)["overall"]
    assert cnr.estimate(limited)["overall"] / full == pytest.approx(224 / 255, abs=0.03)
    assert cnr.estimate(limited, range="limited")["overall"] / full == pytest.approx(1, abs=0.03)
    # denoise with the ladder takes the same range: the tuning chosen for the
    # scaled estimate, as cnrtool denoise -t auto --range limited.
    assert cnr.denoise(limited, range="LIMITED").shape == limited.shape


@pytest.mark.parametrize("call,choices", [
    (lambda: cnr.rgb_to_nv21(np.zeros((4, 8, 3), np.uint8), matrix="bt2020"), "'bt601' or 'bt709'"),
    (lambda: cnr.rgb_to_nv21(np.zeros((4, 8, 3), np.uint8), range="tv"), "'full' or 'limited'"),
    (lambda: cnr.nv21_to_rgb(np.zeros((6, 8), np.uint8), matrix="709"), "'bt601' or 'bt709'"),
    (lambda: cnr.nv21_to_rgb(np.zeros((6, 8), np.uint8), range=""), "'full' or 'limited'"),
    (lambda: cnr.estimate(np.zeros((96, 64), np.uint8), range="studio"), "'full' or 'limited'"),
    (lambda: cnr.denoise(np.zeros((96, 64), np.uint8), range="pc"), "'full' or 'limited'"),
], ids=["rgb matrix", "rgb range", "nv21 matrix", "nv21 range", "estimate range", "denoise range"])
def test_bad_matrix_and_range_names(call, choices):
    with pytest.raises(ValueError, match=choices):
        call()


def test_rgb_helpers_equal_cnrtool_convert(tmp_path, noisy):
    # cnrtool writes a PNG through the inverse matrix and reads one through
    # the forward one: the frame there and back.
    tool("convert", "-i", NOISY, "-o", tmp_path / "noisy.png", "-W", W, "-H", H)
    tool("convert", "-i", tmp_path / "noisy.png", "-o", tmp_path / "back.nv21")
    expected = np.fromfile(tmp_path / "back.nv21", dtype=np.uint8).reshape(H * 3 // 2, W)
    rgb = cnr.nv21_to_rgb(noisy, W, H)
    assert rgb.shape == (H, W, 3)
    assert np.array_equal(cnr.rgb_to_nv21(rgb), expected)
    assert np.array_equal(cnr.nv21_to_rgb(to_nv12(noisy), W, H, format="NV12"), rgb)
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    assert np.array_equal(cnr.rgb_to_nv21(bgr[..., ::-1]), expected)   # a strided view, as from OpenCV's BGR


@pytest.mark.parametrize("image,error,message", [
    (np.zeros((8, 16, 4), np.uint8), ValueError, "rgb: shape (8, 16, 4); give an array of (height, width, 3)"),
    (np.zeros((8, 16), np.uint8), ValueError, "rgb: shape (8, 16); give an array of (height, width, 3)"),
    (np.zeros((8, 16, 3)), ValueError, "rgb: dtype float64; an image is uint8"),
    (np.zeros((8, 13, 3), np.uint8), ValueError, "rgb: frame size 13x8: the width must be even"),
    (np.zeros((7, 16, 3), np.uint8), ValueError, "rgb: frame size 16x7: the height must be even"),
    ([[[0, 0, 0]] * 16] * 8, TypeError, "rgb: a list; give a numpy uint8 array or bytes"),
])
def test_bad_rgb_images_raise(image, error, message):
    with pytest.raises(error) as e:
        cnr.rgb_to_nv21(image)
    assert str(e.value) == message


# ---- threads --------------------------------------------------------------------

def test_sixteen_threads_equal_serial():
    # In a fresh process, 16 threads start at once (the session made by the
    # first of them) and each denoises and estimates frames of its own noise
    # level, auto-tuned and with a shipped tuning in place; then the same
    # calls one after another.
    script = """
import threading, numpy as np, cnr
W, H = 1280, 720
noisy = np.fromfile(%r, np.uint8).reshape(H * 3 // 2, W)
rng = np.random.default_rng(11)
frames = []
for i in range(16):
    f = noisy.copy()
    f[H:] = np.clip(f[H:] + rng.normal(0, 0.5 * i, f[H:].shape), 0, 255).astype(np.uint8)
    frames.append(f)

def work(frame):
    in_place = frame.copy()
    cnr.denoise(in_place, tuning="strong", out=in_place)
    return cnr.denoise(frame), in_place, cnr.estimate(frame)["overall"], cnr.denoise(frame.reshape(-1), W, H, "light")

start = threading.Barrier(16)
results = [None] * 16
def thread(i):
    start.wait()
    results[i] = [work(frames[i]) for _ in range(3)]
threads = [threading.Thread(target=thread, args=(i,)) for i in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
serial = [work(f) for f in frames]
tunings = {cnr.ladder().tuning_for_estimate(cnr.estimate(f)).to_json() for f in frames[1:]}
bad = [(i, k) for i in range(16) for k in range(3)
       if not all(np.array_equal(a, b) for a, b in zip(results[i][k], serial[i]))]
print(len(tunings) > 2, bad)
""" % NOISY
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "True []", run.stderr   # several auto tunings among the frames; no difference


# ---- version --------------------------------------------------------------------

def test_version_is_the_project_s():
    assert cnr.__version__ == os.environ["CNR_VERSION"]
    assert tool("--version").stdout.strip() == f"cnrtool {cnr.__version__}"


def test_readme_snippet_runs(tmp_path):
    readme = open(os.path.join(SOURCE, "README.md")).read()
    section = readme.split("## Use from Python", 1)[1]
    snippet = section.split("```python\n", 1)[1].split("```", 1)[0]
    for name in ("samples", "tunings"):
        os.symlink(os.path.join(SOURCE, name), tmp_path / name)
    run = subprocess.run([sys.executable, "-c", snippet], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    before, after = map(float, run.stdout.split("->"))
    assert after > before + 3   # dB of chroma PSNR gained on the sample
    saved = cnr.Tuning.load(tmp_path / "strong-u.json")
    assert saved.thr1.tolist() == [4, 6, 10, 16] and saved.thr0.tolist() == [2, 4, 8, 12]
