"""Device profiles of the simulator: paged capability, values and streams, read back by a small
independent postcard reader over real UDP."""

import asyncio
import math
import pathlib
import socket
import struct
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from kova_sim import wire  # noqa: E402
from kova_sim.profiles import imu_motion, p_str, profile_thread  # noqa: E402


class Reader:
    def __init__(self, data, pos=0):
        self.d, self.p = data, pos

    def u8(self):
        self.p += 1
        return self.d[self.p - 1]

    def var(self):
        v, self.p = wire.read_varint(self.d, self.p)
        return v

    def f32(self):
        self.p += 4
        return struct.unpack_from("<f", self.d, self.p - 4)[0]

    def string(self):
        n = self.var()
        self.p += n
        return self.d[self.p - n:self.p].decode()

    def header(self):
        return self.var(), self.var(), self.string()


def request(u, port, msg_type, seq, payload, session_id=0x1234, node_id=0):
    u.sendto(wire.build_frame(msg_type, seq, payload, session_id=session_id, node_id=node_id), ("127.0.0.1", port))
    while True:
        h, body, ok = wire.parse_frame(u.recv(4000))
        if h["msg_type"] == msg_type + 1 and h["seq"] == seq:
            assert ok
            return body


def read_capability(u, port):
    """Every (node path + resource path, access) of the device, as a host would page it, after the
    HELLO that opens the session every later request needs."""
    body = request(u, port, 0x02, 99, b"\x01" + wire.varint(1000) + b"\x03", session_id=0)
    assert body[:2] == b"\x00\x00" and wire.read_varint(body, 3)[0] == 0x1234
    number = 1
    types, nodes = {}, []
    for msg_type in (0x08, 0x0A):
        index = 0
        while True:
            body = request(u, port, msg_type, 100 + number, bytes([1]) + wire.varint(number) + bytes([index]))
            number += 1
            assert body[:2] == b"\x00\x00"
            r = Reader(body, 3)
            r.var()
            total, current = r.u8(), r.u8()
            assert current == index
            for _ in range(r.var()):
                if msg_type == 0x08:
                    tid = r.u8()
                    res = []
                    for _ in range(r.var()):
                        rid, path, access, schema, prio, internal = r.var(), r.string(), r.u8(), r.var(), r.var(), r.u8()
                        assert len(path) <= 32 and prio <= 4 and internal in (0, 1)
                        res.append((rid, path, access, schema))
                    types.setdefault(tid, []).extend(res)
                else:
                    nid, tid, path = r.var(), r.u8(), r.string()
                    assert len(path) <= 24
                    nodes.append((nid, tid, path))
            assert r.p == len(body)
            index += 1
            if index >= total:
                break
    out = {}
    for nid, tid, npath in nodes:
        for rid, path, access, schema in types.get(tid, []):
            out["/".join(x for x in (npath, path) if x)] = (nid, rid, access, schema)
    return out


@pytest.mark.parametrize("name,code,expect", [
    ("glove", 1, ["hand_side", "emf_raw_data", "emf_calib_data", "imu_raw/pinky", "tactile"]),
    ("hand2", 2, ["realtime_stream", "thumb/S1/clear_fault", "pinky/S4/enable", "hw_version", "joint_command"]),
    ("example", 254, ["test_sub"]),
])
def test_profile_discover_and_capability(name, code, expect):
    sim = profile_thread(name, serial=False).start()
    try:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        body = request(u, sim.udp_port, 0x00, 1, b"\x01\x00")
        assert wire.read_varint(body, 3)[0] == code
        cap = read_capability(u, sim.udp_port)
        for path in expect:
            assert path in cap, path
        asked = [p for _, p in sim.device.page_requests]
        assert asked[:2] == ["010100", "010201"] if name != "example" else asked[0] == "010100"
    finally:
        sim.stop()


