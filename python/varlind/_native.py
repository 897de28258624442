"""Loading the compiled engine `_varlind_rs`, with an error of its own."""

from __future__ import annotations

from types import ModuleType


class NativeModuleError(ImportError):
    """The compiled module `_varlind_rs` cannot be imported: the installation,
    not the input, is at fault."""


def native() -> ModuleType:
    try:
        import _varlind_rs
    except ImportError as exc:
        raise NativeModuleError(
            f"the native module _varlind_rs cannot be imported ({exc}); "
            "reinstall varlind, e.g. pip install ."
        ) from exc
    return _varlind_rs
