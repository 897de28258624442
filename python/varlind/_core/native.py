"""Loading the compiled engine `_varlind_rs`, with an error of its own."""

from __future__ import annotations

import platform
from types import ModuleType
from typing import Optional

# Where a compiled module is built and tested; pyproject.toml and
# CMakeLists.txt refuse to build anywhere else.
SUPPORTED_SYSTEMS = ("Linux",)
SUPPORTED_MACHINES = ("x86_64", "aarch64")


class NativeModuleError(ImportError):
    """The compiled module `_varlind_rs` cannot be imported: the installation,
    not the input, is at fault."""


def unsupported_platform(system: Optional[str] = None, machine: Optional[str] = None) -> Optional[str]:
    """One line saying that this platform has no build of varlind, or None
    where it has one. Defaults to the running platform."""
    system = platform.system() if system is None else system
    machine = platform.machine() if machine is None else machine
    if system in SUPPORTED_SYSTEMS and machine in SUPPORTED_MACHINES:
        return None
    return f"varlind runs on Linux x86_64 and aarch64 only, not on {system} {machine}"


def check_platform() -> None:
    """Fails the import of varlind on a platform it is not built for, unless
    a compiled module is there anyway (a build of one's own)."""
    reason = unsupported_platform()
    if reason is None:
        return
    import importlib.util

    if importlib.util.find_spec("_varlind_rs") is None:
        raise NativeModuleError(f"{reason} (no _varlind_rs module is installed)")


def native() -> ModuleType:
    try:
        import _varlind_rs
    except ImportError as exc:
        reason = unsupported_platform()
        if reason is not None:
            raise NativeModuleError(f"{reason} (_varlind_rs: {exc})") from exc
        raise NativeModuleError(
            f"the native module _varlind_rs cannot be imported ({exc}); "
            "reinstall varlind, e.g. pip install ."
        ) from exc
    return _varlind_rs