def test_hand2_values_and_realtime_stream_at_1khz():
    sim = profile_thread("hand2", serial=False).start()
    try:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        cap = read_capability(u, sim.udp_port)
        nid, rid, _, schema = cap["hw_version"]
        body = request(u, sim.udp_port, 0x20, 50, b"\x01\x00" + wire.varint(rid), node_id=nid)
        assert schema == 0x011B and body[:2] == b"\x00\x00" and body[5:] == b"\x01\x00\x02"
        # An action of a joint node is accepted by SET; a value without SET access is refused.
        nid, rid, access, _ = cap["thumb/S1/clear_fault"]
        body = request(u, sim.udp_port, 0x22, 51, b"\x01\x00\x00" + struct.pack("<H", rid), node_id=nid)
        assert body[:2] == b"\x00\x00" and sim.device.executed == [(nid, "clear_fault")]
        nid, rid, _, _ = cap["hw_version"]
        body = request(u, sim.udp_port, 0x22, 52, b"\x01\x00\x00" + struct.pack("<H", rid) + b"\x01", node_id=nid)
        assert struct.unpack_from("<H", body)[0] == 4

        nid, rid, _, schema = cap["realtime_stream"]
        assert schema == 0x0123
        body = request(u, sim.udp_port, 0x32, 53, b"\x01" + wire.varint(7) + wire.varint(rid), node_id=nid)
        sid = wire.read_varint(body, wire.read_varint(body, 3)[1])[0]
        samples = []
        while len(samples) < 300:
            h, payload, ok = wire.parse_frame(u.recv(4000))
            if h["msg_type"] == 0x50:
                samples.append(payload)
        request(u, sim.udp_port, 0x34, 54, b"\x01" + wire.varint(8) + wire.varint(sid))
        seqs = []
        for sample in samples:
            r = Reader(sample)
            assert r.var() == sid
            r.var()
            seq, ts, frame_id = r.header()
            seqs.append(seq)
            assert r.u8() == 20 and r.var() == 20
            nids = []
            for _ in range(20):
                nids.append(r.u8())
                r.var()
                [r.f32() for _ in range(6)]
                r.var()
            assert nids == list(range(1, 21)) and r.p == len(sample) and frame_id == "hand"
        assert seqs == list(range(300))
    finally:
        sim.stop()


def subscribe_samples(u, port, cap, path, count, number):
    """The first `count` samples (seq, ts, frame_id, Reader at the body) of a fresh subscription;
    fragmented samples are put together."""
    nid, rid, _, _ = cap[path]
    body = request(u, port, 0x32, number, b"\x01" + wire.varint(number) + wire.varint(rid), node_id=nid)
    sid = wire.read_varint(body, wire.read_varint(body, 3)[1])[0]
    out, pieces = [], {}
    while len(out) < count:
        h, payload, ok = wire.parse_frame(u.recv(4000))
        if h["msg_type"] == 0x50:
            r = Reader(payload)
            if r.var() == sid:
                r.var()
                out.append((*r.header(), r))
        elif h["msg_type"] == 0x51:
            r = Reader(payload)
            if r.var() != sid:
                continue
            ts, total_len, offset, index, total = (r.var() for _ in range(5))
            got = pieces.setdefault(ts, {})
            got[offset] = payload[r.p:]
            if len(got) == total:
                data = b"".join(got[o] for o in sorted(got))
                assert len(data) == total_len
                r = Reader(data)
                out.append((*r.header(), r))
                del pieces[ts]
    request(u, port, 0x34, number + 1, b"\x01" + wire.varint(number + 1) + wire.varint(sid))
    return out


def test_stop_with_a_stream_running_leaves_no_task_pending():
    sim = profile_thread("hand2", serial=False).start()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    cap = read_capability(u, sim.udp_port)
    nid, rid, _, _ = cap["realtime_stream"]
    request(u, sim.udp_port, 0x32, 60, b"\x01" + wire.varint(60) + wire.varint(rid), node_id=nid)
    while wire.parse_frame(u.recv(4000))[0]["msg_type"] != 0x50:
        pass
    sim.stop()  # the producer is still streaming
    assert not sim.thread.is_alive()
    assert [t for t in asyncio.all_tasks(sim.loop) if not t.done()] == []


