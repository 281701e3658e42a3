import os
import pathlib
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def dev_tool(name):
    """Path of a helper binary from the C++ test build (scripts/test sets KOVA_DEV_BUILD)."""
    build = pathlib.Path(os.environ.get("KOVA_DEV_BUILD", ROOT / "build" / "dev"))
    for p in build.rglob(name):
        if p.is_file() and os.access(p, os.X_OK):
            return p
    pytest.skip(f"{name} not built (run scripts/test)")
