"""Device profiles for the simulator: glove (device type 1), second-generation hand (2) and the
example device (254).

A profile is a capability (node types and nodes, served over NODE_TYPES and NODE_LIST pages), the
current values of its resources and the streams it produces once subscribed. Values and samples
are written by the small postcard encoders below, from the message layouts, not by the SDK's codecs.

    sim = profile_thread("hand2").start()

or as a process: ``python3 -m kova_sim --profile hand2 [--rate realtime_stream=500]``.
"""

import asyncio
import math
import struct

from . import wire
from .device import Device, Simulator
from .device_log import log_sample

# Access bits of a resource.
GET, SET, SUB, PUB, EXEC = 1, 2, 4, 8, 16

# Device status codes used in refusals.
ST_BAD_ARGUMENT, ST_NOT_FOUND, ST_ACCESS_DENIED, ST_BAD_VERSION, ST_DESERIALIZE = 2, 3, 4, 6, 14


# -- postcard encoders ------------------------------------------------------------------------
def p_u8(v):
    return bytes([v & 0xFF])


def p_bool(v):
    return b"\x01" if v else b"\x00"


def p_uvar(v):
    return wire.varint(v)


def p_ivar(v):
    return wire.varint((v << 1) ^ (v >> 63))  # zigzag


def p_f32(v):
    return struct.pack("<f", v)


def p_f64(v):
    return struct.pack("<d", v)


def p_str(s):
    b = s.encode()
    return wire.varint(len(b)) + b


def p_bytes(b):
    return wire.varint(len(b)) + bytes(b)


def p_seq(items, enc):
    return wire.varint(len(items)) + b"".join(enc(x) for x in items)


def p_header(seq, timestamp_us, frame_id=""):
    return p_uvar(seq) + p_uvar(timestamp_us) + p_str(frame_id)


def enc_imu(k, ts, frame_id):
    a = 0.01 * k
    quat = (0.0, 0.0, math.sin(a / 2), math.cos(a / 2))
    cov = [0.0] * 9
    return (p_header(k, ts, frame_id) + b"".join(p_f64(x) for x in quat) + b"".join(p_f64(x) for x in cov)
            + b"".join(p_f64(x) for x in (0.01, 0.02, 0.03)) + b"".join(p_f64(x) for x in cov)
            + b"".join(p_f64(x) for x in (0.0, 0.0, 9.81)) + b"".join(p_f64(x) for x in cov))


TACTILE_ROWS, TACTILE_COLS = 24, 31
ZONE_LENGTHS = (308, 50, 45, 60, 54, 55)          # palm, thumb, index, middle, ring, pinky
LEGACY_ZONE_LENGTHS = (308, 60, 54, 60, 54, 55)
INVALID_CELLS = (0, 30, 372, 713, 743)             # cells a glove marks invalid (negative values)


class TactileScript:
    """The glove's tactile streams: 24 x 31 calibrated cells with a pressure spot circling the grid and a
    few invalid cells (-1.0), and the six zone vectors. `legacy` switches both to the old layouts
    (768 cells; zones of 308, 60, 54, 60, 54, 55) as older firmware sends them."""

    def __init__(self, legacy=False, rate_hz=100.0):
        self.legacy = legacy
        self.rate_hz = rate_hz
        self.zones_on = True  # off: the zones stream sends nothing (a failed tactile module)
        self.zones_stamp_zero = False  # a tactile module that stamps its zones frames 0

    def cells(self, k):
        t = k / self.rate_hz
        r0 = TACTILE_ROWS / 2 + 7 * math.sin(0.5 * t)
        c0 = TACTILE_COLS / 2 + 10 * math.cos(0.5 * t)
        out = []
        for i in range(TACTILE_ROWS * TACTILE_COLS):
            r, c = divmod(i, TACTILE_COLS)
            out.append(2.0 * math.exp(-((r - r0) ** 2 + (c - c0) ** 2) / 8.0))
        for i in INVALID_CELLS:
            out[i] = -1.0
        return out

    def tactile(self, k, ts):
        data = self.cells(k)
        if self.legacy:
            data = data + [0.0] * 24
        return p_header(k, ts, "tactile") + p_seq(data, p_f32)

    def zones(self, k, ts):
        if not self.zones_on:
            return None
        lengths = LEGACY_ZONE_LENGTHS if self.legacy else ZONE_LENGTHS
        t = k / self.rate_hz
        body = b""
        for z, n in enumerate(lengths):
            level = 0.5 + 0.5 * math.sin(t + z)
            body += p_seq([level * (j % 7) / 6.0 for j in range(n)], p_f32)
        return p_header(k, 0 if self.zones_stamp_zero else ts, "tactile_zones") + body


def enc_tactile_frame(k, ts, n=744):
    """A plain tactile frame of n cells (fixed pattern), for profiles that only need the type."""
    return p_header(k, ts, "tactile") + p_seq([((i + k) % 100) / 100.0 for i in range(n)], p_f32)


def enc_tactile_zones(k, ts):
    zone = [((k + i) % 10) / 10.0 for i in range(8)]
    return p_header(k, ts, "tactile_zones") + b"".join(p_seq(zone, p_f32) for _ in range(6))


def enc_realtime_entry(nid, k):
    return (p_u8(nid) + p_uvar(0x0237) + p_f32(0.001 * k + 0.01 * nid) + p_f32(0.1) + p_f32(0.05 * nid)
            + p_f32(0.2) + p_f32(24.0) + p_f32(35.5) + p_uvar(0))


def enc_realtime_stream(k, ts, joints=20):
    return p_header(k, ts, "hand") + p_u8(joints) + p_seq(list(range(1, joints + 1)), lambda n: enc_realtime_entry(n, k))


def enc_tactile_node_array(k, ts):
    def node(i):
        return p_u8(i) + p_bool(True) + p_bytes(bytes((i * 7 + k + j) % 256 for j in range(32)))
    return p_header(k, ts, "tactile") + p_uvar(k) + p_seq(list(range(5)), node)


def enc_hw_version(major, minor, patch):
    return p_u8(major) + p_u8(minor) + p_u8(patch)


def enc_mit_params(joints=20):
    return p_seq([(10.0, 0.5)] * joints, lambda kd: p_f32(kd[0]) + p_f32(kd[1]))


def enc_effort_limit(joints=20):
    return p_seq([1.5] * joints, p_f32)


