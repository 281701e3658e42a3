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


def test_a_long_symbol_file_read_answers_ctrl_c(rows_sim, tmp_path):
    """set_device_log_elf read the file with the interpreter lock held: a Ctrl-C went unanswered
    until the read ended. A symbol file that takes long to read (two 40 MB format strings) now
    ends in KeyboardInterrupt within 0.5 s of the signal, and the same file read to its end loads."""
    import os
    import signal
    import textwrap
    import time

    import pytest

    from read_support import PRELUDE

    path = tmp_path / "long.elf"
    subprocess.run([sys.executable, str(ROOT / "sdk/log/tests/make_defmt_elf.py"), str(path), "--long-format=40000000"],
                   check=True)
    code = PRELUDE + textwrap.dedent(f"""
        d = connect({rows_sim.address!r})
        print("START", flush=True)
        start = time.monotonic()
        try:
            try:
                d.set_device_log_elf(sys.argv[1])
                got = "ok"
            except Exception as e:  # not the KeyboardInterrupt
                got = type(e).__name__
            print("RESULT done", time.monotonic() - start, got, flush=True)
        except KeyboardInterrupt:
            print("RESULT interrupted", flush=True)
        """)
    env = dict(os.environ, HOME=str(tmp_path), KOVA_TELEMETRY_DISABLE="1")
    runs = {}
    try:
        for mode in ("quiet", "ring"):
            child = subprocess.Popen([sys.executable, "-c", code, str(path)], env=env, cwd=tmp_path,
                                     stdout=subprocess.PIPE, text=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            try:
                assert child.stdout.readline().strip() == "START"
                if mode == "ring":
                    time.sleep(0.2)
                    sent = time.monotonic()
                    child.send_signal(signal.SIGINT)
                line = child.stdout.readline().split()
                runs[mode] = (line[1], float(line[2]) if mode == "quiet" else time.monotonic() - sent,
                              line[3] if mode == "quiet" else None)
            finally:
                child.kill()
                child.wait()
    finally:
        path.unlink()
    assert runs["quiet"][2] == "ok", runs
    if runs["quiet"][1] < 0.2 + 0.5:
        pytest.skip(f"the read took {runs['quiet'][1]:.2f} s here: too short to tell an answer to Ctrl-C")
    assert runs["ring"][0] == "interrupted" and runs["ring"][1] < 0.5, runs
