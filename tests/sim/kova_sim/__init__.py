"""Simulated device for the direct device link: UDP on 127.0.0.1 and a pseudo-terminal (serial).

Standard library only, written from the protocol description, independent of the C++ codecs.

In-process (pytest):

    sim = SimulatorThread(Device(serial_number="KOVA...")).start()
    sim.udp_port, sim.pty_path          # where the host connects
    sim.call(lambda s: setattr(s.device, "rules", [Rule("drop", msg_type=0x20, copies=2)]))
    sim.command({"cmd": "frames"})      # same commands as the control socket
    sim.stop()

As a subprocess: ``python3 -m kova_sim [--udp-port N] [--no-serial] [--discover] [--control-host H]``
(--discover: also answer DISCOVER broadcasts on UDP port 50000 of every address, see discover.py;
meant for a network namespace of its own) prints one JSON line
``{"udp_port": N, "pty": "/dev/pts/K", "control_port": M}`` and serves JSON lines on
127.0.0.1:M (or H); it exits on {"cmd": "quit"} or when its standard input closes. Each request is one
JSON object with "cmd"; each answer is {"ok": true, ...} or {"ok": false, "error": "..."}:

- ping; info -> udp_port, pty
- set_rules {rules: [{action, msg_type?, copies?, times?, ...params}]}: fault rules, see Rule.
  Actions: drop (first `copies` copies of each request), ignore, twice, wrong_type [reply_type],
  bad_crc, short [length], status [status], delay [delay_ms]; serial only: garbage [bytes hex],
  split [pieces, gap_ms], coalesce (reply held and written together with the next one),
  oversize (a header announcing 1481 bytes first). `times` limits the rule to that many requests.
  A request of the open session that comes again (resent, or its first copy late) is answered with
  the reply it got, not carried out again.
- frames [msg_type] -> frames: every received frame {t, transport, len, magic, version, msg_type,
  flags, session_id, seq, reserved, node_id, length, crc_ok, payload hex} (malformed: {hex});
  clear_frames
- requests [clear] -> executed [path], writes [[path, payload hex]]: accepted actions and SETs of a
  profile device, as full paths ("index/S2/motor_enable"), or the SETs a plain device applied, in
  order, as [resource id, value hex]; clear empties both after answering.
- set_resource {id, hex[, node]}: value returned by GET (after the 2 reserved reply bytes); SET stores.
  A profile device keeps one value per node (default node 0, the root).
- set_reply {msg_type, hex, status?}: canned reply (prefix with `status`, default 0, then the body)
  for a request type.
- identity {serial_number, firmware, discover_code, port, ip, session_id}: DISCOVER/HELLO answers.
- clock {skew_us?} -> skew_us, applied_offset_us, applies, closes: the device clock runs skew_us behind
  the host's wall clock plus the offset last applied by TIME_SYNC_APPLY (zigzag varint); TIME_SYNC
  answers three varints (device time, T2, T3); CLOSE session ids are recorded.
- streams {data?} -> streams {id: {kind, resource, node, active}}, cancels [ids], received [{stream_id,
  timestamp_us, len, fragments, crc32, head}, with data: also the payload's hex and the stream's
  full path]: PUB/SUB answer (request id, stream id, 100); a SUB of a
  resource with an active subscribed stream gets that stream's id; host-to-device STREAM_DATA (fixed
  10-byte header) and STREAM_FRAGMENT groups are reassembled and recorded.
- tactile_layout {legacy?} -> legacy: the glove's tactile and tactile_zones streams in the current
  (744 cells) or the legacy (768 cells) layouts.
- tactile_zones {on?, stamp_zero?} -> on, stamp_zero: whether the glove's tactile_zones stream sends
  its frames (off: a failed tactile module; the stream stays subscribed and its sample numbers go
  on), and whether it stamps them 0 (a module without a clock).
- hold_pose {angles?, hand?} -> on: the glove's coils where a hand held still at these 21 joint
  angles (a right hand's; a left glove's wearer holds the mirror image) puts them, of the built-in
  hand model ("builtin", the default) or of the calibration session's hand ("worn"); without
  angles, the scripted motion again.
- emf_glitch {glitches: [{sample, channel, kind}], clear?} -> glitches: the glove's emf_raw_data
  sample number `sample` (counted from 0 in every subscribed stream) carries a bad channel (several
  entries for one sample: several channels): kind "zero", "nan" or "inf" amplitudes, "flip" (negated),
  "huge" (x1e17) or "huge_one" (its first coupling x1e17), or "short" (the frame cut in the middle of
  that channel's block). dead [{channel, kind, for_s?}] -> dead: a coil bad in every frame from now
  on (kind "zero", "nan", "inf" or "huge"), for for_s seconds or until cleared. every [{channel,
  kind, period, count?}] -> every: a coil that comes and goes, bad (same kinds) in the first `count`
  (default 1) of every `period` samples, until cleared.
- imu_glitch {glitches: [{site, sample, kind, offset_us?}], clear?} -> glitches: the glove's
  imu_raw/<site> sample `sample` has a NaN or infinite gyroscope or accelerometer (kinds "gyro_nan",
  "gyro_inf", "accel_nan", "accel_inf"), or its stamp is off by offset_us on that sample only
  ("stamp_one") or from it on ("stamp_step"), or it is never sent ("lost": a dropped packet). IMU
  samples are stamped when taken (first stamp plus k periods).
- sub_burst {burst: {count, size, fragmented, timestamp_us} | null}: samples of the new stream
  sent right after each successful SUB reply (pattern(size, k), timestamps timestamp_us + k).
- serial_number_answer {kind, status?, times?} | {clear} -> answer: a profile device's GETs of its
  "serial_number" resource, the first `times` requests (default all), answered with `status` (no
  body), not at all ("silent"), as non-UTF-8 text ("undecodable") or the empty text ("empty").
- raw {hex, transport}: bytes written as they are (udp: to the last host address).
- serial_reading {on}: stop/start reading the serial side (a peer that stops reading).
- stream {transport, stream_id, count, rate_hz, size | data_hex, fragmented, order, timestamp_us,
  timestamp_step, wait}: device-to-host samples; order "in", "shuffled", "duplicated", "repeated" (every fragment
  sent again after the sample is complete, single-fragment samples too) or "missing" (fragments).
  Sample k is pattern(size, k): byte i = (31 i + k) mod 251; timestamps timestamp_us + k * timestamp_step
  (default 1; 0: every sample under one timestamp, a clock that does not move), or per_timestamp
  samples a timestamp. numbering "counter" (default), "per_sample" (0, 1, 2 afresh in each sample) or
  "zero"; content "repeat_later": every piece after the first is sample 0's (an untouched sensor);
  with_stream N: stream N sends pattern(size, k + 97) alike, its pieces interleaved one by one with
  these under the one counter (each stream's pieces numbered c, c+2, c+4).

Replies carry the request's sequence number and session id (HELLO replies the configured one).
Refusals, as a device answers them: a payload not starting with version byte 0x01 gets status 6;
any request but DISCOVER and HELLO gets 17 while no session is open (before HELLO, after CLOSE)
and 18 when its session id is not the open session's; CANCEL of a stream that is not active gets 9.
"""

