# SPDX-License-Identifier: BSD-2-Clause
"""Batch denoising of frame files, on this machine's cores or on a Dask cluster.

    python3 -m cnr batch frames/ more.nv21 --output-dir out -W 1920 -H 1080 --tuning auto
    python3 -m cnr batch frames/ --output-dir out -W 1920 -H 1080 --scheduler tcp://sched:8786

    import cnr.batch
    cnr.batch.run(["frames/"], "out", tuning="auto", width=1920, height=1080)
    cnr.batch.run(["frames/"], "out", client=distributed.Client("tcp://sched:8786"), ...)

One task per input file: a raw file's frames are denoised in order in one
task, so that tuning="auto" smooths the noise level over the stream as
`cnrtool denoise` does, and every output is byte for byte what cnrtool (and
denoise_file in this process) writes for that file. An input folder stands
for its frame files (.nv21, .nv12, .png, .jpg, .jpeg), sorted by name; each output is
output_dir/<the input's file name>, in the input's format, written whole or
not at all (a temporary file beside it, renamed into place).

The tasks get paths, made absolute, not frames: the workers read the inputs
and write the outputs themselves, so every worker must see them under the
same paths (a shared file system), and must run the same cnr (the tasks check
its version). Without a client the batch runs on a local cluster of worker
processes, one per core, each with one thread: a worker process keeps one
library session, which takes one frame at a time.
"""
import collections
import errno
import functools
import os
import sys
import time
import uuid

from . import FrameReader, Ladder, NoiseStream, TUNINGS_DIR, Tuning, __version__, _cnr, _tuning_argument, denoise
from . import write_frames

__all__ = ["run", "denoise_file", "plan", "Job", "Result", "Failure", "Batch", "BatchError", "SchedulerError",
           "FRAME_EXTENSIONS"]

# The extensions of the files an input folder stands for (in any case).
FRAME_EXTENSIONS = (".nv21", ".nv12", ".png", ".jpg", ".jpeg")

Job = collections.namedtuple("Job", "input output name width height format")
Job.__doc__ = """One input's task: input and output (absolute paths), name (the input
as it was given, for messages), width, height and format (None: by the
extension)."""

# An output written: the input (as given), the output's path, its frames,
# and the worker that wrote it (its address).
Result = collections.namedtuple("Result", "input output frames worker")

# An input that failed: the input (as given), the message, and the exit
# status it counts for: 2 for bad input, 1 for a failure while processing.
Failure = collections.namedtuple("Failure", "input message status")

_INPUT, _PROCESSING = 2, 1


class Batch:
    """What a batch did: results (one Result per output written, in input
    order), failures (one Failure per input that failed, in input order),
    files (the inputs), seconds, workers (the cluster's worker threads at the
    end), output_dir; status: 0, or 2 when every failure is bad input, else 1."""

    def __init__(self, files, output_dir, workers, output_name=None):
        self.files = files
        self.output_dir = output_dir
        self._output_name = output_dir if output_name is None else output_name
        self.workers = workers
        self.results = []
        self.failures = []
        self.seconds = 0.0

    @property
    def status(self):
        if not self.failures:
            return 0
        return _INPUT if all(f.status == _INPUT for f in self.failures) else _PROCESSING

    def summary(self):
        """The line the command ends with: "denoised 4 of 5 files (12 frames)
        to out in 2.1 s on 4 workers; 1 failed"."""
        frames = sum(r.frames for r in self.results)
        done = len(self.results)
        count = f"{done} file" if len(self.files) == 1 else (
            f"{done} files" if done == len(self.files) else f"{done} of {len(self.files)} files")
        text = (f"denoised {count} ({frames} frame{'' if frames == 1 else 's'}) to {self._output_name} in "
                f"{self.seconds:.1f} s on {self.workers} worker{'' if self.workers == 1 else 's'}")
        if self.failures:
            text += f"; {len(self.failures)} failed"
        return text


class BatchError(Exception):
    """Some inputs failed (their outputs are not written; the others are):
    .batch is the Batch, .failures its failures, .status its exit status."""

    def __init__(self, batch):
        self.batch = batch
        self.failures = batch.failures
        self.status = batch.status
        first = batch.failures[0]
        super().__init__(f"{len(batch.failures)} of {len(batch.files)} inputs failed; the first: {first.input}: "
                         f"{first.message}")


class SchedulerError(RuntimeError):
    """The scheduler given by its address cannot be reached."""


