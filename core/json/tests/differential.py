#!/usr/bin/env python3
"""Differential test of the JSON writer and reader against the serde_json reference harness.

Feeds the same requests (random f32/f64 bit patterns, number texts, strings and a corpus of valid,
malformed and randomly mutated documents) to the C++ driver and to the reference, and requires
identical answers: the same text, the same decoded value, the same error message, line and column.

usage: differential.py DRIVER ORACLE [--floats N] [--seed S]
"""
import argparse
import random
import struct
import subprocess
import sys
import time


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def f64_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def float_requests(rng, n):
    out = []
    # Layout boundaries: exponents around the positional ranges of both widths, and extremes.
    specials32 = [0.0, -0.0, 1.0, 0.1, 1e13, 1e12, 9.999999e12, 1.5e12, 1e-6, 1e-7, 9.99999e-7, 123456.0,
                  3.4028235e38, 1e-45, 1.1754944e-38, 16777216.0, 16777217.0, float("inf"), float("-inf"),
                  float("nan")]
    specials64 = [0.0, -0.0, 1e15, 1e16, 9.999999999999998e15, 1e-5, 1e-6, 9.99999e-6, 0.1, 5e-324,
                  1.7976931348623157e308, 2.2250738585072014e-308, 2.0 ** 53, 2.0 ** 53 + 2, -2.5e300,
                  float("inf"), float("nan")]
    for x in specials32:
        out.append("w32 %08x" % f32_bits(x))
    for x in specials64:
        out.append("w64 %016x" % f64_bits(x))
    for e in range(-46, 40):
        for m in (1, 1.5, 9.999, 2.5, 7):
            try:
                out.append("w32 %08x" % f32_bits(float("%ge%d" % (m, e))))
            except OverflowError:
                pass
    for e in range(-324, 309):
        for m in (1, 1.5, 9.99999, 2.5):
            out.append("w64 %016x" % f64_bits(float("%ge%d" % (m, e))))
    half = n // 2
    for _ in range(half):
        out.append("w32 %08x" % rng.getrandbits(32))
        out.append("w64 %016x" % rng.getrandbits(64))
    for _ in range(n - half):
        # Short decimal values: where the digit choice and the layout rules matter most.
        d = rng.randint(1, 9 if rng.random() < 0.5 else 10 ** rng.randint(1, 8))
        e = rng.randint(-12, 20)
        s = "%s%de%d" % ("-" if rng.random() < 0.3 else "", d, e)
        try:
            out.append("w32 %08x" % f32_bits(float(s)))
        except OverflowError:
            pass
        out.append("w64 %016x" % f64_bits(float(s)))
    return out


def number_text(rng):
    kind = rng.random()
    if kind < 0.1:
        return rng.choice(["0", "-0", "00", "01", "-", "+1", ".5", "1.", "1e", "1e+", "1E-", "-.5", "1.e5",
                           "NaN", "Infinity", "-Infinity", "nan", "null", "nul", "true", "\"1\"", "[1]", "{}",
                           "1e39", "3.4028236e38", "3.4028235e38", "3.40282357e38", "1e-46", "7e-46", "1e309",
                           "1.7976931348623159e308", "2e-324", "3e-324", "1e2147483647", "1e2147483648",
                           "1e-2147483648", "0e99999999999", "-1e99999999999", "1e-99999999999",
                           "18446744073709551615", "18446744073709551616", "-9223372036854775808",
                           "-9223372036854775809", "99999999999999999999999.5e-3", " 1 ", "1 2", "1x", "\t-2.5\n",
                           "0.000000000000000000000000000000000000000000001", "1.00000005960464477539062500001",
                           "16777217", "9007199254740993", "-16777217.0"])
    sign = "-" if rng.random() < 0.3 else ""
    ndig = rng.choice([1, 2, 5, 9, 17, 20, 25, 40])
    digits = str(rng.randint(1, 9)) + "".join(rng.choice("0123456789") for _ in range(ndig - 1))
    s = sign + digits
    if rng.random() < 0.5:
        cut = rng.randint(1, len(digits))
        s = sign + digits[:cut] + "." + digits[cut:] + ("0" if cut == len(digits) else "")
    if rng.random() < 0.5:
        s += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 60 if rng.random() < 0.8 else 400))
    return s


def hexs(b):
    return b.hex()


