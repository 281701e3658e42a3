"""set_device_log_elf with files that cannot be used: the ordinary KovaException texts, never the
FatalError of a library exception."""
import subprocess
import sys

from read_support import ROOT, rows_sim, run_ok  # noqa: F401 (a fixture)


def test_unusable_elf_files_give_the_loader_texts(rows_sim, tmp_path):
    good = tmp_path / "fw.elf"
    subprocess.run([sys.executable, str(ROOT / "sdk/log/tests/make_defmt_elf.py"), str(good)], check=True)
    whole = good.read_bytes()
    (tmp_path / "cut.elf").write_bytes(whole[: len(whole) // 2])
    (tmp_path / "dir.elf").mkdir()
    head = "Internal error: Failed to set ELF: "
    cases = {
        str(tmp_path / "dir.elf"): f"{head}failed to read ELF file {tmp_path / 'dir.elf'}: Is a directory (os error 21)",
        # Offset 0 of a process's memory is never mapped: reading it fails with EIO.
        "/proc/self/mem": f"{head}failed to read ELF file /proc/self/mem: Input/output error (os error 5)",
        str(tmp_path / "cut.elf"): f"{head}failed to parse ELF: ",
        str(good): None,
    }
    [got] = run_ok(tmp_path, f"""
        d = connect({rows_sim.address!r})
        out = {{}}
        for name in {list(cases)!r}:
            out[name] = outcome(lambda: d.set_device_log_elf(name))
        emit(out)
        """)
    for name, text in cases.items():
        if text is None:
            assert got[name] == ["ok", "NoneType", None]
            continue
        kind, exc, message = got[name]
        assert (kind, exc) == ("raise", "KovaException"), got[name]
        assert message == text if text.endswith(")") else message.startswith(text), got[name]
