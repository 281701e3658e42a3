"""Glove sensor models of the simulator: the EMF couplings seen by the fingertip receiver coils and
the samples of the inertial sensors, as pure functions, plus the compact (postcard) encoding of
the values the glove serves.

EMF: the wrist transmitter is three orthogonal coils; a receiver coil at position p (unit
direction p_hat, distance r) turned by M sees the dipole coupling C = c * M * (3 p_hat p_hat^T - I)
(rows: receiver coil, columns: transmitter coil), c falling with r^3. The device reports per
coupling an amplitude and a phase after its own gains (receiver gain x transmitter gain), its
fixed phase offsets and the transmitter drive (feedback amplitude and phase per transmitter coil).

Poses are given as the host publishes them: metres in the transmitter frame, orientation as a
unit quaternion (x, y, z, w); a right glove's published values are the coil-frame values turned
half way about z.
"""

import math
import struct

from .wire import varint

# Coil frame -> published transmitter frame: a half turn about (0, 1, 1).
FRAME_Q = (0.0, math.sqrt(0.5), math.sqrt(0.5), 0.0)
# Receiver coil frame -> published receiver frame.
BODY_Q = (0.5, 0.5, -0.5, -0.5)
CHANNELS = 5
GRAVITY = 9.81


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---- quaternions (x, y, z, w) ----

def qmul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw,
            aw * bw - ax * bx - ay * by - az * bz)


def qconj(q):
    return (-q[0], -q[1], -q[2], q[3])


def qnormalise(q):
    n = math.sqrt(sum(c * c for c in q))
    return tuple(c / n for c in q)


def qmatrix(q):
    """Rotation matrix (rows) of a unit quaternion."""
    x, y, z, w = q
    return ((1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)),
            (2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)),
            (2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)))


def qrotate(q, v):
    return qmul(qmul(q, (v[0], v[1], v[2], 0.0)), qconj(q))[:3]


def random_quaternion(rng):
    """A uniformly distributed rotation drawn from rng (a random.Random)."""
    return qnormalise(tuple(rng.gauss(0.0, 1.0) for _ in range(4)))


def qexp_half(omega, dt):
    """The rotation of a body turning at omega (rad/s, body axes) for dt seconds."""
    n = math.sqrt(sum(c * c for c in omega))
    if n == 0.0:
        return (0.0, 0.0, 0.0, 1.0)
    half = 0.5 * n * dt
    s = math.sin(half) / n
    return (omega[0] * s, omega[1] * s, omega[2] * s, math.cos(half))


# ---- EMF ----

class EmfChannel:
    """Calibration of one receiver channel: gains of its three coils, the transmitter gains (only
    the first channel's are used by the device for all channels) and the fixed phase per coupling
    (row-major, receiver coil i, transmitter coil j)."""

    def __init__(self, channel_id=0, rx=(1.0, 1.0, 1.0), tx=(1.0, 1.0, 1.0), phase=(0.0,) * 9):
        self.channel_id = channel_id
        self.rx = tuple(f32(v) for v in rx)
        self.tx = tuple(f32(v) for v in tx)
        self.phase = tuple(f32(v) for v in phase)


def default_calibration(count=CHANNELS):
    """A plausible calibration: gains near 1, small phase offsets, different per channel."""
    chans = []
    for k in range(count):
        rx = tuple(0.9 + 0.05 * ((k + i) % 4) for i in range(3))
        tx = (1.1, 0.95, 1.02)
        phase = tuple(0.1 * math.sin(1.7 * k + 0.9 * i) for i in range(9))
        chans.append(EmfChannel(k, rx, tx, phase))
    return chans


