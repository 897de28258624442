"""`python -m varlind ...` runs the `varlind` command."""

from .cli import main

raise SystemExit(main())
