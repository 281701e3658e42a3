"""A device on the Zenoh network, for the tests: what a device that speaks Zenoh itself shows to a
host, and as strict about what it takes.

Run as `python zenoh_device.py <config.json>`; the configuration gives the serial number, the
session's endpoints and the resources: {"path", "schema_id", "encoding" ("json", "le_bytes" or
"postcard"; a schema identifier of 0 takes any value, the hand's command messages their JSON
objects and compact forms; any other encoding is announced, and every payload in it refused),
"access" (a list of "get", "set", "sub", "pub"), "value" (hex of the current value, in the
resource's encoding)}. It prints one line {"ready": true} once its keys are declared, then
answers one JSON object per line on standard input:

  {"cmd": "publish", "path": p, "payloads": [hex, ...]}   puts each payload on the resource key,
                                                          once a subscriber of it is known
  {"cmd": "log"}   what reached it: accepted SETs and samples per path (hex), and every refusal
  {"cmd": "quit"}

What it takes: a GET (a query without payload) of a readable resource, answered with the current
value; a SET (a query with payload) of a writable resource whose payload is a well-formed value of
the resource's type in its encoding; samples of a publishable resource, checked the same way. A
query with selector parameters, a GET of a write-only resource, a SET of a read-only one and a
payload that does not read as the resource's type get an error reply; refused samples are logged.
"""
import json
import math
import struct
import sys
import threading
import time

import zenoh

# Integer kinds by schema identifier: (name, lowest, highest).
INTEGERS = {1: ("u8", 0, 2**8 - 1), 2: ("u16", 0, 2**16 - 1), 3: ("u32", 0, 2**32 - 1), 4: ("u64", 0, 2**64 - 1),
            5: ("i8", -2**7, 2**7 - 1), 6: ("i16", -2**15, 2**15 - 1), 7: ("i32", -2**31, 2**31 - 1),
            8: ("i64", -2**63, 2**63 - 1)}
FLOATS = {9: "f32", 10: "f64"}
LISTS = {0x11: 1, 0x12: 2, 0x13: 6, 0x14: 9}  # list type -> element schema identifier


WAIT_S = 15.0  # for a subscriber to become known


class Refused(Exception):
    pass


def strict_json(payload):
    """One JSON text: valid UTF-8, no NaN or Infinity literals, nothing after the value."""
    def no_constant(name):
        raise Refused(f"not JSON: {name}")
    try:
        return json.loads(payload.decode("utf-8"), parse_constant=no_constant)
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise Refused(f"not JSON: {e}")


# The hand's command messages by schema identifier: their JSON objects (field -> schema identifier;
# a list of one identifier: a list of that type; a pair (identifier, n): exactly n of them).
RECORDS = {0x0110: {"kp": 9, "kd": 9}, 0x0118: {"joints": [0x0110]}, 0x013A: {"position": 9, "velocity": 9, "effort": 9},
           0x013B: {"seq": 3, "joints": (0x013A, 20)}, 0x0144: {"joints": [9]}}


def check_json_value(schema_id, v):
    if schema_id in RECORDS:
        fields = RECORDS[schema_id]
        if type(v) is not dict or set(v) != set(fields):
            raise Refused(f"not a 0x{schema_id:04x} object: {v!r}")
        for name, kind in fields.items():
            if isinstance(kind, int):
                check_json_value(kind, v[name])
                continue
            item, n = (kind[0], None) if isinstance(kind, list) else kind
            if type(v[name]) is not list or (n is not None and len(v[name]) != n):
                raise Refused(f"not a list of 0x{item:04x}: {v[name]!r}")
            for x in v[name]:
                check_json_value(item, x)
        return
    if schema_id == 0:
        return  # no schema: any JSON value
    if schema_id in INTEGERS:
        name, lo, hi = INTEGERS[schema_id]
        if type(v) is not int or not lo <= v <= hi:
            raise Refused(f"not a {name}: {v!r}")
    elif schema_id in FLOATS:
        if type(v) not in (int, float) or not math.isfinite(v):
            raise Refused(f"not a {FLOATS[schema_id]}: {v!r}")
        if schema_id == 9:
            try:  # the shortest f32 text of FLT_MAX reads as a double a little above it
                struct.pack("<f", v)
            except OverflowError:
                raise Refused(f"not a f32: {v!r}") from None
    elif schema_id == 11:
        if type(v) is not bool:
            raise Refused(f"not a bool: {v!r}")
    elif schema_id == 12:
        if type(v) is not str:
            raise Refused(f"not a string: {v!r}")
    elif schema_id in LISTS:
        if type(v) is not list:
            raise Refused(f"not a list: {v!r}")
        for item in v:
            check_json_value(LISTS[schema_id], item)
    else:
        raise Refused(f"no JSON form known for schema 0x{schema_id:04x}")


