"""The ``varlind`` command (`command`, with `main` its entry point) and the
demo set it runs on without an input file (`demo`)."""

from .command import main

__all__ = ["main"]
