"""The private core behind varlind's public modules.

Nothing here is public, and nothing here imports the rest of varlind:

- `registry`: every calculator, written once (its keys, the named plans'
  parameter sets, its description); `validation` checks parameter sets
  against it;
- `naming`: column names and reading them back; `plans`: named plans and
  the resolution of user plans; `prepared`: plans prepared once per process;
- `convert`: every input of `extract` and `roll` as packed series, and the
  matrix back as a DataFrame; `packing`: series packed end to end;
  `windows`: rolling windows over packed series;
- `native`: loading `_varlind_rs`; `engine`: the batch and window calls,
  progress bars and the per-item profile;
- `values`: how values appear in labels and messages.
"""
