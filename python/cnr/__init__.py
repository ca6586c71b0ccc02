# SPDX-License-Identifier: BSD-2-Clause
"""Chroma noise reduction of NV21/NV12 camera frames with libcnr.

    import cnr
    out = cnr.denoise(frame)                      # a (h * 3 / 2, w) uint8 frame, tuned for its own noise
    cnr.denoise(frame, tuning="strong", out=frame)  # a shipped tuning, in place

Frames are numpy uint8 arrays: 2-D of (height * 3 / 2, width), whose shape
gives the size, or 1-D (or bytes) of width * height * 3 / 2 bytes with width
and height given. The library's messages go to logging.getLogger("cnr").
"""
import errno
import os

from . import _cnr
from ._cnr import Ladder, NoiseStream, Tuning, busy_factor, compare, estimate, library_seconds

__version__ = _cnr.__version__
__all__ = ["denoise", "estimate", "compare", "tunings", "tuning", "ladder", "Tuning", "Ladder", "NoiseStream",
           "rgb_to_nv21", "nv21_to_rgb", "busy_factor", "library_seconds", "TUNINGS_DIR"]

# The shipped tunings and the ladder of tuning="auto": package data beside
# this file, wherever the package was installed (or built) to.
TUNINGS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tunings")
_LADDER_FILE = "ladder.json"

_names = None    # the shipped tunings' names, listed on first use
_shipped = {}    # name -> Tuning, loaded on first use (never handed out)
_ladder = None   # the default ladder, loaded on first use


def tunings():
    """The names of the shipped tunings, sorted: tuning=name in denoise, cnr.tuning(name)
    (the .json files of TUNINGS_DIR but the ladder, as `cnrtool tuning list` lists its own)."""
    global _names
    if _names is None:
        _names = tuple(name for name, _ in _cnr.shipped_tunings(TUNINGS_DIR))
    return list(_names)


def tuning(name):
    """A shipped tuning by name (see tunings()), as a new cnr.Tuning of its own."""
    if name not in tunings():
        raise ValueError(f"tuning {name!r}: not a shipped tuning; the shipped tunings are "
                         + ", ".join(tunings()))
    return Tuning.load(os.path.join(TUNINGS_DIR, name + ".json"))


def ladder():
    """The shipped tuning ladder, which tuning="auto" uses (a cnr.Ladder, loaded once)."""
    global _ladder
    if _ladder is None:
        _ladder = Ladder.load(os.path.join(TUNINGS_DIR, _LADDER_FILE))
    return _ladder


def _tuning_argument(value):
    """What the extension takes for tuning=: a Tuning or a Ladder, or a path it reads.
    A str is looked up as `cnrtool denoise --tuning` looks it up: "auto" the
    shipped ladder (a file named auto is "./auto"); else a file that exists
    (or a path: a '/', or .json at the end); else a shipped tuning's name."""
    if isinstance(value, str):
        source, path = _cnr.look_up_tuning(value, TUNINGS_DIR)
        if source == "auto":
            return ladder()
        if source == "shipped":
            if value not in _shipped:
                _shipped[value] = Tuning.load(path)
            return _shipped[value]
        if source == "unknown":
            raise FileNotFoundError(errno.ENOENT, _cnr.unknown_tuning_message(value, TUNINGS_DIR))
    return value


def denoise(frame, width=None, height=None, tuning="auto", format="nv21", *, out=None, range="full"):
    """Denoises the chroma of one NV21 (or NV12) frame; the luma is not changed.

    frame: a 2-D uint8 array of (height * 3 / 2, width), which gives width
    and height (any that are given must agree), or a 1-D array (or bytes) of
    width * height * 3 / 2 bytes with width and height given; any strides.

    tuning: "auto" (default: the shipped ladder's tuning for the frame's own
    noise estimate, as `cnrtool denoise --tuning auto` on one frame; where the
    ladder says the frame is clean it is returned as it is), a shipped
    tuning's name (cnr.tunings(): "default", "light", "strong", ...), a
    cnr.Tuning, a cnr.Ladder (its tuning for the frame's noise) or the path
    of a tuning file (a str that names a file, contains a '/' or ends in
    .json, or a path object). A str is looked up as cnrtool's --tuning: a
    file of that name wins over a shipped tuning's name.

    format: "nv21" or "nv12", in any case (channel 0 of a tuning is the even
    chroma byte).

    range: "full" (default) or "limited": with a ladder, a limited-range
    frame's noise is read on the full-range scale the ladder is made in
    (255/224 of what its codes hold), as `cnrtool denoise --range limited`.

    out: None (default) returns a new C-contiguous array of the frame's shape
    (1-D for bytes): the frame is copied once, luma included, and its chroma
    denoised there. out=frame denoises the frame in place and copies nothing;
    another writable C-contiguous uint8 array of the frame's size (either
    shape) receives the whole frame, luma copied, chroma denoised. With out,
    out is returned.

    The GIL is released while the library works; frames from several threads
    go through the process's one library session one at a time.
    """
    return _cnr.denoise(frame, width, height, _tuning_argument(tuning), format, out, range)