def _message(error):
    """An exception's message as one line, without Python's "[Errno N]"."""
    if isinstance(error, OSError) and error.strerror:
        return f"{error.filename}: {error.strerror}" if error.filename else error.strerror
    return str(error) or type(error).__name__


# ---- Planning: before anything is written ---------------------------------------

def _folder_files(folder):
    names = sorted(n for n in os.listdir(folder)
                   if not n.startswith(".") and n.lower().endswith(FRAME_EXTENSIONS)
                   and os.path.isfile(os.path.join(folder, n)))
    if not names:
        raise ValueError(f"{folder}: no frame files in the folder ({', '.join(FRAME_EXTENSIONS)})")
    return [os.path.join(folder, n) for n in names]


def plan(inputs, output_dir, *, width=None, height=None, format=None, read=()):
    """The batch's jobs, one per input file, in order, after the checks that
    refuse a batch before anything is written (a ValueError, or an OSError
    for an input that is not there): every input is a file or a folder of
    frame files; raw inputs have a size; no two inputs map to one output
    name; no output is an input (under any name) or one of the files the run
    reads (`read`: the tuning, the ladder); no output is a directory or
    the file of another output."""
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    files = []
    for given in inputs:
        path = os.fsdecode(os.fspath(given))
        if os.path.isdir(path):
            files += _folder_files(path)
        elif os.path.exists(path):
            files.append(path)
        else:
            raise FileNotFoundError(errno.ENOENT, f"{path}: no such file or folder")
    if not files:
        raise ValueError("no inputs: give frame files or folders of them")
    if width is not None or height is not None:
        if width is None or height is None:
            raise ValueError("give both width and height (-W, -H), or neither")
        _cnr.check_frame_size(width, height, "frame size")
    # The size is the raw inputs'; a PNG's comes from the file.
    png = {}
    for name in files:
        kind = _cnr.file_format(name, format)
        png[name] = kind in ("png", "jpeg")
        if not png[name] and (width is None or height is None):
            raise ValueError(f"{name}: raw {kind} input needs width and height (-W, -H)")

    given = os.fsdecode(os.fspath(output_dir))
    output_dir = os.path.abspath(given)
    if os.path.exists(output_dir) and not os.path.isdir(output_dir):
        raise ValueError(f"{given}: the output folder is not a folder")
    jobs, by_output, shown = [], {}, {}
    for name in files:
        base = os.path.basename(name)
        output = os.path.join(output_dir, base)
        shown[output] = os.path.join(given, base)   # in messages
        if output in by_output:
            raise ValueError(f"{shown[output]}: two inputs map to this output ({by_output[output]} and {name}); "
                             "denoise them to different output folders")
        by_output[output] = name
        size = (None, None) if png[name] else (width, height)
        jobs.append(Job(os.path.abspath(name), output, name, *size, format))

    # Files by identity, as cnrtool refuses an output that would replace an
    # input: the same file under any name, through links included.
    read_by_id = {}
    for name in [j.name for j in jobs] + [os.fspath(r) for r in read]:
        st = os.stat(name)
        read_by_id.setdefault((st.st_dev, st.st_ino), name)
    # Two outputs that are one file: one regular file under two names (links
    # in the output folder), or two names where one new file would be made.
    outputs_by_id, new_outputs = {}, {}
    for job in jobs:
        here = shown[job.output]
        try:
            st = os.stat(job.output)
        except FileNotFoundError:
            real = os.path.realpath(job.output)
            if real in new_outputs:
                raise ValueError(f"{here}: two outputs name this one file ({shown[new_outputs[real]]} and {here}); "
                                 "choose another output folder") from None
            new_outputs[real] = job.output
            continue
        if os.path.isdir(job.output):
            raise ValueError(f"{here}: the output is a directory")
        key = (st.st_dev, st.st_ino)
        if key in read_by_id:
            raise ValueError(f"{here}: the output is the input file {read_by_id[key]}; choose another output folder")
        if key in outputs_by_id and os.path.isfile(job.output):
            raise ValueError(f"{here}: two outputs name this one file ({shown[outputs_by_id[key]]} and {here}); "
                             "choose another output folder")
        outputs_by_id[key] = job.output
    # The library appends its lines to CNR_LOG_FILE: not to an input.
    _cnr.refuse_log_on_inputs([j.input for j in jobs] + [os.fspath(r) for r in read])
    return jobs


