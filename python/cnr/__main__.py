# SPDX-License-Identifier: BSD-2-Clause
"""python3 -m cnr: the package's commands.

    python3 -m cnr batch INPUT... --output-dir DIR [--tuning T] [-W W -H H | -s WxH] [-f FORMAT]
                         [--scheduler ADDRESS | --workers N]

Exit status: 0; 2 for bad input (a bad command line, a batch refused before
it starts, every failed file a bad input); 1 when processing failed (a file,
or the scheduler cannot be reached); 130 when interrupted.
"""
import argparse
import re
import sys

_FORMATS = ("nv21", "nv12", "png", "jpeg")


def _size(text):
    """-s WxH, as cnrtool takes it: two positive numbers with an x between."""
    match = re.fullmatch(r"([0-9]{1,9})x([0-9]{1,9})", text)
    if match is None or int(match.group(1)) == 0 or int(match.group(2)) == 0:
        raise argparse.ArgumentTypeError(f"{text}: not a frame size: give WIDTHxHEIGHT in pixels, e.g. 1920x1080")
    return int(match.group(1)), int(match.group(2))


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m cnr",
                                     description="Chroma noise reduction of NV21/NV12 frames with libcnr.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    batch = commands.add_parser(
        "batch", help="denoise many frame files, on this machine's cores or on a Dask cluster",
        description="Denoise frame files, one task per file, on a local cluster of this machine's cores or on "
                    "a Dask cluster's workers (--scheduler), which read and write the files themselves: they "
                    "must see the inputs and the output folder under the same paths. Each output is "
                    "DIR/<the input's file name>, byte for byte what `cnrtool denoise` writes for it.")
    batch.add_argument("inputs", nargs="+", metavar="INPUT",
                       help="a frame file, or a folder: its .nv21, .nv12, .png, .jpg and .jpeg files, sorted by name")
    batch.add_argument("-o", "--output-dir", required=True, metavar="DIR",
                       help="where the outputs go (made if missing)")
    batch.add_argument("-t", "--tuning", default="auto", metavar="T",
                       help="'auto' (default: each frame's tuning from the shipped ladder by its noise, smoothed "
                            "over a stream), a shipped tuning's name or a tuning file")
    batch.add_argument("-W", "--width", type=int, help="frame width of raw inputs (images: from the file)")
    batch.add_argument("-H", "--height", type=int, help="frame height of raw inputs (images: from the file)")
    batch.add_argument("-s", "--size", type=_size, metavar="WxH",
                       help="frame size of raw inputs, WIDTHxHEIGHT (-s 1920x1080 is -W 1920 -H 1080)")
    batch.add_argument("-f", "--format", type=str.lower, choices=_FORMATS,
                       help="format of every input and output, overriding the contents and the extensions "
                            "(.png, .jpg/.jpeg, .nv12; anything else is nv21)")
    where = batch.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a Dask scheduler (tcp://HOST:PORT) whose workers run the tasks")
    where.add_argument("--workers", type=int, metavar="N",
                       help="worker processes of the local cluster (default: one per core)")
    return parser


def _batch(args):
    from . import batch

    def failed(failure):
        print(f"cnr batch: {failure.input}: {failure.message}", file=sys.stderr, flush=True)

    if args.size is not None:
        for given, taken, name in ((args.width, args.size[0], "--width"), (args.height, args.size[1], "--height")):
            if given is not None and given != taken:
                print(f"cnr batch: --size {args.size[0]}x{args.size[1]} and {name} {given} disagree",
                      file=sys.stderr)
                return 2
        args.width, args.height = args.size
    if args.workers is not None and args.workers < 1:
        print("cnr batch: --workers must be at least 1", file=sys.stderr)
        return 2
    try:
        done = batch.run(args.inputs, args.output_dir, args.tuning, args.scheduler, width=args.width,
                         height=args.height, format=args.format, workers=args.workers, on_failure=failed)
    except batch.BatchError as e:
        print(f"cnr batch: {e.batch.summary()}", file=sys.stderr)
        return e.status
    except batch.SchedulerError as e:
        print(f"cnr batch: {e}", file=sys.stderr)
        return 1
    except (ValueError, TypeError, OSError) as e:
        # Refused before anything was written.
        print(f"cnr batch: {batch._message(e)}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("cnr batch: interrupted", file=sys.stderr)
        return 130
    print(f"cnr batch: {done.summary()}", file=sys.stderr)
    return 0


def main(argv=None):
    args = _parser().parse_args(argv)
    if args.command == "batch":
        return _batch(args)
    return 2


if __name__ == "__main__":
    sys.exit(main())