class Compact:
    """A reader of postcard's compact form: varints (zigzag for signed integers), little-endian
    floats, length-prefixed sequences, text and bytes; every value read whole, nothing left over."""

    def __init__(self, payload):
        self.b, self.pos = payload, 0

    def take(self, n):
        if self.pos + n > len(self.b):
            raise Refused("compact value cut short")
        out = self.b[self.pos:self.pos + n]
        self.pos += n
        return out

    def varint(self, bits):
        out, shift = 0, 0
        while True:
            byte = self.take(1)[0]
            out |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
            if shift >= bits:
                raise Refused(f"compact varint longer than a {bits}-bit one")
        if out >> bits:
            raise Refused(f"compact varint beyond {bits} bits: {out}")
        return out

    def value(self, schema_id):
        if schema_id in RECORDS:
            for kind in RECORDS[schema_id].values():
                if isinstance(kind, int):
                    self.value(kind)
                else:
                    item, n = (kind[0], None) if isinstance(kind, list) else kind
                    for _ in range(self.varint(64) if n is None else n):
                        self.value(item)
            return
        if schema_id in INTEGERS:
            name = INTEGERS[schema_id][0]
            if name in ("u8", "i8"):
                self.take(1)
            else:  # signed ones zigzag, in the same width
                self.varint(int(name[1:]))
        elif schema_id == 9:
            self.take(4)
        elif schema_id == 10:
            self.take(8)
        elif schema_id == 11:
            if self.take(1)[0] > 1:
                raise Refused("compact bool neither 0 nor 1")
        elif schema_id == 12:
            try:
                self.take(self.varint(64)).decode("utf-8")
            except UnicodeDecodeError as e:
                raise Refused(f"compact text not UTF-8: {e}")
        elif schema_id in LISTS:
            for _ in range(self.varint(64)):
                self.value(LISTS[schema_id])
        else:
            raise Refused(f"no compact form known for schema 0x{schema_id:04x}")


def check_compact(schema_id, payload):
    if schema_id == 0:
        return  # no schema: any bytes
    r = Compact(payload)
    r.value(schema_id)
    if r.pos != len(payload):
        raise Refused(f"{len(payload) - r.pos} bytes after the compact value")


def check_payload(res, payload):
    """Raises Refused unless the payload is a value of the resource's type in its encoding."""
    enc, schema_id = res["encoding"], res["schema_id"]
    if enc == "json":
        check_json_value(schema_id, strict_json(payload))
    elif enc == "postcard":
        check_compact(schema_id, payload)
    elif enc == "le_bytes":
        # Only a byte vector has a raw form: the bytes themselves, of any length.
        if schema_id != 0x11:
            raise Refused(f"schema 0x{schema_id:04x} has no le_bytes form")
    else:
        raise Refused(f"this device takes no {enc} payloads")


