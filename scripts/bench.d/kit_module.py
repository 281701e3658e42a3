"""Loads the binding kit's test-only module from the package build tree, for the bench scripts."""
import importlib.machinery
import importlib.util
import pathlib
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parents[2]


def kit_test_module():
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    path = max(ROOT.glob(f"build/py-*/sdk-python/_kova_kit_test{suffix}"), key=lambda p: p.stat().st_mtime)
    loader = importlib.machinery.ExtensionFileLoader("_kova_kit_test", str(path))
    mod = importlib.util.module_from_spec(importlib.util.spec_from_file_location("_kova_kit_test", path, loader=loader))
    loader.exec_module(mod)
    return mod