def _make_output_dir(output_dir, jobs):
    """Makes the output folder (and the folders above it that are missing),
    then checks that it takes the outputs' names; what it made is removed
    again when not."""
    made = []
    at = output_dir
    while not os.path.exists(at):
        made.append(at)
        at = os.path.dirname(at)
    try:
        for folder in reversed(made):
            os.mkdir(folder)
        _cnr.check_output(max((j.output for j in jobs), key=len))
    except BaseException:
        for folder in made:
            try:
                os.rmdir(folder)
            except OSError:
                pass
        raise


# ---- Tunings: resolved once, sent as text ------------------------------------------

def _payload(tuning):
    """What the tasks take for tuning=: ("tuning" or "ladder", the file's
    text, a name for messages), checked here; and the files it was read from."""
    if isinstance(tuning, Tuning):
        return ("tuning", tuning.to_json(), "tuning"), []
    if isinstance(tuning, Ladder):
        raise TypeError("tuning: a cnr.Ladder cannot be sent to the workers; give 'auto' (the shipped ladder)")
    if isinstance(tuning, str) and _cnr.look_up_tuning(tuning, TUNINGS_DIR)[0] == "auto":
        path = os.path.join(TUNINGS_DIR, "ladder.json")
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        _cnr.ladder_from_json(text, path)
        return ("ladder", text, path), [path]
    value = _tuning_argument(tuning)
    if isinstance(value, Tuning):   # a shipped tuning by name
        return ("tuning", value.to_json(), tuning), [os.path.join(TUNINGS_DIR, tuning + ".json")]
    path = os.fsdecode(os.fspath(value))
    return ("tuning", Tuning.load(path).to_json(), path), [path]


@functools.lru_cache(maxsize=4)
def _tuning_of(payload):
    """The payload's Tuning or Ladder, parsed once per worker process."""
    kind, text, name = payload
    return _cnr.ladder_from_json(text, name) if kind == "ladder" else _cnr.tuning_from_json(text, name)


# ---- One file ----------------------------------------------------------------

def _denoised(reader, tuning):
    """The reader's frames denoised in order, as `cnrtool denoise` does: with
    a ladder, a single frame tuned for its own noise, the frames of a stream
    (more than one, or a length not known) for the level the stream holds."""
    layout = reader.layout
    stream = NoiseStream() if isinstance(tuning, Ladder) and reader.count != 1 else None
    for i, frame in enumerate(reader, 1):
        try:
            chosen = stream.tuning_for(tuning, frame, format=layout) if stream is not None else tuning
            if chosen is not None:
                denoise(frame, tuning=chosen, format=layout, out=frame)
        except (ValueError, RuntimeError) as e:
            message = str(e)
            message = message[len("frame: "):] if message.startswith("frame: ") else message
            raise type(e)(f"frame {i}: {message}") from None
        yield frame


def _same_file(a, b):
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def _denoise_file(input, output, tuning, width, height, format):
    if _same_file(input, output):
        raise ValueError(f"{output}: the output is the input file; choose another output path")
    _cnr.refuse_log_on_inputs([input])
    reader = FrameReader(input, width, height, format)
    return write_frames(output, _denoised(reader, tuning), format=reader.format, layout=reader.layout)


def denoise_file(input, output, tuning="auto", *, width=None, height=None, format=None):
    """Denoises one frame file into another in this process, as `cnrtool
    denoise -i INPUT -o OUTPUT -t TUNING [-W -H -f]` does (the output in the
    input's format): a raw stream frame by frame, in order; the output whole
    or not at all. tuning: as for cnr.denoise ("auto": the shipped ladder;
    a shipped tuning's name, a cnr.Tuning, a tuning file's path or a
    cnr.Ladder). Returns the number of frames. What a batch's task runs."""
    value = _tuning_argument(tuning)
    if not isinstance(value, (Tuning, Ladder)):
        value = Tuning.load(value)
    return _denoise_file(os.fspath(input), os.fspath(output), value, width, height, format)


def _task(job, payload, version):
    """A batch's task, on a worker: ("ok", frames, worker) or ("failed", status,
    message). Nothing is raised, so that a bad input is reported as the
    tool would report it, not as a worker's traceback."""
    try:
        if version != __version__:
            return ("failed", _PROCESSING, f"this worker runs cnr {__version__}, the batch cnr {version}: "
                                           "install the same package on every worker")
        for path, what in ((job.input, "the input"), (os.path.dirname(job.output), "the output folder")):
            if not os.path.exists(path):
                return ("failed", _PROCESSING, f"{what} {path} is not on this worker ({_worker_name()}); the "
                                               "workers must see the inputs and outputs under the same paths")
        frames = _denoise_file(job.input, job.output, _tuning_of(payload), job.width, job.height, job.format)
        return ("ok", frames, _worker_name())
    except (ValueError, OSError) as e:
        return ("failed", _INPUT, _message(e))
    except Exception as e:  # noqa: BLE001 - every failure is the input's report
        return ("failed", _PROCESSING, f"{type(e).__name__}: {_message(e)}")


