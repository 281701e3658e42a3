"""Every place in the code that keys on a device's identity is listed in the manager's table of them
(sdk/manager/include/kova/sdk/manager.hpp), with the test that checks it: a place added later, found
by what such places use (the DISCOVER field's text, storage names, Zenoh key forms, tables keyed by
serial number), fails here until it is listed and checked."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLE = ROOT / "sdk/manager/include/kova/sdk/manager.hpp"
SOURCES = ("client", "sdk", "sdk-python", "platform", "core", "kova-hand-native", "recording", "calibration")

# What a place that keys on a device's identity uses.
IDENTITY_USES = re.compile("|".join([
    r"\bdiscover_serial_form\(", r"\bserial_text\(", r"\bdiscover_field_may_be_cut\(", r"\bkDiscoverSerialBytes\b",
    r"\bdevice_sn_storage_name\(", r"\bearlier_\w+\(", r"\bparam_file(_read)?_path\(", r"\bcalibrated_hand_model_path\(",
    r"\bdots_to_underscores\(", r"\bdevice_log_state\(", r"\bdevice_hash\b", r"\bdevice_sns_\b", r"\bby_sn_?\b",
    r"\bdevice_entries\b",
    # a table whose name says it is keyed by serial number
    r"map<std::string,[^;]*>\s+\w*(_sn|sn_|serial)\w*\s*[;={]",
    # Zenoh key forms of a serial number
    r"\b(parse_)?alive_key\(", r"\bresource_key\(",
    # a process-wide registry of strings (upgrades, calibrations in progress), and any table or list
    # looked up, filled or indexed by a serial number
    r"\b(set|map)<std::string[^;]*>\s+g_\w+\s*;",
    r"\.(insert|emplace|try_emplace|find|erase|contains|count)\((std::string\()?[\w>.-]*\b\w*(sn|serial)\w*\)?[,)]",
    r"\[(std::string\()?[\w>.-]*\b\w*(sn|serial)\w*\)?\]", r"\bstd::find\([^;]*\bdevice_sn\b",
    r"\w+_for\([\w>.-]*\bdevice_sn\)",
    # the serial number a handle or the link's identity holds
    r"\bhandle->sn\b", r"\bdevice_info->serial_number\b", r"\bi->serial_number\b",
]))


def rows(table=TABLE):
    out = []
    for line in table.read_text().splitlines():
        if not line.startswith("// | ") or line.startswith("// | file ") or line.startswith("// |---"):
            continue
        cells = [c.strip() for c in line[3:].strip().strip("|").split("|")]
        assert len(cells) == 4, line
        out.append(cells)
    return out


def source_files():
    for top in SOURCES:
        for p in (ROOT / top).rglob("*"):
            rel = p.relative_to(ROOT).as_posix()
            if p.suffix in (".cpp", ".hpp", ".rs", ".pyx") and "/tests/" not in rel and "/bench/" not in rel and p != TABLE:
                yield rel, p


def collected_test_names():
    """Every test name in the tree: gtest's Suite.Name, pytest's functions, the scenarios' functions."""
    names = set()
    for p in ROOT.rglob("*"):
        rel = p.relative_to(ROOT).as_posix()
        if rel.startswith(("build/", ".git/")) or "tests" not in rel:
            continue
        if p.suffix == ".cpp":
            names |= {f"{a}.{b}" for a, b in re.findall(r"^TEST(?:_F|_P)?\((\w+),\s*(\w+)\)", p.read_text(), re.M)}
        elif p.suffix == ".py":
            names |= set(re.findall(r"^def (\w+)\(", p.read_text(), re.M))
    return names


def test_identity_places_are_listed():
    listed = {r[0] for r in rows()}
    found = sorted(rel for rel, p in source_files() if IDENTITY_USES.search(p.read_text(errors="replace")))
    missing = [f for f in found if f not in listed]
    assert not missing, f"places keyed by a device's identity not in the table of {TABLE.name}: {missing}"
    gone = sorted(f for f in listed if not (ROOT / f).is_file())
    assert not gone, f"listed places that no longer exist: {gone}"


def test_every_listed_place_is_checked_by_a_test_that_exists():
    names = collected_test_names()
    unchecked = [(r[0], r[3]) for r in rows() if r[3] not in names]
    assert not unchecked, unchecked


# Where a device's identity is decided: a handle made, or registered under a name.
DECIDING_TABLE = ROOT / "client/device/include/kova/client/manager.hpp"
DECIDES = re.compile(r"\bmake_shared<(client::)?DeviceHandle>\(|\bDeviceHandle\s+\w+\(|[.>]register_device\(")


def test_every_place_deciding_an_identity_is_listed_and_checked():
    table = [r for r in rows(DECIDING_TABLE) if r[0] != "file"]
    listed = {r[0] for r in table}
    found = sorted(rel for rel, p in source_files() if DECIDES.search(p.read_text(errors="replace")))
    assert found, "the search finds no place: it no longer matches how handles are made"
    missing = [f for f in found if f not in listed]
    assert not missing, f"places deciding a device's identity not in the table of {DECIDING_TABLE.name}: {missing}"
    assert sorted(listed) == found, f"listed places that decide no identity: {sorted(listed - set(found))}"
    names = collected_test_names()
    assert not [(r[0], r[3]) for r in table if r[3] not in names]