class Device:
    def __init__(self, conf):
        self.sn = conf["sn"]
        self.key = self.sn.replace(".", "_")
        self.conf = conf
        self.res = {r["path"]: dict(r, value=bytes.fromhex(r.get("value", ""))) for r in conf["resources"]}
        self.lock = threading.Lock()
        self.sets, self.samples, self.refused = {}, {}, []
        zc = zenoh.Config()
        zc.insert_json5("mode", '"peer"')
        zc.insert_json5("listen/endpoints", json.dumps(conf["listen"]))
        zc.insert_json5("connect/endpoints", json.dumps(conf.get("connect", [])))
        zc.insert_json5("scouting/multicast/enabled", json.dumps(conf.get("multicast", False)))
        self.session = zenoh.open(zc)
        s = self.session
        self.decls = [s.declare_queryable(f"kova/{self.key}/@capability", self.on_capability),
                      s.declare_queryable(f"kova/{self.key}/@time_sync", self.on_time)]
        for path, r in self.res.items():
            if {"get", "set"} & set(r["access"]):
                self.decls.append(s.declare_queryable(f"kova/{self.key}/{path}",
                                                      lambda q, path=path: self.on_resource(path, q)))
            if "pub" in r["access"]:
                self.decls.append(s.declare_subscriber(f"kova/{self.key}/{path}",
                                                       lambda smp, path=path: self.on_sample(path, smp)))
        self.decls.append(s.liveliness().declare_token(f"kova/{self.key}/@alive"))

    def capability(self):
        entries = [{"path": p, "schema_id": r["schema_id"], "can_get": "get" in r["access"],
                    "can_set": "set" in r["access"], "can_sub": "sub" in r["access"],
                    "can_pub": "pub" in r["access"], "can_exec": False, "internal": False,
                    "serde_format": r["encoding"], "json_schema": None} for p, r in self.res.items()]
        nodes = sorted({p.split("/")[0] for p in self.res})
        return json.dumps({"device_id": self.conf.get("device_id", 0), "firmware_version": "1.0.0",
                           "serial_number": self.sn, "resources": entries,
                           "nodes": [{"path": n} for n in nodes]}, separators=(",", ":"))

    def on_capability(self, q):
        params = str(q.parameters)
        # The full answer without parameters; the summary of an unpaged device is the same document.
        if params in ("", "kind=summary"):
            q.reply(q.key_expr, self.capability())
        else:
            q.reply_err("unsupported capability query")

    def on_time(self, q):
        body = q.payload.to_bytes() if q.payload is not None else b""
        if body == b"probe":
            now = time.time_ns() // 1000
            q.reply(q.key_expr, struct.pack("<qq", now, now))
        elif len(body) == 8:
            q.reply(q.key_expr, b"ok")
        else:
            q.reply_err("bad time sync request")

    def refuse(self, path, what, payload, reason):
        with self.lock:
            self.refused.append([path, what, payload.hex() if payload is not None else None, reason])

    def on_resource(self, path, q):
        r = self.res[path]
        payload = q.payload.to_bytes() if q.payload is not None else None
        if str(q.parameters):
            self.refuse(path, "query", payload, "selector parameters")
            q.reply_err("unsupported: selector parameters")
        elif payload is None:
            if "get" not in r["access"]:
                self.refuse(path, "get", None, "write-only")
                q.reply_err("unsupported: resource is write-only")
            else:
                with self.lock:
                    value = r["value"]
                q.reply(q.key_expr, value)
        elif "set" not in r["access"]:
            self.refuse(path, "set", payload, "read-only")
            q.reply_err("unsupported: resource is read-only")
        else:
            try:
                check_payload(r, payload)
            except Refused as e:
                self.refuse(path, "set", payload, str(e))
                q.reply_err(f"invalid value: {e}")
                return
            with self.lock:
                r["value"] = payload
                self.sets.setdefault(path, []).append(payload.hex())
            q.reply(q.key_expr, b"")

    def on_sample(self, path, smp):
        payload = smp.payload.to_bytes()
        try:
            check_payload(self.res[path], payload)
        except Refused as e:
            self.refuse(path, "sample", payload, str(e))
            return
        with self.lock:
            self.samples.setdefault(path, []).append(payload.hex())

    def command(self, cmd):
        if cmd["cmd"] == "publish":
            # Samples go out once a subscriber is known, as a device sends only to listeners.
            pub = self.session.declare_publisher(f"kova/{self.key}/{cmd['path']}")
            end = time.monotonic() + WAIT_S
            while not pub.matching_status.matching:
                if time.monotonic() > end:
                    pub.undeclare()
                    return {"error": "no subscriber"}
                time.sleep(0.02)
            for p in cmd["payloads"]:
                pub.put(bytes.fromhex(p))
            pub.undeclare()
            return {"ok": True}
        if cmd["cmd"] == "log":
            with self.lock:
                return {"sets": self.sets, "samples": self.samples, "refused": self.refused}
        return {"error": f"unknown command {cmd['cmd']!r}"}

    def close(self):
        for d in self.decls:
            d.undeclare()
        self.session.close()


def main():
    with open(sys.argv[1]) as f:
        dev = Device(json.load(f))
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["cmd"] == "quit":
            break
        print(json.dumps(dev.command(cmd)), flush=True)
    dev.close()


if __name__ == "__main__":
    main()
