"""The places that read a device's parameter file (and may move it aside or save over it), and the
places that write under a user's directory, are the ones their tables list: a place added later,
found by what such places call, fails here until it is listed beside the checks of its table."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = ("client", "sdk", "sdk-python", "platform", "core", "kova-hand-native", "recording", "calibration")

READS = re.compile(r"\b(load_device_param_store|read_param_file|read_param_tree|set_aside_param_file|save_param_file|"
                   r"prepare_user_param_reload|param_file_to_read|param_store_set_many|param_store_save)\(")
# A file that names a user's stored file and creates something.
NAMES_USER_FILE = re.compile(r"\b(calibrated_hand_model_path|param_file_path|sdk_user_dir|ensure_owner_subdir)\(")
CREATES = re.compile(r"create_directories|ofstream|replace_file_atomically|\bmkdir\(|O_CREAT|ensure_owner_subdir\(")
MAKES_DIRS = re.compile(r"create_directories\(|ensure_parent_dir\(|\bmkdir\(")

READ_TABLE = ROOT / "sdk/params/tests/param_store_test.cpp"
WRITE_TABLE = ROOT / "sdk/params/include/kova/sdk/storage.hpp"


def listed(table, header):
    out = set()
    for line in table.read_text().splitlines():
        if not line.startswith("// | ") or line.startswith("// |--") or line.startswith(f"// | {header} "):
            continue
        out.add(line[4:].split("|")[0].strip())
    return out


def sources():
    for top in SOURCES:
        for p in (ROOT / top).rglob("*"):
            rel = p.relative_to(ROOT).as_posix()
            if p.suffix in (".cpp", ".pyx", ".rs") and "/tests/" not in rel and "/bench/" not in rel:
                yield rel, p.read_text(errors="replace")


def test_every_place_reading_a_parameter_file_is_listed():
    found = {rel for rel, text in sources() if READS.search(text)}
    rows = listed(READ_TABLE, "file")
    assert found == rows, f"not listed: {sorted(found - rows)}; listed but gone: {sorted(rows - found)}"


def test_every_place_writing_under_a_user_is_listed_and_makes_no_directory_of_its_own():
    found = {rel for rel, text in sources() if NAMES_USER_FILE.search(text) and CREATES.search(text)}
    rows = listed(WRITE_TABLE, "file")
    assert found == rows, f"not listed: {sorted(found - rows)}; listed but gone: {sorted(rows - found)}"
    own = {"sdk/params/src/users.cpp", "sdk/params/src/storage.cpp"}
    makers = sorted(rel for rel, text in sources() if rel in rows - own and MAKES_DIRS.search(text))
    assert not makers, f"make directories under a user other than through ensure_owner_subdir: {makers}"
