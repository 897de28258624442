"""`python -m varlind ...` runs the `varlind` command."""

from .cli import run

run()
