"""Runs Python code in a fresh interpreter: the module initialisation of _kova_sdk runs once per
process, so everything it does is watched from a new one, with its own home directory and
telemetry off."""
import os
import subprocess
import sys
import textwrap

NOTICE = (
    b"\n\x1b[1mPrivacy Notice\x1b[0m\n"
    b"Kova SDK collects anonymous usage data to improve the product.\n"
    b"No personal or sensitive information is collected.\n"
    b"Privacy Policy: https://www.kovarobotics.com/privacy-policy\n"
    b"\n"
)

# Loads the kit's test module (its own copies of KovaException and of the logging state) as `kt`.
LOAD_KT = """
import importlib.machinery, importlib.util
_loader = importlib.machinery.ExtensionFileLoader("_kova_kit_test", {path!r})
_spec = importlib.util.spec_from_file_location("_kova_kit_test", {path!r}, loader=_loader)
kt = importlib.util.module_from_spec(_spec)
_loader.exec_module(kt)
"""


def fresh_env(home, **extra):
    env = dict(os.environ)
    env.pop("KOVA_LOG", None)
    env.pop("PYTHONPATH", None)
    env["HOME"] = str(home)
    env["KOVA_TELEMETRY_DISABLE"] = "1"
    env.update(extra)
    return env


def run_fresh(code, home, *, prefix=(), umask=None, kt_path=None, check=True, **extra_env):
    """Runs `code` (dedented) in a new interpreter whose current directory is `home`."""
    code = textwrap.dedent(code)
    if kt_path is not None:
        code = LOAD_KT.format(path=str(kt_path)) + code
    preexec = (lambda: os.umask(umask)) if umask is not None else None
    r = subprocess.run([*prefix, sys.executable, "-c", code], cwd=home, env=fresh_env(home, **extra_env),
                       capture_output=True, timeout=120, preexec_fn=preexec)
    if check and r.returncode != 0:
        raise AssertionError(f"exit {r.returncode}\nstdout:\n{r.stdout.decode()}\nstderr:\n{r.stderr.decode()}")
    return r
