"""The package's layout as a contract: the layers, cycles and private
modules of `.importlinter`, and no private name of one module used by
another."""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

from support import subprocess_env

import varlind

PACKAGE = Path(varlind.__file__).resolve().parent
CONTRACTS = Path(__file__).resolve().parents[1] / ".importlinter"


def test_the_import_contracts_hold():
    pytest.importorskip("importlinter")
    # The package analysed is the one this interpreter imports.
    result = subprocess.run(
        [sys.executable, "-c", "import sys; from importlinter.cli import lint_imports_command as c; "
         "sys.exit(c())", "--no-cache", str(CONTRACTS)],
        capture_output=True, text=True, env=subprocess_env(PACKAGE.parent),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 broken" in result.stdout


def _module_name(path):
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _is_module(dotted):
    """Whether `dotted` names a module or package of varlind."""
    base = PACKAGE.parent.joinpath(*dotted.split("."))
    return base.with_suffix(".py").is_file() or (base / "__init__.py").is_file()


def _private(name):
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def _resolved(importer, is_package, node):
    """The absolute module of an ImportFrom node."""
    if not node.level:
        return node.module or ""
    parts = importer.split(".")
    base = parts if is_package else parts[:-1]
    base = base[: len(base) - (node.level - 1)]
    return ".".join(base + ([node.module] if node.module else []))


def _inside(importer, package):
    return importer == package or importer.startswith(package + ".")


def private_names_used_across_modules():
    """(importer, name) of every private name of a varlind module that
    another module imports or reads as an attribute. A private submodule
    may be used from inside its parent package; a private function, class
    or constant only in its own module."""
    found = []
    for path in sorted(PACKAGE.rglob("*.py")):
        importer = _module_name(path)
        tree = ast.parse(path.read_text(), str(path))
        modules = {}  # local name -> the varlind module it is bound to
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name.split(".")[0] == "varlind":
                        # `import varlind.x` binds varlind; `import varlind.x as y` binds x.
                        modules[alias.asname or "varlind"] = alias.name if alias.asname else "varlind"
            elif isinstance(node, ast.ImportFrom):
                source = _resolved(importer, path.name == "__init__.py", node)
                if source.split(".")[0] != "varlind":
                    continue
                for alias in node.names:
                    dotted = f"{source}.{alias.name}"
                    if _is_module(dotted):
                        modules[alias.asname or alias.name] = dotted
                    if _private(alias.name) and not (_is_module(dotted) and _inside(importer, source)):
                        found.append((importer, dotted))
        for node in ast.walk(tree):
            if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                    and node.value.id in modules and _private(node.attr)):
                dotted = f"{modules[node.value.id]}.{node.attr}"
                if not (_is_module(dotted) and _inside(importer, modules[node.value.id])):
                    found.append((importer, dotted))
    return found


def test_no_private_name_is_used_outside_its_module():
    assert private_names_used_across_modules() == []