import asyncio
import threading

from .control import handle_command
from .device import Device, Rule, Simulator, pattern
from . import wire

__all__ = ["Device", "Rule", "Simulator", "SimulatorThread", "pattern", "wire"]


class SimulatorThread:
    """A Simulator on its own event-loop thread, for synchronous test code."""

    def __init__(self, device=None, **kwargs):
        self.loop = asyncio.new_event_loop()
        self.sim = Simulator(device, **kwargs)
        self.thread = threading.Thread(target=self.loop.run_forever, name="kova-sim", daemon=True)

    def start(self):
        self.thread.start()
        asyncio.run_coroutine_threadsafe(self.sim.start(), self.loop).result(10)
        return self

    @property
    def udp_port(self):
        return self.sim.udp_port

    @property
    def pty_path(self):
        return self.sim.pty_path

    @property
    def device(self):
        return self.sim.device

    def call(self, fn):
        async def run():
            return fn(self.sim)
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(10)

    def command(self, msg, timeout=60):
        return asyncio.run_coroutine_threadsafe(handle_command(self.sim, msg), self.loop).result(timeout)

    def stop(self):
        def shut():
            self.sim.close()
            # Queued behind the cancelled tasks' last steps, so none is left pending.
            self.loop.call_soon(self.loop.stop)
        self.loop.call_soon_threadsafe(shut)
        self.thread.join(10)