def enc_comm_diag():
    def transfer():
        return p_uvar(1000) + p_uvar(2) + p_uvar(100) + p_u8(0)

    def node_diag():
        return p_u8(1) + p_u8(1) + p_uvar(3) + p_uvar(1000) + p_uvar(998) + p_uvar(2) + p_u8(99) + p_uvar(100)

    def finger():
        return (b"".join(p_uvar(v) for v in (5000, 4990, 80000, 79000, 1, 0, 0)) + p_uvar(100) + p_uvar(99)
                + p_uvar(64) + p_uvar(63) + p_uvar(0) + b"".join(transfer() for _ in range(5))
                + b"".join(node_diag() for _ in range(5)))
    return b"".join(finger() for _ in range(5))


# -- profiles ---------------------------------------------------------------------------------
class Resource:
    """One resource of a node type. `value`: bytes answered to GET; `stream`: (rate_hz, fn(k, ts) -> bytes)."""

    def __init__(self, rid, path, schema_id, access, value=None, stream=None, priority=2, internal=False,
                 on_get=None, on_set=None):
        self.rid, self.path, self.schema_id, self.access = rid, path, schema_id, access
        self.value, self.stream, self.priority, self.internal = value, stream, priority, internal
        # on_get() -> bytes, or None to refuse; on_set(value, seq) -> status, or None to leave unanswered.
        self.on_get, self.on_set = on_get, on_set


class Profile:
    def __init__(self, name, discover_code, node_types, nodes, types_per_page=1, nodes_per_page=16):
        self.name = name
        self.discover_code = discover_code
        self.node_types = node_types  # [(type_id, [Resource])]
        self.nodes = nodes  # [(node_id, type_id, path)]
        self.types_per_page = types_per_page
        self.nodes_per_page = min(nodes_per_page, 16)

    def resource(self, node_id, rid):
        types = dict(self.node_types)
        for nid, tid, _ in self.nodes:
            if nid == node_id:
                for r in types.get(tid, []):
                    if r.rid == rid:
                        return r
        return None

    def full_paths(self):
        """(full path, node id, Resource) of every resource, in node order."""
        types = dict(self.node_types)
        out = []
        for nid, tid, npath in self.nodes:
            for r in types.get(tid, []):
                out.append(((npath + "/" + r.path) if npath and r.path else (npath or r.path), nid, r))
        return out

    @staticmethod
    def _pages(items, per_page):
        return [items[i:i + per_page] for i in range(0, len(items), per_page)] or [[]]

    def node_types_page(self, index):
        pages = self._pages(self.node_types, self.types_per_page)
        if index >= len(pages):
            return None
        body = p_uvar(0) + p_u8(len(pages)) + p_u8(index) + p_uvar(len(pages[index]))
        for type_id, resources in pages[index]:
            body += p_u8(type_id) + p_uvar(len(resources))
            for r in resources:
                body += (p_uvar(r.rid) + p_str(r.path) + p_u8(r.access) + p_uvar(r.schema_id) + p_uvar(r.priority)
                         + p_bool(r.internal))
        return body

    def node_list_page(self, index):
        pages = self._pages(self.nodes, self.nodes_per_page)
        if index >= len(pages):
            return None
        body = p_uvar(0) + p_u8(len(pages)) + p_u8(index) + p_uvar(len(pages[index]))
        for node_id, type_id, path in pages[index]:
            body += p_uvar(node_id) + p_u8(type_id) + p_str(path)
        return body


def LOG(rid):
    """The firmware's own log: raw bytes (schema 0), a few records a second."""
    return Resource(rid, "log", 0, SUB, stream=(20.0, log_sample))


def _str_value(s):
    return p_str(s)


EMF_RATE_HZ = 120.0
IMU_RATE_HZ = 100.0
GLOVE_SITES = ["palm", "thumb", "index", "middle", "ring", "pinky"]


class EmfScript:
    """The raw EMF frames of the scripted hand, computed on demand and kept for a while: one frame
    costs about a millisecond, and several subscribers of the stream share them."""

    KEEP = 1024

    def __init__(self, calibration, right, rate_hz=EMF_RATE_HZ):
        self.calibration, self.right, self.rate_hz = calibration, right, rate_hz
        self.frames = {}
        self.session = None  # a CalibrationSession being played in wall time, or a HeldPose
        # sample index -> [(channel, kind)]: bad frames as a worn glove has them (one coil, or all
        # but one in a zero-filled first packet)
        self.glitches = {}
        # channel -> (kind, monotonic end or None): a coil gone bad in every frame, for good or a while
        self.dead = {}
        # channel -> (kind, period, count): a coil bad in `count` of every `period` samples (the
        # first `count` of each period), one that comes and goes
        self.every = {}
        self.feedback_phase = (0.0, 0.0, 0.0)  # the transmitter drive's phases (radians)

    def data(self, k):
        import time
        data = self.clean_data(k)
        for channel, kind in self.glitches.get(k, ()):
            data = glitched(data, channel, kind)
        now = time.monotonic()
        for channel, (kind, until) in sorted(self.dead.items()):
            if until is None or now < until:
                data = glitched(data, channel, kind)
        for channel, (kind, period, count) in sorted(self.every.items()):
            if k % period < count:
                data = glitched(data, channel, kind)
        return data

    def clean_data(self, k):
        if isinstance(self.session, HeldPose):
            if getattr(self.session, "data", None) is None:
                from . import emf_model
                self.session.data = emf_model.emf_frame(self.session.poses, self.calibration, right=self.right)
            return self.session.data
        if self.session is not None:
            from . import emf_model
            return emf_model.emf_frame(self.session.coil_poses_now(), self.calibration, right=self.right)
        data = self.frames.get(k)
        if data is None:
            from . import emf_model, hand_script
            poses = hand_script.coil_poses(hand_script.joint_angles_at(k / self.rate_hz, self.right), self.right)
            data = emf_model.emf_frame(poses, self.calibration, feedback_phase=self.feedback_phase, right=self.right)
            self.frames[k] = data
            while len(self.frames) > self.KEEP:
                del self.frames[next(iter(self.frames))]
        return data

    def sample(self, k, ts):
        from . import emf_model
        return emf_model.encode_emf_raw_data(k, ts, "emf", self.data(k))


GLITCH_KINDS = ("zero", "nan", "short", "inf", "flip", "huge", "huge_one", "zero_one", "phase_pi", "feedback_phase_pi")


