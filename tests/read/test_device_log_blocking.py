"""No blocking call runs on a worker of the hub runtime. The device log and the subscription hub run
their tasks there; every call of theirs that may block (files, network, name look-ups, sleeps, and
the device log's own functions that make such calls) must sit in a function listed in the table in
sdk/log/include/kova/sdk/device_log.hpp, or in a lambda handed to the symbol-file threads. A new
blocking call elsewhere fails here, and so does a row whose function is gone."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLE = ROOT / "sdk/log/include/kova/sdk/device_log.hpp"

# Calls that block the calling thread.
BASE_CALLS = [
    r"curl_easy_perform\(", r"(?<![\w.>])(::)?open\(", r"\bfopen\(", r"std::[io]?fstream\b", r"\bread_file_bytes\(",
    r"\bread_text_file\(", r"\bread_regular_file\(", r"\bgetaddrinfo\(", r"\bgethostbyname", r"\bsleep_for\(",
    r"\bsleep_until\(", r"\busleep\(", r"\bnanosleep\(", r"(?<![\w.>])(::)?(read|write|pread|pwrite|fsync|rename|unlink)\(",
    r"\bmkstemps?\(", r"\bfs::(exists|create_directories|remove|rename|file_size|directory_iterator)\b",
    r"\brecv_blocking\(", r"\bjoin_blocking\(", r"\.block_on\(", r"\bsystem\(",
]
# Where a lambda holding such calls runs on a thread of its own.
OFF_RUNTIME = re.compile(r"look_up_threads\(\)\.submit\(|interruptible_work\(")
CONTROL = {"if", "for", "while", "switch", "return", "catch", "sizeof", "static_assert", "decltype"}


def table():
    text = TABLE.read_text()
    body = text.split("kDeviceLogBlockingPlaces[] = {", 1)[1].split("};", 1)[0]
    rows = re.findall(r'\{"([^"]+)", "([^"]+)", "([^"]+)"\}', body)
    assert rows, "the table of blocking places is empty"
    return rows


def scope():
    """The device log's sources and every source that spawns onto the hub runtime."""
    files = {ROOT / "sdk/log/src/device_log.cpp", ROOT / "sdk/device/src/device_log_task.cpp"}
    for path in (ROOT / "sdk").rglob("*.cpp"):
        rel = path.relative_to(ROOT).as_posix()
        if "/tests/" in rel or "/bench/" in rel:
            continue
        if "hub_runtime_handle()" in path.read_text(errors="replace"):
            files.add(path)
    return sorted(files)


def strip(text):
    """Comments and string literals blanked, line breaks kept."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])\'', blank, text, flags=re.S)


def functions(code):
    """(offset of its body, qualified name) of each function defined at namespace level or in a
    class at namespace level, in order."""
    out = []
    header = re.compile(r"^( {0,4})(?!\s)([^;{}()#]*?)([~\w:]+)\s*\(", re.M)
    for m in header.finditer(code):
        name = m.group(3)
        if name.split("::")[-1] in CONTROL or m.group(2).strip().startswith(("return", "else", "case", "co_return", ":", ",")):
            continue
        # A definition: its body's brace comes before any semicolon.
        rest = code[m.end():]
        depth, i = 1, 0
        while i < len(rest) and depth:
            depth += {"(": 1, ")": -1}.get(rest[i], 0)
            i += 1
        tail = rest[i:i + 400]
        brace, semi = tail.find("{"), tail.find(";")
        if brace < 0 or (0 <= semi < brace):
            continue
        if m.group(1):  # a member defined in its class: named after it
            cls = re.findall(r"^(?:class|struct) (\w+)[^;]*$", code[:m.start()], re.M)
            if not cls:
                continue
            name = cls[-1] + "::" + name
        out.append((m.end() + i + brace, name, m.start()))
    return out


def inside_off_runtime(code, start, at):
    """Whether `at` lies inside the parentheses of a hand-off to a thread of its own."""
    for m in OFF_RUNTIME.finditer(code, start, at):
        depth = 0
        for ch in code[m.end() - 1:at]:
            depth += {"(": 1, ")": -1}.get(ch, 0)
        if depth > 0:
            return True
    return False


def test_no_blocking_call_outside_the_table():
    rows = table()
    allowed = {(f, file) for f, file, _ in rows}
    own = sorted({f.split("::")[-1] for f, _, runs in rows if not runs.startswith("task")}, key=len, reverse=True)
    calls = re.compile("|".join(BASE_CALLS + [rf"(?<![\w:~]){re.escape(n)}\(" for n in own]))
    unlisted = []
    for path in scope():
        rel = path.relative_to(ROOT).as_posix()
        code = strip(path.read_text())
        defs = functions(code)
        for m in calls.finditer(code):
            if any(head <= m.start() < body for body, _, head in defs):
                continue  # a function's own header
            enclosing = [d for d in defs if d[0] < m.start()]
            if not enclosing:
                continue
            start, name, _ = enclosing[-1]
            if (name, rel) in allowed or inside_off_runtime(code, start, m.start()):
                continue
            line = code.count("\n", 0, m.start()) + 1
            unlisted.append(f"{rel}:{line} {name}: {m.group(0)}")
    assert unlisted == [], "\n".join(unlisted)


def test_every_row_names_a_function_of_its_file():
    for function, file, _ in table():
        path = ROOT / file
        assert path.exists(), file
        names = {n for _, n, _ in functions(strip(path.read_text()))}
        assert function in names, (function, file)


def test_the_scan_finds_what_the_old_look_up_did():
    """The check itself: a symbol-file look-up made from the task's frame handler, as it once
    was, is found; the same call handed to the symbol-file threads is not."""
    rows = table()
    own = sorted({f.split("::")[-1] for f, _, runs in rows if not runs.startswith("task")}, key=len, reverse=True)
    calls = re.compile("|".join(BASE_CALLS + [rf"(?<![\w:~]){re.escape(n)}\(" for n in own]))
    inline = strip("void DeviceLogCapture::handle_log_frame(int ts) {\n"
                   "    auto got = fetch_firmware_elf(source_, type_, version_, file);\n"
                   "    std::this_thread::sleep_for(d);\n}\n")
    handed = strip("void DeviceLogCapture::handle_log_frame(int ts) {\n"
                   "    look_up_threads().submit([j] {\n        look_up_symbol_file(j);\n    });\n}\n")
    for code, expect in ((inline, 2), (handed, 0)):
        [(start, name, _)] = functions(code)
        assert name == "DeviceLogCapture::handle_log_frame"
        found = [m for m in calls.finditer(code) if m.start() > start and not inside_off_runtime(code, start, m.start())]
        assert len(found) == expect, (code, found)