VALID = {
    "Header": ['{"seq":1,"timestamp_us":2,"frame_id":"a"}', '[1,2,"x"]'],
    "One": ['{"x":65535}', "[7]"],
    "Node": ['{"kids":[{"kids":[]},[[]]]}', "[[]]"],
    "Sample": [
        '{"header":{"seq":1,"timestamp_us":18446744073709551615,"frame_id":"f\\u00e9\\n"},"nid":3,"pos":0.5,'
        '"vel":-1e300,"rev":[1,2,3,4],"data":[0.1,2,-0.0,1e-45],"raw":[0,255],"ok":true,"temp":-32768,'
        '"count":-9223372036854775808,"hist":[[1,2,"a"],{"frame_id":"b","seq":3,"timestamp_us":4}],"cov":[1,2.5,3]}',
        ' [ [1,2,"h"] , 4 , 1 , 2 , [0,0,0,0] , [ ] , [ ] , false , 0 , 0 , [ ] , [0,0,0] ] ',
    ],
    "bytes": ["[0,1,255]", "[]"],
    "vec_f32": ["[1,2.5,-0.0,7]"],
    "arr_u8_4": ["[1,2,3,4]"],
    "string": ['"a\\"b\\\\c\\/\\b\\f\\n\\r\\t\\u0000\\ud83d\\ude00"', '"plain"'],
    "bool": ["true", "false"],
    "u8": ["255"], "u16": ["65535"], "u32": ["4294967295"], "u64": ["18446744073709551615"],
    "i8": ["-128"], "i16": ["-32768"], "i32": ["-2147483648"], "i64": ["-9223372036854775808"],
    "f32": ["1.5"], "f64": ["-2.5e-300"],
}

MALFORMED = {
    "Header": ["", "{", "[", "{}", "[]", "[1]", "[1,2]", "[1,2,\"a\",4]", "[1,2,\"a\",]", '{"seq":1,}',
               '{"seq":1 "x":2}', '{"seq" 1}', "{1:2}", '{"seq":1,"seq":2}', '{"seq":"1"}', '{"seq":-1}',
               '{"seq":4294967296}', '{"seq":1.0}', '{"seq":1,"timestamp_us":2,"frame_id":5}', "null", "true",
               '"header"', "1", "-1.5", "{\n\"seq\":1,\n\"timestamp_us\":x}", '{"seq":1,"x":[1,2,}',
               '{"x":{"a":[}}', '{"x":"\\q"}', '{"x":"\\u12"}', '{"x":tru}', '{"x":-}', '{"x":01}',
               '{"x":1.}', '{"x":1e}', '{"x":-a}', '{"x":"a\x01"}', '{"seq":1', '{"seq"', '{"seq":',
               '[1,2,"a"] x', '[1,2,"a"]\n\n  ]', '{"frame_id":"\\ud800"}', '{"frame_id":"\\ud800\\u0041"}',
               '{"frame_id":"\\udc00"}', '{"frame_id":"\\ud800x"}', '{"frame_id":"\xff"}', '{"x":"\xff"}',
               '{"fr\\u0061me_id":"a","seq":1,"timestamp_us":2}', '{"x":[1 2]}', '{"x":{"a" 1}}',
               '{"x":{"a":1 "b"}}', '{"x":{1:2}}', '{"x":[1,]}', '{"x":{"a":1,}}', "\ufeff[1,2,\"a\"]"],
    "One": ["[]", "[1,2]", '{"x":65536}', '{"x":null}', '{"y":1}', '{"x":1,"x":2}', '{"x":[1]}', '{"x":{}}'],
    "Node": ["[" * 130 + "]" * 130, "[" * 127 + "]" * 127, "[" * 128 + "]" * 128,
             '{"kids":[' + "{\"kids\":[" * 70 + "]}" * 70 + "]}", '{"kids":[],"x":' + "[" * 500 + "]" * 500 + "}"],
    "arr_u8_4": ["[1,2,3]", "[1,2,3,4,5]", "[1,2,3,4,]", '{"a":1}', '"abcd"', "[1,2,3,256]"],
    "bytes": ['"ab"', "[256]", "[-1]", "[1.0]", "[1,,2]", "[,]", "{}"],
    "string": ["\"a", "'a'", "1", "[]", '"\\', '"\\u', '"\\uD83D\\u', '"\x7f\xc3\xa9"', '"\xc3"', '"\xed\xa0\x80"',
               '"\xf4\x90\x80\x80"', '"\xe0\x80\x80"', '"ok"  \n', '"a"b'],
    "bool": ["1", "0", "True", "tru", "fals", "nul", "\"true\""],
    "u8": ["256", "-1", "1.0", "1e2", "-0", "0.0", "00", "\"1\"", "null"],
    "u64": ["18446744073709551616", "-1"], "i64": ["9223372036854775808", "-9223372036854775809"],
    "i8": ["128", "-129"], "i16": ["32768"], "i32": ["-2147483649"], "u16": ["65536"], "u32": ["4294967296"],
    "f32": ["1e39", "-1e39", "\"x\"", "[1]", "true", "nan", "NaN", "-Infinity", "null", " null "],
    "f64": ["1e309", "-1e400", "{}", "nulll", "null x", "null"],
    "vec_f32": ["[1e39]", "[null,nul]", "[1,\"a\"]", "[1,2.5,-0.0,null]"],
}