def glitched(data, channel, kind):
    """A copy of one raw EMF frame with one channel gone bad: its amplitudes all zero (a coil
    cable moving, a zero-filled packet), NaN, infinite, sign-flipped, overdriven (x1e17, the whole
    channel or its first coupling), or the frame cut short in the middle of the channel's block
    (which takes the later channels and the transmitter feedback with it). Single values: the
    channel's first coupling amplitude zero (zero_one) or its phase off by pi (phase_pi), or the
    transmitter feedback phase of coil `channel` off by pi (feedback_phase_pi)."""
    start = 18 * channel
    if start >= len(data):  # already cut short before this channel
        return list(data)
    if kind == "short":
        return list(data[:start + 9])
    out = list(data)
    if kind == "feedback_phase_pi":
        out[len(out) - 3 + channel] += math.pi
        return out
    if kind in ("zero_one", "phase_pi"):
        if kind == "zero_one":
            out[start] = 0.0
        else:
            out[start + 9] += math.pi
        return out
    block = out[start:start + 9]
    if kind == "flip":
        block = [-v for v in block]
    elif kind == "huge":
        block = [v * 1e17 for v in block]
    elif kind == "huge_one":
        block[0] *= 1e17
    else:
        block = [{"zero": 0.0, "nan": float("nan"), "inf": float("inf")}[kind]] * 9
    out[start:start + 9] = block
    return out


