"""Checks of the message model against independent implementations."""
import binascii
import json
import random
import subprocess

from jsonschema import Draft7Validator

from conftest import dev_tool


def _schemas():
    out = subprocess.run([dev_tool("kova_core_tool"), "schemas"], check=True, capture_output=True).stdout
    return [(int(i), text) for i, text in (line.split(b"\t", 1) for line in out.splitlines())]


def test_every_schema_document_is_valid_draft7():
    docs = _schemas()
    assert len(docs) == 101
    sizes = {}
    for sid, text in docs:
        doc = json.loads(text)
        Draft7Validator.check_schema(doc)
        # Compact text with members in byte order at every depth.
        assert text == json.dumps(doc, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()
        sizes[sid] = len(text)
    assert sizes[0x0001] == 122
    assert sizes[0x011A] == 2526
    assert max(sizes.values()) == 2526
    assert sum(sizes.values()) == 69070


def test_frame_check_matches_crc_hqx():
    rng = random.Random(5)
    frames = [bytes(rng.getrandbits(8) for _ in range(rng.randrange(2, 1501))) for _ in range(300)]
    frames += [b"123456789\x00\x00", b"\xff\xff"]
    tool = dev_tool("kova_core_tool")
    out = subprocess.run([tool, "crc"], input="\n".join(f.hex() for f in frames).encode() + b"\n",
                         check=True, capture_output=True).stdout.split()
    for frame, got in zip(frames, out, strict=True):
        want = binascii.crc_hqx(frame[:-2] + b"\x00\x00", 0xFFFF)
        assert int(got, 16) == want
