"""Writes the .pyi stubs of the built extension modules (run by the build, see CMakeLists.txt).

    python tools/make_stubs.py OUT_DIR MODULE_FILE...

Each module is imported as zentrova_anpr.<name> from where the build put it, next to the
package's Python files in python/zentrova_anpr, and pybind11-stubgen writes OUT_DIR/<name>.pyi
from the signatures the bindings declare. Any name a signature cannot resolve fails the build.
"""
import inspect
import sys
import tempfile
import types
from pathlib import Path

import pybind11_stubgen

_argspec = inspect.getfullargspec


def _annotated_docstring_first(func):
    # The entry points publish a text signature (names and defaults only) so that
    # inspect.signature works on them; the stub generator would take that in preference to the
    # docstring's annotated signature line and lose the types. Builtins are read from the
    # docstring, as they would be without a text signature.
    if isinstance(func, types.BuiltinFunctionType):
        raise TypeError("read the annotated signature from the docstring")
    return _argspec(func)


def main(out_dir, module_files):
    root = Path(__file__).resolve().parent.parent / "python"
    sys.path.insert(0, str(root))
    import zentrova_anpr

    names = []
    for f in map(Path, module_files):
        zentrova_anpr.__path__.append(str(f.parent))
        names.append("zentrova_anpr." + f.name.split(".")[0])
    inspect.getfullargspec = _annotated_docstring_first
    with tempfile.TemporaryDirectory() as tmp:
        pybind11_stubgen.main(["--exit-code", "-o", tmp, *sorted(set(names))])
        out = Path(out_dir)
        out.mkdir(parents=True, exist_ok=True)
        for stub in (Path(tmp) / "zentrova_anpr").glob("*.pyi"):
            # The generator may put imports above its `from __future__` line, where it is an
            # error; stubs need no future imports.
            text = stub.read_text().replace("from __future__ import annotations\n", "")
            (out / stub.name).write_text(text)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
