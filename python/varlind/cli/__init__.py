"""The ``varlind`` command (`command`, with `main` its entry point) and the
demo set it runs on without an input file (`demo`).

`run` is what the installed ``varlind`` command and ``python -m varlind``
run. This module imports nothing heavy, so that `run` takes charge of
Ctrl-C before NumPy and the rest are imported: an interrupt at any moment,
start-up and shutdown included, ends the command with one line and status
130, never with a traceback.
"""

from __future__ import annotations

import os
import signal
import sys
from typing import Any, NoReturn, Optional, Sequence

INTERRUPTED = 130  # the shell's status for a command ended by SIGINT

__all__ = ["main", "run", "INTERRUPTED"]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command with `argv` (default: the process's arguments) and
    return its exit status."""
    from .command import main as command_main

    return command_main(argv)


def _exit_interrupted(signum: int, frame: Any) -> None:
    os._exit(INTERRUPTED)


def run() -> NoReturn:
    """The command as a process: `main`, then exit with its status."""
    status = INTERRUPTED
    try:
        try:
            status = main()
        finally:
            # What follows is the interpreter's shutdown, whose Python code
            # (exit handlers, thread joins) a KeyboardInterrupt would break
            # with a traceback: a Ctrl-C now ends the process at once. The
            # output is complete and flushed by then. A SIGINT that the
            # parent ignores stays ignored.
            if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                signal.signal(signal.SIGINT, _exit_interrupted)
    except KeyboardInterrupt:
        status = INTERRUPTED
        try:
            print("varlind: interrupted", file=sys.stderr)
        except OSError:
            pass
    raise SystemExit(status)