def test_glove_streams_the_scripted_hand():
    from kova_sim import emf_model as em
    from kova_sim import hand_script as hs
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "algorithms"))
    from emf_oracle import OracleSolver

    sim = profile_thread("glove", side="right", serial=False).start()
    try:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        cap = read_capability(u, sim.udp_port)
        nid, rid, _, _ = cap["hand_side"]
        assert request(u, sim.udp_port, 0x20, 60, b"\x01\x00" + wire.varint(rid), node_id=nid)[5:] == p_str("right")
        # The calibration served is the one the frames are made with: the solver given it finds the
        # script's coil positions again.
        nid, rid, _, schema = cap["emf_calib_data"]
        body = request(u, sim.udp_port, 0x20, 61, b"\x01\x00" + wire.varint(rid), node_id=nid)
        r = Reader(body, 5)
        chans = []
        for _ in range(r.var()):
            r.u8()
            chans.append(tuple([r.f32() for _ in range(n)] for n in (3, 3, 9)))
        assert schema == 0x010A and r.p == len(body) and len(chans) == 5
        solver = OracleSolver(chans, True)
        samples = subscribe_samples(u, sim.udp_port, cap, "emf_raw_data", 30, 62)
        assert [s[0] for s in samples] == list(range(30))
        for seq, _ts, frame_id, r in samples:
            data = [r.f32() for _ in range(r.var())]
            assert frame_id == "emf" and len(data) == 5 * 18 + 6 and r.p == len(r.d)
            want = hs.coil_poses(hs.joint_angles_at(seq / 120.0, True), True)
            for (p, _q, c), (wp, _wq) in zip(solver.solve(data), want):
                if c == 0 and seq < 10:
                    continue  # a channel's side is still being decided over its first frames
                assert math.dist(p, wp) < 1e-3, (seq, p, wp)
        # An IMU reads gravity plus nothing else while turning at its constant body rate.
        start, omega = imu_motion(1)
        for seq, _ts, frame_id, r in subscribe_samples(u, sim.udp_port, cap, "imu_raw/thumb", 5, 70):
            v = [struct.unpack_from("<d", r.d, r.p + 8 * i)[0] for i in range(4 + 9 + 3 + 9 + 3)]
            gyro, acc = v[13:16], v[25:28]
            assert frame_id == "thumb" and v[:4] == [0.0, 0.0, 0.0, 1.0] and v[4] == -1.0
            assert gyro == list(omega) and abs(math.hypot(*acc) - em.GRAVITY) < 1e-9
            assert len(r.d) == r.p + 8 * (4 + 9 + 3 + 9 + 3 + 9)
    finally:
        sim.stop()


@pytest.mark.parametrize("side", ["left", "right"])
def test_glove_tactile_streams_and_the_legacy_switch(side):
    """744 cells with a few invalid (negative) ones and zones of the current layout; the switch makes
    both streams send the legacy layouts (768 cells; zones 308, 60, 54, 60, 54, 55) and back."""
    sim = profile_thread("glove", side=side, serial=False).start()
    try:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        cap = read_capability(u, sim.udp_port)

        def cells(number):
            out = []
            for seq, ts, frame_id, r in subscribe_samples(u, sim.udp_port, cap, "tactile", 3, number):
                data = [r.f32() for _ in range(r.var())]
                assert frame_id == "tactile" and ts > 0 and r.p == len(r.d)
                out.append(data)
            return out

        def zone_lengths(number):
            out = []
            for seq, ts, frame_id, r in subscribe_samples(u, sim.udp_port, cap, "tactile_zones", 3, number):
                lengths = []
                for _ in range(6):
                    n = r.var()
                    vals = [r.f32() for _ in range(n)]
                    assert all(v >= 0.0 for v in vals)
                    lengths.append(n)
                assert frame_id == "tactile_zones" and r.p == len(r.d)
                out.append(tuple(lengths))
            return out

        frames = cells(80)
        for data in frames:
            assert len(data) == 744
            assert sorted(i for i, v in enumerate(data) if v < 0) == [0, 30, 372, 713, 743]
            assert max(data) > 0.5  # the pressure spot
        assert set(zone_lengths(84)) == {(308, 50, 45, 60, 54, 55)}

        assert sim.command({"cmd": "tactile_layout", "legacy": True})["legacy"] is True
        assert {len(d) for d in cells(88)} == {768}
        assert set(zone_lengths(92)) == {(308, 60, 54, 60, 54, 55)}
        sim.command({"cmd": "tactile_layout", "legacy": False})
        assert {len(d) for d in cells(96)} == {744}
    finally:
        sim.stop()