class CalibrationSession:
    """A wearer walking the calibration poses: each held still for `hold_s`, then a swing through an
    open hand lasting `move_s` into the next; the last pose is held for good. The wearer has
    worn_hand's hand, the one calibration is to recover. With scale_last, a fault of the glove in the
    last pose: the coil positions read scaled by that factor about their mean (0: one spot),
    orientations still right. Paced, the wearer holds each pose until `advance()` (the calibration
    took it) and then swings into the next: a slow machine cannot leave the wearer poses ahead."""

    def __init__(self, right, hold_s=1.5, move_s=0.3, poses=None, scale_last=None, paced=False):
        import time
        from . import worn_hand
        self.right, self.hold_s, self.move_s = right, float(hold_s), float(move_s)
        self.scale_last = None if scale_last is None else float(scale_last)
        self.poses = [p for _, p in worn_hand.calibration_poses()] if poses is None else poses
        self.start = time.monotonic()
        self.paced = bool(paced)
        self.pose, self.moved_at = 0, None  # paced: the pose held or moved into, since when

    def advance(self, after_s=0.0):
        """Paced: the swing into the next pose starts after_s from now (the wearer reads what comes
        next, still in the pose); the last pose is kept."""
        import time
        if after_s < 0 or after_s != after_s:
            raise ValueError(f"after_s must be a number of seconds, not {after_s!r}")
        if self.pose < len(self.poses) - 1:
            self.pose += 1
            self.moved_at = time.monotonic() - self.start + after_s

    def _paced_right_angles_at(self, t):
        import numpy as np
        from . import worn_hand
        a = np.array(self.poses[self.pose], dtype=float)
        if self.moved_at is None or t - self.moved_at >= self.move_s:
            return a
        s = max(0.0, t - self.moved_at) / self.move_s
        prev = np.array(self.poses[self.pose - 1], dtype=float)
        mid = worn_hand.SWING
        return prev + (mid - prev) * (2 * s) if s < 0.5 else mid + (a - mid) * (2 * s - 1)

    def right_angles_at(self, t):
        """The 21 joint angles at t seconds, as of a right hand."""
        import numpy as np
        from . import worn_hand
        if self.paced:
            return self._paced_right_angles_at(t)
        period = self.hold_s + self.move_s
        i = int(t // period)
        if i >= len(self.poses) - 1:
            return np.array(self.poses[-1], dtype=float)
        u = t - i * period
        a = np.array(self.poses[i], dtype=float)
        if u > self.hold_s:
            # out to the open swing pose and on to the next pose
            s = (u - self.hold_s) / self.move_s
            mid = worn_hand.SWING
            nxt = np.array(self.poses[i + 1], dtype=float)
            a = a + (mid - a) * (2 * s) if s < 0.5 else mid + (nxt - mid) * (2 * s - 1)
        return a

    def angles_at(self, t):
        """The 21 joint angles at t seconds of the glove's side (a left hand mirrors the right's)."""
        from . import hand_script
        a = self.right_angles_at(t)
        return a if self.right else a * hand_script.MIRROR_SIGN

    def coil_poses_now(self):
        import time
        from . import worn_hand
        t = time.monotonic() - self.start
        poses = worn_hand.coil_poses(self.right_angles_at(t), self.right)
        last = (self.pose == len(self.poses) - 1 and (self.moved_at is None or t - self.moved_at >= self.move_s) if self.paced
                else t >= (len(self.poses) - 1) * (self.hold_s + self.move_s))
        if self.scale_last is not None and last:
            c = tuple(sum(p[k] for p, _ in poses) / len(poses) for k in range(3))
            poses = [(tuple(c[k] + self.scale_last * (p[k] - c[k]) for k in range(3)), q) for p, q in poses]
        return poses


class HeldPose:
    """A hand held still at 21 joint angles (as of a right hand; a left glove's wearer holds the
    mirror image), of the glove's built-in hand model or of worn_hand's hand (the hand a
    calibration recovers)."""

    def __init__(self, right, angles, hand="builtin"):
        import numpy as np
        from . import hand_script, worn_hand
        if hand not in ("builtin", "worn"):
            raise ValueError(f"hand must be 'builtin' or 'worn', got {hand!r}")
        a = np.array(angles, dtype=float)
        if a.shape != (21,):
            raise ValueError(f"expected 21 joint angles, got {len(a)}")
        self.poses = (worn_hand.coil_poses(a, right) if hand == "worn"
                      else hand_script.coil_poses(a if right else a * hand_script.MIRROR_SIGN, right))

    def coil_poses_now(self):
        return self.poses


def imu_motion(index):
    """Start orientation and constant body rate (rad/s) of the glove's IMU at site `index`."""
    from . import emf_model
    if index == 0:  # the palm lies level and turns about the vertical
        return (0.0, 0.0, 0.0, 1.0), (0.0, 0.0, 0.3)
    start = emf_model.qnormalise((0.1 * index, 0.05 * (index - 2), 0.02 * index, 1.0))
    return start, (0.2 + 0.05 * index, -0.1 + 0.03 * index, 0.15 - 0.02 * index)


# Absurd but finite gyroscope rates (rad/s, all three axes), and a first acceleration (m/s^2).
IMU_GYRO_RATES = {"gyro_100": 100.0, "gyro_1000": 1000.0, "gyro_1e30": 1e30, "gyro_fltmax": 3.4028234663852886e38}
IMU_GLITCH_KINDS = ("gyro_nan", "gyro_inf", "accel_nan", "accel_inf", "accel_1e30", "stamp_step", "stamp_one",
                    "unread_nan", "lost") + tuple(IMU_GYRO_RATES)


class ImuScript:
    """Bad samples of the glove's IMUs: glitches[(site index, sample)] = (kind, offset_us). A NaN or
    infinite gyroscope or accelerometer reading (all three axes), an absurd finite one (IMU_GYRO_RATES,
    accel_1e30), a stamp off by offset_us from that sample on (stamp_step, a clock step) or on that
    sample only (stamp_one), NaN in the fields the host filter does not read (the orientation and
    the covariances) from that sample on (unread_nan), or the sample never sent (lost: a link that
    drops the packet; the later samples keep their stamps)."""

    def __init__(self):
        self.glitches = {}


def imu_sampler(index, frame_id, rate_hz=IMU_RATE_HZ, script=None):
    """fn(k, ts): sample k of the sensor turning as imu_motion(index) says, as emf_model.imu_script
    would give it, stamped when it was taken (the stream's first stamp plus k periods: a late
    sender's catch-up burst keeps the sensor's own stamps), with the bad samples of `script`."""
    from . import emf_model as em
    start, omega = imu_motion(index)
    first = []

    def sample(k, ts):
        rate = sample.rate_hz  # the stream's rate, which a device's rate setting may change
        if k == 0 or not first:
            first[:] = [ts - round(k * 1e6 / rate)]
        q = em.qnormalise(em.qmul(start, em.qexp_half(omega, k / rate)))
        acc, gyro = em.imu_sample(q, omega)
        stamp = first[0] + round(k * 1e6 / rate)
        if script is not None:
            stamp += sum(off for (site, n), (kind, off) in script.glitches.items()
                         if site == index and kind == "stamp_step" and n <= k)
            unread = any(site == index and kind == "unread_nan" and n <= k for (site, n), (kind, _) in script.glitches.items())
            kind, off = script.glitches.get((index, k), (None, 0))
            if kind == "lost":
                return None
            bad = {"nan": float("nan"), "inf": float("inf"), "1e30": 1e30}
            if kind in ("gyro_nan", "gyro_inf"):
                gyro = (bad[kind[5:]],) * 3
            elif kind in IMU_GYRO_RATES:
                gyro = (IMU_GYRO_RATES[kind],) * 3
            elif kind in ("accel_nan", "accel_inf", "accel_1e30"):
                acc = (bad[kind[6:]],) * 3
            elif kind == "stamp_one":
                stamp += off
            if unread:
                nan = float("nan")
                return em.encode_imu_data(k, max(stamp, 0), frame_id, acc, gyro, orientation=(nan,) * 4,
                                          orientation_covariance=(nan,) * 9, angular_velocity_covariance=(nan,) * 9,
                                          linear_acceleration_covariance=(nan,) * 9)
        return em.encode_imu_data(k, max(stamp, 0), frame_id, acc, gyro)
    sample.rate_hz = rate_hz
    return sample


def glove(serial_number="KOVAGLOVE0000001", side="left", tactile_legacy=False):
    if side not in ("left", "right"):
        raise ValueError(f"hand side must be 'left' or 'right', got {side!r}")
    from . import emf_model
    calibration = emf_model.default_calibration()
    emf = EmfScript(calibration, side == "right")
    # Ready before the first SUB, as a glove's first frame is: computed there, its imports and hand
    # model would hold that SUB's first frame and every answer after it for a few hundred ms.
    emf.clean_data(0)
    tactile = TactileScript(legacy=tactile_legacy)
    root = [
        Resource(0x01, "serial_number", 12, GET, _str_value(serial_number)),
        Resource(0x02, "firmware_version", 12, GET, _str_value("1.2.3")),
        Resource(0x03, "ip_address", 12, GET | SET, _str_value("192.168.1.50")),
        Resource(0x04, "data_port", 2, GET | SET, p_uvar(9000)),
        Resource(0x05, "hand_side", 12, GET, _str_value(side)),
        Resource(0x06, "reboot", 0, EXEC),
        Resource(0x10, "tactile", 0x0100, SUB, stream=(tactile.rate_hz, tactile.tactile)),
        Resource(0x11, "tactile_zones", 0x0102, SUB, stream=(tactile.rate_hz, tactile.zones)),
        Resource(0x12, "emf_raw_data", 0x0104, SUB, stream=(EMF_RATE_HZ, emf.sample)),
        Resource(0x13, "emf_calib_data", 0x010A, GET, emf_model.encode_emf_calibration_data(calibration)),
        LOG(0x30),
    ]
    imu_script = ImuScript()
    imu = [Resource(0x20 + i, site, 0x0105, SUB, stream=(IMU_RATE_HZ, imu_sampler(i, site, script=imu_script)))
           for i, site in enumerate(GLOVE_SITES)]
    prof = Profile("glove", 1, [(1, root), (2, imu)], [(0, 1, ""), (1, 2, "imu_raw")])
    prof.emf_script = emf
    prof.imu_script = imu_script
    prof.tactile_script = tactile
    return prof


JOINT_ACTIONS = ["enable", "disable", "emergency_stop", "clear_fault", "set_origin", "clear_origin"]
FINGERS = ["thumb", "index", "middle", "ring", "pinky"]
HAND2_ACTIONS = ["motor_enable", "motor_disable", "clear_fault", "set_origin", "clear_origin", "emergency_stop"]


# A joint's effort limit as firmware may declare it: (schema identifier, name, value as one limit,
# postcard bytes of it). One joint of the typed hand per row, in joint order; the others f32.
JOINT_LIMIT_TYPES = [
    (0x09, "f32", 1.5, p_f32(1.5)), (0x0A, "f64", 1.5, p_f64(1.5)), (0x01, "u8", 2, p_u8(2)),
    (0x02, "u16", 2, p_uvar(2)), (0x03, "u32", 3, p_uvar(3)), (0x04, "u64", 3, p_uvar(3)), (0x05, "i8", 2, p_u8(2)),
    (0x06, "i16", 2, p_ivar(2)), (0x07, "i32", 2, p_ivar(2)), (0x08, "i64", 2, p_ivar(2)),
    (0x0B, "bool", True, p_bool(True)), (0x0C, "str", "1.5", p_str("1.5")), (0x11, "list_u8", [2], p_bytes(b"\x02")),
    (0x12, "list_u16", [2], p_seq([2], p_uvar)), (0x13, "list_i16", [2], p_seq([2], p_ivar)),
    (0x14, "list_f32", [1.5], p_seq([1.5], p_f32)), (0x0144, "own", [1.5], p_seq([1.5], p_f32)),
    (0x00, "untyped", 1.5, p_f32(1.5)),
]


def hand2(serial_number="KOVAHAND20000001", limits=True, single=False, plain=False, typed=False):
    """limits False: a hand without the effort limits and MIT parameters (whole-hand and per joint).
    single: each joint also takes its own MIT parameters (MitParam) and commands (JointCommand), and
    its effort limit as an f64.
    plain: firmware that declares the limits and MIT parameters with plain number types: the
    whole-hand limits and the MIT parameters as lists of f32 (kp, kd of one joint after the
    other), each joint's limit as an i16 and its MIT parameters as a list of two f32; each joint
    also takes its own commands (JointCommand).
    typed: each joint's limit declared in another type (JOINT_LIMIT_TYPES, in joint order): every
    number type, bool and str, lists of one of each list type, the hand's own record and none."""
    root = [
        Resource(0x01, "serial_number", 12, GET, _str_value(serial_number)),
        Resource(0x02, "firmware_version", 12, GET, _str_value("2.0.1")),
        Resource(0x03, "ip_address", 12, GET | SET, _str_value("192.168.1.60")),
        Resource(0x04, "hw_version", 0x011B, GET, enc_hw_version(1, 0, 2)),
        Resource(0x05, "comm_diag/hand", 0x011A, GET, enc_comm_diag()),
        Resource(0x06, "reboot", 0, EXEC),
        Resource(0x07, "mit_params", 0x0118, GET | SET, enc_mit_params()),
        Resource(0x08, "effort_limit", 0x0144, GET | SET, enc_effort_limit()),
        Resource(0x09, "handedness", 0x01, GET, p_u8(2)),  # 0 generic, 1 left, 2 right
        Resource(0x10, "imu", 0x0105, SUB, stream=(100.0, lambda k, ts: enc_imu(k, ts, "imu"))),
        Resource(0x11, "tactile_data", 0x0119, SUB, stream=(100.0, enc_tactile_node_array)),
        Resource(0x12, "realtime_stream", 0x0123, SUB, stream=(1000.0, lambda k, ts: enc_realtime_stream(k, ts))),
        Resource(0x13, "joint_command", 0x013B, PUB),
        LOG(0x30),
    ]
    # The whole-hand broadcast actions.
    root += [Resource(0x20 + i, a, 0, EXEC) for i, a in enumerate(HAND2_ACTIONS)]
    joint = [Resource(0x40 + i, a, 0, EXEC) for i, a in enumerate(JOINT_ACTIONS)]
    # The origin control word (1 set, 2 clear) and the motor switches of each joint.
    joint += [Resource(0x46, "od/aux/set_origin_ctrl", 3, SET), Resource(0x47, "motor_enable", 0, EXEC),
              Resource(0x48, "motor_disable", 0, EXEC)]
    # Error code (u16), status word (u32) and effort limit (f32, amperes) of each joint.
    joint += [Resource(0x49, "error_code", 0x02, GET, p_uvar(0)), Resource(0x4A, "status_word", 0x03, GET, p_uvar(0)),
              Resource(0x4B, "effort_limit", 0x09, GET | SET, p_f32(1.5))]
    if single:
        joint = [r for r in joint if r.path != "effort_limit"]
        joint += [Resource(0x4B, "effort_limit", 0x0A, GET | SET, p_f64(1.5)),
                  Resource(0x4C, "mit_param", 0x0110, GET | SET, p_f32(5.0) + p_f32(0.1)),
                  Resource(0x4D, "command", 0x013A, PUB)]
    if plain:
        root = [r for r in root if r.path not in ("mit_params", "effort_limit")]
        root += [Resource(0x07, "mit_params", 0x14, GET | SET, p_seq([10.0, 0.5] * 20, p_f32)),
                 Resource(0x08, "effort_limit", 0x14, GET | SET, enc_effort_limit())]
        joint = [r for r in joint if r.path != "effort_limit"]
        joint += [Resource(0x4B, "effort_limit", 0x06, GET | SET, p_ivar(2)),
                  Resource(0x4C, "mit_param", 0x14, GET | SET, p_seq([5.0, 0.1], p_f32)),
                  Resource(0x4D, "command", 0x013A, PUB)]
    if not limits:
        root = [r for r in root if r.path not in ("mit_params", "effort_limit")]
        joint = [r for r in joint if r.path != "effort_limit"]
    nodes = [(0, 1, "")] + [(1 + 4 * f + s, 2, f"{finger}/S{s + 1}") for f, finger in enumerate(FINGERS)
                            for s in range(4)]
    types = [(1, root), (2, joint)]
    if typed:  # a node type per joint: its limit's declaration is its own
        bare = [r for r in joint if r.path != "effort_limit"]
        for i, (sid, _, _, value) in enumerate(JOINT_LIMIT_TYPES):
            types.append((3 + i, bare + [Resource(0x4B, "effort_limit", sid, GET | SET, value)]))
            nodes[1 + i] = (nodes[1 + i][0], 3 + i, nodes[1 + i][2])
    return Profile("hand2", 2, types, nodes)


def gripper(serial_number="KOVAGRIPPER00001"):
    """A device of no known class (type 0x2A) with six joints: effort limits and MIT parameters of
    the hand's message types, one entry per joint, at the device and under a "gripper" node."""
    six_limits = p_seq([0.5, 1.0, 1.5, 2.0, 2.5, 3.0], p_f32)
    six_mit = p_seq([(1.0 + k, 0.1 * k) for k in range(6)], lambda kd: p_f32(kd[0]) + p_f32(kd[1]))
    root = [
        Resource(0x01, "serial_number", 12, GET, _str_value(serial_number)),
        Resource(0x02, "effort_limit", 0x0144, GET | SET, six_limits),
        Resource(0x03, "limits", 0x0144, GET | SET, six_limits),
    ]
    node = [Resource(0x10, "effort_limit", 0x0144, GET | SET, six_limits),
            Resource(0x11, "mit_params", 0x0118, GET | SET, six_mit)]
    return Profile("gripper", 0x2A, [(1, root), (2, node)], [(0, 1, ""), (1, 2, "gripper")])


def example(serial_number="KOVAEXAMPLE00001"):
    root = [
        Resource(0x01, "serial_number", 12, GET, _str_value(serial_number)),
        Resource(0x02, "test_value", 3, GET | SET, p_uvar(42)),
        Resource(0x03, "test_sub", 3, SUB, stream=(10.0, lambda k, ts: p_uvar(k))),
        LOG(0x30),
    ]
    return Profile("example", 254, [(1, root)], [(0, 1, "")])


def bench(types=10, per_type=20, types_per_page=3):
    """`types` node types of `per_type` resources each, one node per type, several pages."""
    node_types = [(t + 1, [Resource(0x100 * (t + 1) + i, f"r{i}", 3, GET | SET, p_uvar(i)) for i in range(per_type)])
                  for t in range(types)]
    nodes = [(t + 1, t + 1, f"n{t}") for t in range(types)]
    return Profile("bench", 254, node_types, nodes, types_per_page=types_per_page, nodes_per_page=4)


def rows(serial_number="KOVAROWS00000001"):
    """One readable resource per primitive kind and several message types, the identifiers a host
    must refuse to read, a write-only one, a nested node and two streams."""
    prim = [
        (0x01, "u8", p_u8(200)), (0x02, "u16", p_uvar(65535)), (0x03, "u32", p_uvar(2**32 - 1)),
        (0x04, "u64", p_uvar(2**64 - 1)), (0x05, "i8", p_u8(-5 & 0xFF)), (0x06, "i16", p_ivar(-300)),
        (0x07, "i32", p_ivar(-70000)), (0x08, "i64", p_ivar(-2**63)), (0x09, "f32", p_f32(0.1)),
        (0x0A, "f64", p_f64(0.1)), (0x0B, "bool", p_bool(True)), (0x0C, "str", p_str("h\u00e9llo")),
        (0x11, "list_u8", p_bytes(b"\x00\x01\xff")), (0x12, "list_u16", p_seq([1, 65535], p_uvar)),
        (0x13, "list_i16", p_seq([-1, 300], p_ivar)), (0x14, "list_f32", p_seq([0.5, 0.1], p_f32)),
    ]
    root = [Resource(0x01 + i, path, sid, GET, value) for i, (sid, path, value) in enumerate(prim)]
    refused = [(0x15, "list_f64"), (0x0D, "sid_0d"), (0x0000, "untyped"), (0x8002, "emf_pose"),
               (0x9001, "example_out")]
    root += [Resource(0x20 + i, path, sid, GET | SUB, p_u8(1), stream=(20.0, lambda k, ts: p_u8(k & 0xFF)))
             for i, (sid, path) in enumerate(refused)]
    root += [
        Resource(0x30, "imu", 0x0105, GET, enc_imu(7, 1234, "imu")),
        Resource(0x31, "hw_version", 0x011B, GET, enc_hw_version(1, 0, 2)),
        Resource(0x32, "mit_params", 0x0118, GET, enc_mit_params()),
        Resource(0x33, "effort_limit", 0x0144, GET, enc_effort_limit()),
        Resource(0x34, "comm_diag", 0x011A, GET, enc_comm_diag()),
        Resource(0x35, "tactile", 0x0100, GET, enc_tactile_frame(3, 99, n=64)),
        Resource(0x36, "zones", 0x0102, GET, enc_tactile_zones(1, 2)),
        Resource(0x37, "node_array", 0x0119, GET, enc_tactile_node_array(1, 2)),
        Resource(0x38, "bad_imu", 0x0105, GET, b"\x01"),
        Resource(0x40, "write_only", 0x01, SET, p_u8(1)),
        Resource(0x41, "count", 0x03, SUB, stream=(50.0, lambda k, ts: p_uvar(k))),
        Resource(0x42, "imu_stream", 0x0105, SUB, stream=(100.0, lambda k, ts: enc_imu(k, ts, "imu"))),
        Resource(0x43, "tactile_stream", 0x0100, SUB, stream=(100.0, lambda k, ts: enc_tactile_frame(k, ts))),
    ]
    sensor = [Resource(0x01, "gain", 0x02, GET | SET, p_uvar(7))]
    return Profile("rows", 0, [(1, root), (2, sensor)], [(0, 1, ""), (1, 2, "sensor")])


def zero_payload(record_name):
    """The compact form of a record whose every field is zero, empty or absent, from the catalogue."""
    import pathlib
    import sys
    cat_dir = str(pathlib.Path(__file__).resolve().parents[3] / "core" / "catalogue")
    if cat_dir not in sys.path:
        sys.path.insert(0, cat_dir)
    import catalogue
    records = {r.name: r for r in catalogue.RECORDS + catalogue.MESSAGES}
    enums = {e.name for e in catalogue.ENUMS}
    widths = {"u8": 1, "i8": 1, "bool": 1, "f32": 4, "f64": 8, "Quaternion<f32>": 16, "Quaternion<f64>": 32}

    def zero(t):
        if t in widths:
            return bytes(widths[t])
        if t in ("u16", "u32", "u64", "i16", "i32", "i64", "string", "bytes") or t in enums:
            return b"\x00"
        if t.startswith("seq<") or t.startswith("optional<"):
            return b"\x00"
        if t.startswith("array<"):
            n, inner = t[6:-1].split(",", 1)
            return zero(inner) * int(n)
        return b"".join(zero(f.type) for f in records[t].fields)

    return zero(record_name)


# The message types a host can SET and PUBLISH, by schema identifier.
WRITE_MESSAGES = [
    (0x0100, "TactileFrame"), (0x0101, "TactileRawFrame"), (0x0102, "TactileZones"), (0x0105, "ImuData"),
    (0x0110, "MitParam"), (0x0114, "Enc1CalibResult"), (0x0115, "JointEntry"), (0x0116, "JointState"),
    (0x0117, "Enc2CalibResult"), (0x0118, "MitParams"), (0x0119, "TactileNodeArray"),
    (0x011A, "HandCommunicationDiagnostics"), (0x011B, "HwVersion"), (0x011C, "Enc1CalibResultVec"),
    (0x011F, "Enc2CalibResultVec"), (0x013A, "JointCommand"), (0x013B, "JointCommandFrame"),
    (0x0144, "EffortLimitVec"), (0x0145, "ControlModeVec"), (0x0146, "ErrorStatus"), (0x0147, "ErrorLog"),
    (0x0148, "ErrorLogEntry"), (0x0149, "JointStateEntry"), (0x014A, "JointStateFrame"),
    (0x014B, "JointDiagnosticsEntry"), (0x014C, "JointDiagnosticsFrame"), (0x0211, "HandJointState"),
    (0x0212, "HandJointCommand"), (0x0215, "TactileStatus"), (0x0220, "TactileGloveFrame"),
    (0x0221, "TactileDiagnostics"), (0x0222, "TactileDeviceInfo"),
]
WRITE_PRIMITIVES = [(0x01, "u8"), (0x02, "u16"), (0x03, "u32"), (0x04, "u64"), (0x05, "i8"), (0x06, "i16"),
                    (0x07, "i32"), (0x08, "i64"), (0x09, "f32"), (0x0A, "f64"), (0x0B, "bool"), (0x0C, "str"),
                    (0x11, "list_u8"), (0x12, "list_u16"), (0x13, "list_i16"), (0x14, "list_f32")]


# The value each primitive resource of the writes profile holds.
WRITE_VALUES = {"u8": p_u8(200), "u16": p_uvar(65535), "u32": p_uvar(2**32 - 1), "u64": p_uvar(2**64 - 1),
                "i8": p_u8(-5 & 0xFF), "i16": p_ivar(-300), "i32": p_ivar(-70000), "i64": p_ivar(-2**63),
                "f32": p_f32(0.1), "f64": p_f64(0.1), "bool": p_bool(True), "str": p_str("h\u00e9llo"),
                "list_u8": p_bytes(b"\x00\x01\xff"), "list_u16": p_seq([1, 65535], p_uvar),
                "list_i16": p_seq([-1, 300], p_ivar), "list_f32": p_seq([0.5, 0.1], p_f32)}


def writes(serial_number="KOVAWRITE0000001"):
    """One writable, publishable resource per SET/PUBLISH type ("m/<Name>", "p/<kind>"), the
    identifiers a host must refuse to write, an untyped one, a read-only one and two counters (one
    that sends once and then stays silent)."""
    rw = GET | SET | PUB
    root = [Resource(0x01, "serial_number", 12, GET, _str_value(serial_number))]
    root += [Resource(0x100 + i, "m/" + name, sid, rw, zero_payload(name)) for i, (sid, name) in enumerate(WRITE_MESSAGES)]
    root += [Resource(0x200 + i, "p/" + name, sid, rw, WRITE_VALUES[name]) for i, (sid, name) in enumerate(WRITE_PRIMITIVES)]
    root += [Resource(0x300 + i, f"refused/{sid:04x}", sid, rw, b"") for i, sid in
             enumerate([0x0015, 0x000D, 0x0103, 0x8001])]
    root += [
        Resource(0x400, "untyped", 0, rw, b""),
        Resource(0x401, "read_only", 0x01, GET | SUB, p_u8(1)),
        Resource(0x403, "count", 0x03, SUB, stream=(200.0, lambda k, ts: p_uvar(k))),
        Resource(0x404, "silent", 0x03, SUB, stream=(0.001, lambda k, ts: p_uvar(k))),
        # read and written, never streamed
        Resource(0x405, "u8v", 0x11, GET | SET, p_bytes(b"\x01\x02")),
        Resource(0x406, "f64list", 0x15, GET | SET, b"\x00"),
    ]
    return Profile("writes", 0, [(1, root)], [(0, 1, "")])


def upgrade(serial_number="KOVAUPGRADE00001", device_type=1):
    """A device that takes firmware: the upgrade resources beside a few plain ones."""
    from .upgrade import UpgradeScript
    script = UpgradeScript()
    root = [
        Resource(0x01, "serial_number", 12, GET, _str_value(serial_number)),
        Resource(0x02, "firmware_version", 12, GET, _str_value("1.0.0")),
        Resource(0x50, "upgrade_data", 0x0107, SET, on_set=script.data),
        Resource(0x51, "upgrade_status", 0x0108, GET | SUB, stream=(50.0, script.status_sample),
                 on_get=script.status_value),
        Resource(0x52, "upgrade_control", 0x0109, SET, on_set=lambda v, seq: script.control(v)),
        Resource(0x53, "upgrade_capability", 0, GET, on_get=script.capability_value),
        Resource(0x54, "bundle_upgrade_control", 0, SET, on_set=lambda v, seq: script.bundle_set(v)),
    ]
    prof = Profile("upgrade", device_type, [(1, root)], [(0, 1, "")])
    prof.upgrade = script
    return prof


def tactile_status(name, state):
    """A device with only a "tactile/status" stream: a glove module's status with this state byte at
    100 Hz, or (state None) a stream that never sends."""
    root = [
        Resource(0x01, "serial_number", 12, GET, _str_value("KOVATACTILE00001")),
        Resource(0x02, "tactile/status", 0x0215, SUB,
                 stream=(100.0, lambda k, ts: None if state is None else p_u8(state) + p_uvar(5))),
    ]
    return Profile(name, 254, [(1, root)], [(0, 1, "")])


PROFILES = {"upgrade": upgrade, "glove": glove, "hand2": hand2, "hand2_bare": lambda **kw: hand2(limits=False, **kw),
            "hand2_single": lambda **kw: hand2(single=True, **kw),
            "hand2_plain": lambda **kw: hand2(plain=True, **kw), "hand2_typed": lambda **kw: hand2(typed=True, **kw),
            "gripper": gripper, "example": example, "bench": bench, "rows": rows,
            "writes": writes, "tactile_silent": lambda: tactile_status("tactile_silent", None),
            "tactile_unhealthy": lambda: tactile_status("tactile_unhealthy", 0)}


def profile(name, **kwargs):
    return PROFILES[name](**kwargs)


class SerialNumberFault:
    """How a profile device answers GETs of its root "serial_number" resource, for the first `times`
    requests (None: every one); a request's resent copies get the answer its first copy got.

    kind: "status" (the reply's status is `status`, no body), "silent" (no answer at all),
    "undecodable" (status 0, a text whose bytes are not UTF-8: the serial number's followed by 0xFF)
    or "empty" (status 0, the empty text)."""

    KINDS = ("status", "silent", "undecodable", "empty")

    def __init__(self, kind, status=None, times=None):
        if kind not in self.KINDS:
            raise ValueError(f"no such serial-number answer {kind!r}")
        if kind == "status" and not (isinstance(status, int) and 0 < status <= 0xFFFF):
            raise ValueError(f"a status answer needs a status 1..65535, not {status!r}")
        if kind != "status" and status is not None:
            raise ValueError("only a status answer takes a status")
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ValueError(f"times is a count of requests (1 or more) or null, not {times!r}")
        self.kind, self.status, self.times = kind, status, times
        self.hit = set()  # (session id, sequence number) of the requests answered so

    def hits(self, h):
        key = (h["session_id"], h["seq"])
        if key in self.hit:
            return True
        if self.times is not None and len(self.hit) >= self.times:
            return False
        self.hit.add(key)
        return True

    def answer(self, serial_number):
        if self.kind == "status":
            return self.status, b""
        if self.kind == "silent":
            return None, None
        if self.kind == "empty":
            return 0, b"\x00\x00" + p_bytes(b"")
        return 0, b"\x00\x00" + p_bytes(serial_number.encode() + b"\xff")

    def info(self):
        return {"kind": self.kind, "status": self.status, "times": self.times, "answered": len(self.hit)}


# -- device and simulator ---------------------------------------------------------------------
class ProfileDevice(Device):
    """A Device that serves a Profile: paged capability, GET/SET per node and resource, streams."""

    def __init__(self, prof, rates=None, **kwargs):
        kwargs.setdefault("serial_number", f"KOVA{prof.name.upper():0<11}1"[:16])
        kwargs.setdefault("discover_code", prof.discover_code)
        super().__init__(**kwargs)
        self.profile = prof
        self.values = {(nid, r.rid): r.value for _, nid, r in prof.full_paths() if r.value is not None}
        self.rates = dict(rates or {})  # full path -> rate override in Hz
        self.page_requests = []  # (msg_type, payload hex) of every NODE_TYPES / NODE_LIST request
        self.pending_streams = []  # (stream id, node id, Resource, path) waiting for a producer
        self.executed = []  # (node id, resource path) of accepted actions
        self.writes = []  # (node id, resource path, payload hex) of accepted SETs
        self.serial_number_fault = None  # SerialNumberFault: how GETs of "serial_number" are answered

    def offline(self):
        script = getattr(self.profile, "upgrade", None)
        return script is not None and script.offline()

    def path_of(self, node_id, rid):
        for path, nid, r in self.profile.full_paths():
            if nid == node_id and r.rid == rid:
                return path
        return None

    def requested(self, h, payload, access):
        """(status, Resource) named by a GET, PUB or SUB payload (version, request varint, resource varint)."""
        try:
            _, pos = wire.read_varint(payload, 1)
            rid, _ = wire.read_varint(payload, pos)
        except ValueError:
            return ST_DESERIALIZE, None
        r = self.profile.resource(h["node_id"], rid)
        if r is None:
            return ST_NOT_FOUND, None
        return (0 if r.access & access else ST_ACCESS_DENIED), r

    def body_for(self, h, payload):
        t = h["msg_type"]
        if t in self.replies:
            return super().body_for(h, payload)
        if t in (0x08, 0x0A):
            self.page_requests.append((t, payload.hex()))
            if len(payload) < 1 or payload[0] != 0x01:
                return ST_BAD_VERSION, b""
            try:
                _, pos = wire.read_varint(payload, 1)
                index = payload[pos]
            except (ValueError, IndexError):
                return ST_DESERIALIZE, b""
            body = self.profile.node_types_page(index) if t == 0x08 else self.profile.node_list_page(index)
            return (ST_NOT_FOUND, b"") if body is None else (0, body)
        if t == 0x20:
            status, r = self.requested(h, payload, GET)
            if status:
                return status, b""
            if r.path == "serial_number":  # the same serial number as DISCOVER reports
                if self.serial_number_fault and self.serial_number_fault.hits(h):
                    return self.serial_number_fault.answer(self.identity["serial_number"])
                return 0, b"\x00\x00" + p_str(self.identity["serial_number"])
            if r.on_get is not None:
                value = r.on_get()
                return (ST_NOT_FOUND, b"") if value is None else (0, b"\x00\x00" + value)
            return 0, b"\x00\x00" + self.values.get((h["node_id"], r.rid), b"")
        if t == 0x22:
            if len(payload) < 5:
                return ST_DESERIALIZE, b""
            rid = struct.unpack_from("<H", payload, 3)[0]
            r = self.profile.resource(h["node_id"], rid)
            if r is None:
                return ST_NOT_FOUND, b""
            if r.access & EXEC:
                self.executed.append((h["node_id"], r.path))
                return 0, b""
            if not r.access & SET:
                return ST_ACCESS_DENIED, b""
            if r.on_set is not None:
                # The request's own: two hosts number their requests alike.
                status = r.on_set(bytes(payload[5:]), (self.peer, h["seq"]))
                if isinstance(status, tuple):  # (status, delay_s): answered late
                    status, self.reply_delay = status
                return (None, None) if status is None else (status, b"")
            self.values[(h["node_id"], rid)] = bytes(payload[5:])
            self.writes.append((h["node_id"], r.path, bytes(payload[5:]).hex()))
            return 0, b""
        if t in (0x30, 0x32):
            status, r = self.requested(h, payload, SUB if t == 0x32 else PUB)
            if status:
                return status, b""
            rid = r.rid
            known = set(self.stream_table)
            status, body = super().body_for(h, payload)
            if t == 0x32 and status == 0 and r.stream is not None:
                _, pos = wire.read_varint(body, 0)
                sid, _ = wire.read_varint(body, pos)
                if sid not in known or not self.stream_table[sid].get("producing"):
                    self.stream_table[sid]["producing"] = True
                    self.pending_streams.append((sid, h["node_id"], r, self.path_of(h["node_id"], rid),
                                                 h["session_id"]))
            return status, body
        return super().body_for(h, payload)


class ProfileSimulator(Simulator):
    """Starts a producer for every newly subscribed stream of a ProfileDevice."""

    def schedule(self, plan, transport):
        super().schedule(plan, transport)
        dev = self.device
        while getattr(dev, "pending_streams", None):
            sid, node_id, res, path, session_id = dev.pending_streams.pop(0)
            self.spawn(self.produce(transport, sid, node_id, res, path, session_id, self.udp_peer))

    async def produce(self, transport, sid, node_id, res, path, session_id, peer=None):
        """Samples at the resource's rate until the stream is cancelled; a late loop catches up in bursts
        and skips nothing, so sample k always carries sequence number k. The bursts are short: every
        stream's burst runs before the loop reads the next request, and a glove's streams take about
        half a core, so on a busy machine bursts of 50 held each step of a request's answer back
        for a second or more (SUB replies came after the host's 4 s limit)."""
        dev = self.device
        rate, make = res.stream
        rate = dev.rates.get(path, rate)
        if hasattr(make, "rate_hz"):  # a source that stamps its samples by its own schedule
            make.rate_hz = rate
        period = 1.0 / rate
        loop = asyncio.get_running_loop()
        start = loop.time()
        k = 0
        try:
            while dev.stream_table.get(sid, {}).get("active"):
                due = int((loop.time() - start) / period) + 1
                for _ in range(min(due - k, 4)):
                    ts = dev.device_now_us()
                    data = make(k, ts)
                    if data is None:  # a source with nothing to say this time
                        k += 1
                        continue
                    frames = Device.sample_frames(sid, ts, data, len(data) > 1400, "in", self.rng, session_id, node_id)
                    if transport == "udp":
                        for f in frames:
                            self.emit(f, "udp", None, peer)
                    else:
                        self.emit(b"".join(frames), "serial")
                    k += 1
                await asyncio.sleep(max(0.0, start + k * period - loop.time()))
        finally:
            if sid in dev.stream_table:
                dev.stream_table[sid]["producing"] = False


def profile_thread(name, rates=None, side=None, **kwargs):
    """A SimulatorThread (not started) serving the named profile; `side` ("left" or "right") picks
    the glove's hand."""
    from . import SimulatorThread
    t = SimulatorThread()
    t.sim = ProfileSimulator(ProfileDevice(profile(name, **({"side": side} if side else {})), rates=rates), **kwargs)
    return t
