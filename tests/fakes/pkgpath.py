"""PYTHONPATH for child interpreters, so that they import the same zentrova_anpr as the tests.

Under `make test` that is the installed package; in a development build it is python/.
"""
import os
from pathlib import Path

import zentrova_anpr

PACKAGE_ROOT = str(Path(zentrova_anpr.__file__).resolve().parent.parent)
TESTS_DIR = str(Path(__file__).resolve().parent.parent)


def child_pythonpath(*first):
    """PYTHONPATH with `first` ahead of the package's root, the tests folder and the caller's."""
    parts = [str(p) for p in first] + [PACKAGE_ROOT, TESTS_DIR]
    if os.environ.get("PYTHONPATH"):
        parts.append(os.environ["PYTHONPATH"])
    return os.pathsep.join(parts)