def test_calibration_session_holds_each_pose_then_swings_into_the_next():
    """The glove's calibration session: every pose held still for hold_s (its pinch really brings
    the coils within 5 cm), a swing between poses, the last pose held for good, a left hand mirrored."""
    import numpy as np
    from kova_sim import hand_script, worn_hand
    from kova_sim.profiles import CalibrationSession

    poses = worn_hand.calibration_poses()
    s = CalibrationSession(True, hold_s=1.0, move_s=0.3)
    for i, (name, pose) in enumerate(poses):
        t = i * 1.3
        assert np.allclose(s.angles_at(t + 0.1), pose) and np.allclose(s.angles_at(t + 0.9), pose), name
        if name.startswith("pinch_"):
            coils = worn_hand.coil_poses(pose, True)
            finger = ["index", "middle", "ring", "pinky"].index(name[6:]) + 1
            assert np.linalg.norm(np.array(coils[0][0]) - np.array(coils[finger][0])) < 0.05, name
    assert not np.allclose(s.angles_at(1.15), poses[0][1])
    assert np.allclose(s.angles_at(100.0), poses[-1][1])
    left = CalibrationSession(False, hold_s=1.0, move_s=0.3)
    assert np.allclose(left.angles_at(0.5), poses[0][1] * hand_script.MIRROR_SIGN)

    # Paced: each pose is held however long the calibration takes, until told to go on.
    p = CalibrationSession(True, move_s=0.3, paced=True)
    assert np.allclose(p.angles_at(100.0), poses[0][1])
    for i in range(1, len(poses) + 1):
        p.advance()
        t = p.moved_at
        assert not np.allclose(p.angles_at(t + 0.15), poses[min(i, len(poses) - 1)][1]) or i == len(poses)
        assert np.allclose(p.angles_at(t + 0.3), poses[min(i, len(poses) - 1)][1])
        assert np.allclose(p.angles_at(t + 1000.0), poses[min(i, len(poses) - 1)][1])

    # A wearer who reads what comes next before moving: still in the pose for after_s, then the swing.
    w = CalibrationSession(True, move_s=0.3, paced=True)
    w.advance(after_s=0.5)
    t = w.moved_at
    assert np.allclose(w.angles_at(t - 0.4), poses[0][1]) and np.allclose(w.angles_at(t), poses[0][1])
    assert not np.allclose(w.angles_at(t + 0.15), poses[1][1]) and not np.allclose(w.angles_at(t + 0.15), poses[0][1])
    assert np.allclose(w.angles_at(t + 0.3), poses[1][1])
    for bad in (-0.1, float("nan")):
        with pytest.raises(ValueError):
            w.advance(after_s=bad)


