"""How the package is put together: one version, the platforms it runs on,
and what the compiled module asks of the system that loads it."""
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _varlind_rs as m
import varlind
from support import SANITIZED, subprocess_env
from varlind._core import native


def test_module_and_package_share_one_version():
    # The build hands the package's version to the module: they cannot drift.
    assert m.__version__ == varlind.__version__


@pytest.mark.parametrize("system, machine, supported", [
    ("Linux", "x86_64", True),
    ("Linux", "aarch64", True),
    ("Darwin", "arm64", False),
    ("Windows", "AMD64", False),
    ("Linux", "armv7l", False),
    ("Linux", "ppc64le", False),
    ("FreeBSD", "amd64", False),
], ids=["linux x86_64", "linux aarch64", "macos", "windows", "32-bit arm", "power", "freebsd"])
def test_supported_platforms(system, machine, supported):
    reason = native.unsupported_platform(system, machine)
    if supported:
        assert reason is None
    else:
        assert reason == f"varlind runs on Linux x86_64 and aarch64 only, not on {system} {machine}"


# `import varlind` in a child whose platform reports `system machine`, with
# the compiled module absent when `hidden`.
IMPORT_ON = """
import platform, sys
platform.system = lambda: {system!r}
platform.machine = lambda: {machine!r}
if {hidden}:
    sys.modules["_varlind_rs"] = None
import varlind
print("imported")
"""


@pytest.mark.parametrize("system, machine, hidden, outcome", [
    ("Darwin", "arm64", True,
     "varlind._core.native.NativeModuleError: varlind runs on Linux x86_64 and aarch64 only, "
     "not on Darwin arm64 (no _varlind_rs module is installed)"),
    ("Darwin", "arm64", False, "imported"),
    ("Linux", "x86_64", True, "imported"),
], ids=["unsupported, no module", "unsupported, own build", "supported, no module"])
def test_import_on_a_platform(system, machine, hidden, outcome):
    # Only a platform without a build fails the import itself; a broken
    # installation on a supported one fails at first use, with its own message.
    code = IMPORT_ON.format(system=system, machine=machine, hidden=hidden)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=subprocess_env())
    lines = (result.stdout + result.stderr).strip().splitlines()
    assert lines[-1] == outcome


def test_children_import_the_package_this_interpreter_imports(tmp_path):
    # Tests run the command in a temporary directory: a relative entry of
    # PYTHONPATH would miss there and let the child import an installed copy.
    result = subprocess.run([sys.executable, "-c", "import varlind; print(varlind.__file__)"],
                            capture_output=True, text=True, cwd=tmp_path, env=subprocess_env())
    assert Path(result.stdout.strip()).resolve() == Path(varlind.__file__).resolve()


def dynamic_symbols():
    """(name, version or '', defined) of every dynamic symbol of the module."""
    out = subprocess.run(["objdump", "-T", m.__file__], capture_output=True, text=True,
                         check=True).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 6 and re.fullmatch(r"[0-9a-f]{16}", fields[0]):
            version = re.fullmatch(r"\(?([A-Z]+_[0-9.]+)\)?", fields[-2])
            symbols.append((fields[-1], version.group(1) if version else "",
                            "*UND*" not in fields))
    return symbols


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime brings its own requirements")
@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump (binutils)")
def test_module_loads_on_glibc_2_17_without_libstdcxx():
    # Anything newer would raise the platform floor of the wheel: a newly
    # called libm function binds to its newest version unless the link sends
    # it through base/glibc_floor.cpp.
    symbols = dynamic_symbols()
    too_new = sorted(f"{name}@{version}" for name, version, _ in symbols
                     if version.startswith("GLIBC_")
                     and tuple(map(int, version[6:].split("."))) > (2, 17))
    assert too_new == []
    assert sorted({v for _, v, _ in symbols if v.startswith(("GLIBCXX_", "CXXABI_"))}) == []
    assert [name for name, _, defined in symbols if defined] == ["PyInit__varlind_rs"]