def dipole_coupling(position, orientation, right):
    """Coupling matrix (rows: receiver coil) of a receiver coil at the published pose."""
    if right:
        position = (-position[0], -position[1], position[2])
        orientation = (-orientation[0], -orientation[1], orientation[2], orientation[3])
    u = qrotate(qconj(FRAME_Q), position)
    r = math.sqrt(sum(c * c for c in u))
    if r == 0.0:
        raise ValueError("a receiver coil cannot sit on the transmitter")
    p = [c / r for c in u]
    # Distance in millimetres; |C| = c * sqrt(6) for the dipole pattern.
    c = (1000.0 * r) ** -3 / math.sqrt(6.0)
    q_coil = qmul(qmul(qconj(FRAME_Q), qnormalise(orientation)), qconj(BODY_Q))
    rot = qmatrix(q_coil)                       # receiver -> transmitter
    m = [[rot[j][i] for j in range(3)] for i in range(3)]   # transmitter -> receiver
    pattern = [[3.0 * p[i] * p[j] - (1.0 if i == j else 0.0) for j in range(3)] for i in range(3)]
    return [[c * sum(m[i][k] * pattern[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def _wrap(angle):
    return math.remainder(angle, 2.0 * math.pi)


def emf_frame(poses, calibration, feedback_amplitude=(1.0, 1.0, 1.0), feedback_phase=(0.0, 0.0, 0.0),
              right=True, with_feedback=True):
    """The `data` list of one raw EMF frame (f32 values) for receiver coils at `poses`, a list of
    (position, orientation) pairs, one per channel in channel order."""
    if len(poses) > len(calibration):
        raise ValueError("more poses than calibrated channels")
    tx0 = calibration[0].tx
    data = []
    for (position, orientation), ch in zip(poses, calibration):
        coupling = dipole_coupling(position, orientation, right)
        amps, phases = [], []
        for i in range(3):
            for j in range(3):
                v = coupling[i][j]
                amps.append(abs(v) / (ch.rx[i] * tx0[j]) * feedback_amplitude[j])
                phases.append(_wrap(feedback_phase[j] + ch.phase[3 * i + j] + (math.pi if v < 0 else 0.0)))
        data += amps + phases
    if with_feedback:
        data += list(feedback_amplitude) + list(feedback_phase)
    return [f32(v) for v in data]


def emf_stream(pose_at, calibration, count, rate_hz=120.0, start_us=0, right=True,
               feedback_amplitude=(1.0, 1.0, 1.0), feedback_phase=(0.0, 0.0, 0.0), frame_id="emf"):
    """Encoded `EmfRawData` samples of a scripted motion: pose_at(t_seconds) gives the channel
    poses at time t. Returns (timestamp_us, payload) pairs."""
    out = []
    for n in range(count):
        t_us = start_us + round(n * 1e6 / rate_hz)
        data = emf_frame(pose_at(n / rate_hz), calibration, feedback_amplitude, feedback_phase, right)
        out.append((t_us, encode_emf_raw_data(n, t_us, frame_id, data)))
    return out


# ---- IMU ----

def imu_sample(orientation, angular_velocity, linear_acceleration=(0.0, 0.0, 0.0), gravity=GRAVITY):
    """Accelerometer and gyroscope of a sensor with this orientation (body -> world, z up),
    turning at angular_velocity (rad/s, body axes) and accelerating at linear_acceleration
    (world axes, m/s^2). The accelerometer reads specific force: gravity's reaction plus the
    acceleration, in body axes."""
    world = (linear_acceleration[0], linear_acceleration[1], linear_acceleration[2] + gravity)
    acc = qrotate(qconj(qnormalise(orientation)), world)
    return tuple(acc), tuple(angular_velocity)


def imu_script(start_orientation, angular_velocity, count, rate_hz=100.0, start_us=0, gravity=GRAVITY):
    """A sensor turning at a constant body rate from start_orientation: list of
    (timestamp_us, true orientation, accelerometer, gyroscope)."""
    out = []
    q = qnormalise(start_orientation)
    for n in range(count):
        t_us = start_us + round(n * 1e6 / rate_hz)
        qt = qnormalise(qmul(q, qexp_half(angular_velocity, n / rate_hz)))
        acc, gyro = imu_sample(qt, angular_velocity, gravity=gravity)
        out.append((t_us, qt, acc, gyro))
    return out


# ---- compact encoding ----

def encode_string(text):
    raw = text.encode("utf-8")
    return varint(len(raw)) + raw


def encode_header(seq, timestamp_us, frame_id):
    return varint(seq) + varint(timestamp_us) + encode_string(frame_id)


def encode_emf_raw_data(seq, timestamp_us, frame_id, data):
    return encode_header(seq, timestamp_us, frame_id) + varint(len(data)) + struct.pack(f"<{len(data)}f", *data)


def encode_emf_calibration_data(channels):
    out = bytearray(varint(len(channels)))
    for ch in channels:
        out += bytes([ch.channel_id]) + struct.pack("<3f", *ch.rx) + struct.pack("<3f", *ch.tx) + struct.pack("<9f", *ch.phase)
    return bytes(out)


def encode_imu_data(seq, timestamp_us, frame_id, linear_acceleration, angular_velocity,
                    orientation=(0.0, 0.0, 0.0, 1.0), orientation_covariance=(-1.0,) + (0.0,) * 8,
                    angular_velocity_covariance=(0.0,) * 9, linear_acceleration_covariance=(0.0,) * 9):
    """A raw inertial sample: the device sends no orientation (identity, covariance -1 first)."""
    return (encode_header(seq, timestamp_us, frame_id) + struct.pack("<4d", *orientation)
            + struct.pack("<9d", *orientation_covariance) + struct.pack("<3d", *angular_velocity)
            + struct.pack("<9d", *angular_velocity_covariance) + struct.pack("<3d", *linear_acceleration)
            + struct.pack("<9d", *linear_acceleration_covariance))


def imu_stream(start_orientation, angular_velocity, count, rate_hz=100.0, start_us=0, frame_id="palm"):
    """Encoded `ImuData` samples of imu_script: (timestamp_us, payload) pairs."""
    return [(t, encode_imu_data(n, t, frame_id, acc, gyro))
            for n, (t, _q, acc, gyro) in enumerate(imu_script(start_orientation, angular_velocity, count, rate_hz, start_us))]