def _worker_name():
    try:
        from distributed import get_worker
        return get_worker().address
    except (ImportError, ValueError):
        return "this process"


# ---- The batch ---------------------------------------------------------------

def _client(client, workers):
    """The client to run on, and what to close afterwards."""
    from distributed import Client, LocalCluster
    if client is None:
        cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
        return client, [client, cluster]
    if isinstance(client, str):
        try:
            client = Client(client, timeout="30s")
        except (OSError, ValueError) as e:
            raise SchedulerError(f"cannot reach the scheduler at {client}: {_message(e)}") from e
        return client, [client]
    return client, []


def run(inputs, output_dir, tuning="auto", client=None, *, width=None, height=None, format=None, workers=None,
        progress=None, on_failure=None):
    """Denoises frame files on a Dask cluster into output_dir, one task per
    input file; returns a Batch (its results: one Result per output written).

    inputs: frame files or folders (a folder: its .nv21, .nv12, .png, .jpg and .jpeg
    files, sorted by name), or one of them. output_dir: made if missing; each
    output is output_dir/<the input's file name>, in the input's format.
    tuning: "auto" (the shipped ladder, a stream's level smoothed as cnrtool
    does), a shipped tuning's name, a tuning file's path or a cnr.Tuning.
    width, height: the size of raw inputs; format: "nv21", "nv12", "png" or "jpeg"
    for every input (default: by the extension), as cnrtool's -W, -H, -f.

    client: a distributed.Client, or a scheduler's address; the workers must
    see the inputs and output_dir under the same paths, and run the same cnr.
    None: a local cluster of `workers` processes (default: one per core), one
    thread each, made for this batch and closed after it.

    progress: a progress line on standard error ("cnr batch 3/10 files
    (30%), 0:12 left"); None: when standard error is a terminal.
    on_failure: called with each Failure as it comes (the progress line
    cleared first).

    A batch that cannot run raises before anything is written: ValueError
    (two inputs map to one output, an output is an input, a raw input
    without a size, a bad tuning), OSError (an input that is not there). An
    input whose task fails leaves no output; the others are written, then
    BatchError is raised (.failures, .status: 2 when every failure is bad
    input, 1 otherwise).
    """
    payload, read = _payload(tuning)
    jobs = plan(inputs, output_dir, width=width, height=height, format=format, read=read)
    output_name = os.fsdecode(os.fspath(output_dir))
    output_dir = os.path.dirname(jobs[0].output)
    start = time.monotonic()
    client, close = _client(client, workers)
    try:
        from distributed import as_completed
        batch = Batch([j.name for j in jobs], output_dir, 0, output_name)
        _make_output_dir(output_dir, jobs)
        token = uuid.uuid4().hex[:12]
        # The tuning (a ladder is some 60 kB of text) goes to each worker once.
        shared = client.scatter([payload], hash=False)[0]
        futures = {client.submit(_task, job, shared, __version__, key=f"cnr-batch-{token}-{i}", pure=False): i
                   for i, job in enumerate(jobs)}
        bar = _cnr.Progress("cnr batch", len(jobs), "files", progress)
        results, failures, done = {}, {}, 0
        for future in as_completed(futures):
            i = futures.pop(future)
            job = jobs[i]
            try:
                outcome = future.result()
            except Exception as e:  # noqa: BLE001 - the task could not run (its worker died, ...)
                outcome = ("failed", _PROCESSING, f"the task failed: {type(e).__name__}: {_message(e)}")
            if outcome[0] == "ok":
                results[i] = Result(job.name, job.output, outcome[1], outcome[2])
            else:
                message = outcome[2]
                if message.startswith(job.input + ": "):
                    message = message[len(job.input) + 2:]
                failures[i] = Failure(job.name, message, outcome[1])
                if on_failure is not None:
                    bar.finish()
                    on_failure(failures[i])
            done += 1
            sys.stderr.flush()
            bar.update(done)
        bar.finish()
        batch.results = [results[i] for i in sorted(results)]
        batch.failures = [failures[i] for i in sorted(failures)]
        batch.seconds = time.monotonic() - start
        batch.workers = sum(client.nthreads().values())
    finally:
        for c in close:
            c.close()
    if batch.failures:
        raise BatchError(batch)
    return batch