def test_glove_emf_glitch_frames():
    """Injected bad EMF frames: exactly the named samples change, in the named channel only (a
    short frame stops in the middle of it); other samples stay as the script makes them."""
    import numpy as np
    from kova_sim import emf_model as em
    from kova_sim import hand_script as hs

    sim = profile_thread("glove", side="left", serial=False).start()
    try:
        with pytest.raises(ValueError):
            sim.command({"cmd": "emf_glitch", "glitches": [{"sample": 3, "channel": 1, "kind": "cut"}]})
        with pytest.raises(ValueError):
            sim.command({"cmd": "emf_glitch", "glitches": [{"sample": 3, "channel": 5, "kind": "zero"}]})
        glitches = {4: (1, "zero"), 7: (0, "nan"), 9: (3, "short")}
        reply = sim.command({"cmd": "emf_glitch", "glitches": [
            {"sample": k, "channel": c, "kind": kind} for k, (c, kind) in glitches.items()]})
        assert reply["glitches"] == [{"sample": k, "channel": c, "kind": kind} for k, (c, kind) in sorted(glitches.items())]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        cap = read_capability(u, sim.udp_port)
        calibration = em.default_calibration()
        for seq, _ts, _frame_id, r in subscribe_samples(u, sim.udp_port, cap, "emf_raw_data", 12, 62):
            data = np.array([r.f32() for _ in range(r.var())], dtype=np.float32)
            clean = np.array(em.emf_frame(hs.coil_poses(hs.joint_angles_at(seq / 120.0, False), False), calibration,
                                          right=False), dtype=np.float32)
            if seq not in glitches:
                assert np.array_equal(data, clean), seq
                continue
            ch, kind = glitches[seq]
            block = slice(18 * ch, 18 * ch + 9)
            if kind == "short":
                assert np.array_equal(data, clean[:18 * ch + 9]), seq
                continue
            assert (np.all(data[block] == 0) if kind == "zero" else np.all(np.isnan(data[block]))), seq
            data[block] = clean[block]
            assert np.array_equal(data, clean), seq
        assert sim.command({"cmd": "emf_glitch", "clear": True})["glitches"] == []
        # Several bad channels in one frame (a zero-filled first packet but for one coil).
        sim.command({"cmd": "emf_glitch", "glitches": [{"sample": 1, "channel": c, "kind": "inf"} for c in (0, 2, 4)]})
        for seq, _ts, _frame_id, r in subscribe_samples(u, sim.udp_port, cap, "emf_raw_data", 3, 63):
            data = np.array([r.f32() for _ in range(r.var())], dtype=np.float32)
            bad = [c for c in range(5) if np.all(np.isinf(data[18 * c:18 * c + 9]))]
            assert bad == ([0, 2, 4] if seq == 1 else []), seq
    finally:
        sim.stop()


def test_glove_coil_that_comes_and_goes():
    """A coil bad in the first `count` of every `period` samples: exactly those samples carry the bad
    channel, the others are clean; refused: an unknown kind or channel, a count beyond the period."""
    import numpy as np

    sim = profile_thread("glove", side="right", serial=False).start()
    try:
        for bad in ({"channel": 2, "kind": "short", "period": 4}, {"channel": 5, "kind": "zero", "period": 4},
                    {"channel": 2, "kind": "zero", "period": 4, "count": 5}, {"channel": 2, "kind": "zero", "period": 0}):
            with pytest.raises(ValueError):
                sim.command({"cmd": "emf_glitch", "every": [bad]})
        reply = sim.command({"cmd": "emf_glitch", "every": [{"channel": 2, "kind": "zero", "period": 4, "count": 3},
                                                             {"channel": 4, "kind": "nan", "period": 10}]})
        assert reply["every"] == [{"channel": 2, "kind": "zero", "period": 4, "count": 3},
                                  {"channel": 4, "kind": "nan", "period": 10, "count": 1}]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        cap = read_capability(u, sim.udp_port)
        for seq, _ts, _frame_id, r in subscribe_samples(u, sim.udp_port, cap, "emf_raw_data", 25, 64):
            data = np.array([r.f32() for _ in range(r.var())], dtype=np.float32)
            assert np.all(data[36:45] == 0) == (seq % 4 < 3), seq
            assert np.all(np.isnan(data[72:81])) == (seq % 10 == 0), seq
            assert not np.any(np.isnan(data[:72])) and np.all(data[0:9] != 0) and np.all(data[18:27] != 0), seq
        assert sim.command({"cmd": "emf_glitch", "clear": True})["every"] == []
    finally:
        sim.stop()


def test_glove_zones_stamped_zero():
    """A tactile module without a clock: its zones frames are stamped 0, the tactile frames keep
    their stamps; switched back, the zones are stamped again."""
    sim = profile_thread("glove", side="left", serial=False).start()
    try:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        cap = read_capability(u, sim.udp_port)
        assert sim.command({"cmd": "tactile_zones", "stamp_zero": True}) == {"on": True, "stamp_zero": True}
        assert {ts for _, ts, _, _ in subscribe_samples(u, sim.udp_port, cap, "tactile_zones", 5, 65)} == {0}
        assert all(ts > 0 for _, ts, _, _ in subscribe_samples(u, sim.udp_port, cap, "tactile", 5, 66))
        sim.command({"cmd": "tactile_zones", "stamp_zero": False})
        assert all(ts > 0 for _, ts, _, _ in subscribe_samples(u, sim.udp_port, cap, "tactile_zones", 5, 67))
    finally:
        sim.stop()