def rgb_to_nv21(rgb, *, format="nv21", matrix="bt601", range="full"):
    """An (height, width, 3) uint8 RGB image as a new (height * 3 / 2, width)
    frame, chroma from each 2x2 block, as cnrtool reads a PNG. matrix:
    "bt601" (default) or "bt709"; range: "full" (default: 0..255) or
    "limited" (luma 16..235, chroma 16..240); any case. format="nv12" swaps
    the chroma bytes. The width and height must be even."""
    return _cnr.rgb_to_frame(rgb, format, matrix, range)


def nv21_to_rgb(frame, width=None, height=None, *, format="nv21", matrix="bt601", range="full"):
    """A frame (as for denoise) as a new (height, width, 3) uint8 RGB image:
    the inverse of the matrix and range (as for rgb_to_nv21), chroma
    upsampled bilinearly from samples at the centre of their 2x2 block, as
    cnrtool writes a PNG."""
    return _cnr.frame_to_rgb(frame, width, height, format, matrix, range)


# ---- Frame files ------------------------------------------------------------
# Reading and writing frame files as cnrtool does; cnr.batch denoises many of
# them on a Dask cluster (python3 -m cnr batch).

from ._cnr import FrameReader  # noqa: E402

FrameReader.__doc__ = """The frames of a frame file, one at a time, as `cnrtool denoise` reads its input.

    for frame in cnr.FrameReader("burst.nv21", 1920, 1080): ...

path: a raw NV21 or NV12 file (a stream of width * height * 3 / 2-byte
frames; width and height needed), or a PNG (one frame, converted to NV21 by
BT.601 full range; its size from the file, any width and height given must
agree). format: "nv21", "nv12" or "png", in any case; default: by the
extension (.png, .nv12, anything else nv21). Each frame is a new 2-D uint8
array of (height * 3 / 2, width) in .layout ('nv12' for an nv12 file, else
'nv21'). .count is the number of frames (None for a FIFO or a device), .width,
.height and .format the file's. A path "-" is a file of that name (standard
input is /dev/stdin).

A file that cannot be opened is an OSError (FileNotFoundError, ...); a file
whose size is not a whole number of frames, a bad PNG, a wrong size are a
ValueError with cnrtool's message."""


def read_frames(path, width=None, height=None, format=None):
    """Every frame of a frame file, as a list of 2-D uint8 arrays of
    (height * 3 / 2, width): list(cnr.FrameReader(path, width, height, format)).
    The frames are NV12 for an nv12 file, else NV21."""
    return list(FrameReader(path, width, height, format))


def write_frames(path, frames, width=None, height=None, format=None, *, layout="nv21"):
    """Writes frames to a frame file as `cnrtool denoise` writes its output,
    whole or not at all: into a temporary file beside it, renamed into place
    once every frame is written (a file it replaces keeps its permissions; a
    device or a FIFO is written in place). An exception while writing, the
    iterable's own included, leaves nothing behind.

    frames: any iterable (a list, a generator that denoises as it goes) of
    frames as cnr.denoise takes them, all of one size, in `layout` ("nv21" or
    "nv12"); width and height for 1-D frames. format: "nv21", "nv12" or "png"
    (default: by the extension, as for FrameReader); the frames are converted
    to it (a PNG as cnrtool writes one, and it holds one frame). Returns the
    number of frames written.

    A path that cannot be written (a directory, a missing folder) is a
    ValueError, a failed write (a full disk) a RuntimeError, as cnrtool's exit
    statuses 2 and 1."""
    return _cnr.write_frames(path, frames, width, height, format, layout)


__all__ += ["FrameReader", "read_frames", "write_frames"]
