import atexit
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Importing kova_sdk shows the privacy notice, records it under the home directory and starts
# usage telemetry: tests keep to a home of their own and never upload.
_HOME = tempfile.mkdtemp(prefix="kova-test-home-")
atexit.register(shutil.rmtree, _HOME, ignore_errors=True)
os.environ["HOME"] = _HOME
os.environ["KOVA_TELEMETRY_DISABLE"] = "1"

# A run started in the background of a non-interactive shell inherits SIGINT ignored, and so would
# every process the tests start: the Ctrl-C cases need it answered as at a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def sparse_file():
    """Makes sparse files (5 GiB unless told otherwise) and removes them at teardown: pytest keeps
    the last runs' tmp_path directories, and no such file may stay there."""
    made = []

    def make(path, size=5 << 30):
        with open(path, "wb") as f:
            f.truncate(size)
        made.append(path)
        return path

    yield make
    for path in made:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def dev_tool(name):
    """Path of a helper binary from the C++ test build (scripts/test sets KOVA_DEV_BUILD)."""
    build = pathlib.Path(os.environ.get("KOVA_DEV_BUILD", ROOT / "build" / "dev"))
    for p in build.rglob(name):
        if p.is_file() and os.access(p, os.X_OK):
            return p
    pytest.skip(f"{name} not built (run scripts/test)")


def namespaces_available():
    """Whether this runner may make a network namespace of its own (unshare -n, with ip inside)."""
    if not shutil.which("unshare") or not shutil.which("ip"):
        return False
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


@pytest.fixture(scope="session")
def network_namespace():
    """Skips the test unless it may run its child in a network namespace of its own (for test
    modules that cannot import namespaces_available by name)."""
    if not namespaces_available():
        pytest.skip("needs unshare -n and ip (root)")


@pytest.fixture(scope="session")
def dev_tool_fn():
    """dev_tool, for test modules that cannot import this file by name (another directory's
    conftest may hold the name by the time they are collected)."""
    return dev_tool


def kit_test_module_path(name="_kova_kit_test"):
    """Path of a test-only extension module in the package build tree (the binding kit's by default)."""
    import sysconfig

    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    found = sorted(ROOT.glob(f"build/py-*/sdk-python/{name}{suffix}"))
    if not found:
        pytest.skip(f"{name} not built (run scripts/build)")
    return max(found, key=lambda p: p.stat().st_mtime)


@pytest.fixture(scope="session")
def kt():
    """The binding kit's test-only extension module, from the package build tree (scripts/build)."""
    import importlib.machinery
    import importlib.util

    path = kit_test_module_path()
    loader = importlib.machinery.ExtensionFileLoader("_kova_kit_test", str(path))
    spec = importlib.util.spec_from_file_location("_kova_kit_test", path, loader=loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


@pytest.fixture(scope="session")
def kit_module_path():
    """Path of _kova_kit_test, for tests that load it in a fresh interpreter."""
    return kit_test_module_path()


@pytest.fixture(scope="session")
def bus_sim_module_path():
    """Path of _kova_bus_sim, the simulated USB bus of the first-generation hand library, for child
    interpreters (it drives the bus of the process that loads it next to _kova_sdk)."""
    return kit_test_module_path("_kova_bus_sim")
