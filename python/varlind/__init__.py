"""varlind: time-series features computed by the native `_varlind_rs` engine.

The package adds the `varlind` command (see `varlind.cli`), extraction plans
(`varlind.plans`), long-format table packing (`varlind.table`) and a
deterministic demo set (`varlind.demo`).
"""

__version__ = "0.1.1"
