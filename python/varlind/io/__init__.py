"""Tables in and out: long-format tables read from CSV or Parquet and
packed for the engine (`read_long`, `pack_long`), feature matrices written
as CSV or Parquet (`write_matrix`), safely (`open_output`).

    from varlind.io import read_long, pack_long, write_matrix

    columns = read_long("data.csv", sort_column="time")
    packed, kind_labels = pack_long(columns)

Every problem with a file, a column or a value is an `InputError` that
names it in one line. The `varlind` command is built on these functions.
"""

from .errors import InputError
from .reading import LongColumns, is_parquet, pack_long, read_long, read_long_csv, read_long_parquet, read_long_table
from .writing import FORMATS, open_output, output_format, write_matrix

__all__ = ["InputError", "LongColumns", "read_long", "read_long_csv", "read_long_parquet", "read_long_table",
           "pack_long", "is_parquet", "write_matrix", "open_output", "output_format", "FORMATS"]