MUTATION_BYTES = list(b'{}[],:"\\ -.0123456789eEtrufalsn\n\t') + [0x01, 0x7f, 0xc3, 0xff]


def mutate(rng, doc):
    b = bytearray(doc)
    for _ in range(rng.randint(1, 3)):
        op = rng.random()
        pos = rng.randint(0, len(b))
        if op < 0.35 and b:
            del b[min(pos, len(b) - 1)]
        elif op < 0.7:
            b.insert(pos, rng.choice(MUTATION_BYTES))
        elif op < 0.85:
            b = b[:pos]
        elif b:
            b[min(pos, len(b) - 1)] = rng.choice(MUTATION_BYTES)
    return bytes(b)


def doc_requests(rng, mutations):
    out = []
    for ty, docs in list(VALID.items()) + list(MALFORMED.items()):
        for d in docs:
            out.append("doc %s %s" % (ty, hexs(d.encode("utf-8", "surrogateescape") if isinstance(d, str) else d)))
    # Raw bytes for the non-UTF-8 cases above were written as str; encode them byte-wise too.
    for ty, docs in MALFORMED.items():
        for d in docs:
            out.append("doc %s %s" % (ty, hexs(d.encode("latin-1", "ignore"))))
    seeds = [(ty, d.encode()) for ty, docs in VALID.items() for d in docs]
    for _ in range(mutations):
        ty, d = rng.choice(seeds)
        out.append("doc %s %s" % (ty, hexs(mutate(rng, d))))
    return out


def string_requests(rng, n):
    alphabet = ["a", "\"", "\\", "/", "\x00", "\x01", "\x08", "\t", "\n", "\x0b", "\x0c", "\r", "\x1f", "\x7f",
                "\u00e9", "\u20ac", "\U0001F600", " "]
    return ["ws " + "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12))).encode().hex() for _ in range(n)]


def intended_difference(ours, theirs):
    """A comma directly before `]` or `}` is a trailing comma everywhere, inside the value of a
    skipped unknown member too; serde_json's skipping path reports the same spot as "expected value"
    or "key must be a string". Same position, only the wording differs."""
    if "trailing comma at " not in ours:
        return False
    return any(ours.replace("trailing comma at ", alt + " at ") == theirs
               for alt in ("expected value", "key must be a string"))


def run(cmd, data):
    t = time.time()
    res = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True)
    return res.stdout.decode("utf-8", "replace").split("\n"), time.time() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("oracle")
    ap.add_argument("--floats", type=int, default=1_000_000)
    ap.add_argument("--seed", type=int, default=20261213)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    reqs = float_requests(rng, args.floats)
    n_write = len(reqs)
    nums = [number_text(rng) for _ in range(100_000)]
    for s in nums:
        reqs.append("r32 " + s.replace("\n", " "))
        reqs.append("r64 " + s.replace("\n", " "))
    docs = doc_requests(rng, 30_000)
    reqs += docs
    reqs += string_requests(rng, 5_000)
    data = ("\n".join(reqs) + "\n").encode()

    ours, t_ours = run([args.driver], data)
    theirs, t_theirs = run([args.oracle], data)
    if len(ours) != len(theirs):
        print("answer counts differ: %d vs %d" % (len(ours), len(theirs)))
        return 1
    intended = [(q, a, b) for q, a, b in zip(reqs, ours, theirs) if a != b and intended_difference(a, b)]
    diffs = [(q, a, b) for q, a, b in zip(reqs, ours, theirs) if a != b and not intended_difference(a, b)]
    for q, a, b in diffs[:25]:
        if q.startswith("doc "):
            ty, hx = (q.split(" ", 2) + [""])[1:3]
            q = "doc %s %r" % (ty, bytes.fromhex(hx))
        print("request: %s\n  ours:   %s\n  serde:  %s" % (q[:200], a[:300], b[:300]))
    floats_written = sum(1 for q in reqs[:n_write])
    print("json differential: %d float texts, %d number reads, %d documents, %d strings; "
          "driver %.1fs, reference %.1fs" % (floats_written, 2 * len(nums), len(docs), 5_000, t_ours, t_theirs))
    print("json differential: %d intended differences (trailing comma inside a skipped member)" % len(intended))
    print("%d passed, %d failed" % (len(reqs) - len(diffs), len(diffs)))
    return 1 if diffs else 0


if __name__ == "__main__":
    sys.exit(main())