def test_glove_imu_glitch_samples():
    """Injected bad IMU samples: a NaN or infinite reading of the named sample only, and stamps (the
    first plus 10 ms a sample) off on one sample or from one on."""
    sim = profile_thread("glove", side="right", serial=False).start()
    try:
        with pytest.raises(ValueError):
            sim.command({"cmd": "imu_glitch", "glitches": [{"site": "wrist", "sample": 1, "kind": "gyro_nan"}]})
        sim.command({"cmd": "imu_glitch", "glitches": [
            {"site": "thumb", "sample": 2, "kind": "gyro_nan"}, {"site": "thumb", "sample": 3, "kind": "accel_inf"},
            {"site": "thumb", "sample": 5, "kind": "stamp_one", "offset_us": -1_000_000},
            {"site": "thumb", "sample": 7, "kind": "stamp_step", "offset_us": 7_200_000_000},
            {"site": "index", "sample": 4, "kind": "gyro_inf"}]})
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        cap = read_capability(u, sim.udp_port)
        samples = subscribe_samples(u, sim.udp_port, cap, "imu_raw/thumb", 10, 70)
        t0 = samples[0][1]
        for seq, ts, _frame_id, r in samples:
            v = [struct.unpack_from("<d", r.d, r.p + 8 * i)[0] for i in range(4 + 9 + 3 + 9 + 3)]
            gyro, acc = v[13:16], v[25:28]
            assert all(math.isnan(g) for g in gyro) == (seq == 2), seq
            assert all(math.isinf(a) for a in acc) == (seq == 3), seq
            assert all(map(math.isfinite, gyro + acc)) == (seq not in (2, 3)), seq
            want = t0 + 10_000 * seq + (-1_000_000 if seq == 5 else 0) + (7_200_000_000 if seq >= 7 else 0)
            assert ts == want, seq
    finally:
        sim.stop()


@pytest.mark.parametrize("kind,status,answer", [
    ("status", 12, (12, None)), ("status", 3, (3, None)), ("undecodable", None, (0, b"KOVAEXAMPLE00001\xff")),
    ("empty", None, (0, b"")), ("silent", None, None)])
def test_serial_number_answers_only_its_own_get_for_the_requests_asked(kind, status, answer):
    """The first `times` GETs of "serial_number" get the answer; its resent copies the same; every
    other GET and the later ones the device's own."""
    t = profile_thread("example").start()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(0.5)
    try:
        caps = read_capability(u, t.udp_port)
        sn_rid, other_rid = caps["serial_number"][1], caps["test_value"][1]
        reply = t.command({"cmd": "serial_number_answer", "kind": kind, "status": status, "times": 2})
        assert reply["answer"] == {"kind": kind, "status": status, "times": 2, "answered": 0}

        def get(seq, rid):
            try:
                body = request(u, t.udp_port, 0x20, seq, b"\x01" + wire.varint(seq) + wire.varint(rid))
            except socket.timeout:
                return None
            st = struct.unpack_from("<H", body)[0]
            if st:
                return st, None
            r = Reader(body, 5)
            n = r.var()
            return 0, body[r.p:r.p + n]

        assert get(300, other_rid) is not None and get(300, other_rid)[0] == 0
        assert [get(seq, sn_rid) for seq in (301, 301, 302, 303)] == [answer, answer, answer, (0, b"KOVAEXAMPLE00001")]
        with pytest.raises(Exception, match="needs a status"):
            t.command({"cmd": "serial_number_answer", "kind": "status"})
        with pytest.raises(Exception, match="no such"):
            t.command({"cmd": "serial_number_answer", "kind": "busy"})
        assert t.command({"cmd": "serial_number_answer", "clear": True}) == {"answer": None}
    finally:
        u.close()
        t.stop()
