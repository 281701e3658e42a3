"""JSON-lines control of a running Simulator (see the package docstring)."""

import asyncio
import json
import time
import zlib

from .device import Rule


# Every control command with its arguments, as --help lists them.
COMMANDS = {
    "ping": "",
    "info": "-> udp_port, pty",
    "set_rules": "{rules: [{action, msg_type?, copies?, times?, ...}]}",
    "frames": "[msg_type] -> frames",
    "clear_frames": "",
    "requests": "[clear] -> executed, writes",
    "set_resource": "{id, hex[, node]}",
    "set_reply": "{msg_type, hex, status?}",
    "identity": "{serial_number, firmware, discover_code, port, ip, session_id}",
    "clock": "{skew_us?} -> skew_us, applied_offset_us, applies, closes",
    "streams": "[data] -> streams, cancels, received",
    "tactile_layout": "{legacy?} -> legacy",
    "tactile_zones": "{on?, stamp_zero?} -> on, stamp_zero: whether the glove's tactile_zones stream sends, and "
                     "stamps its frames 0 (glove profile)",
    "next_stream_id": "{id}",
    "sub_burst": "{burst: {count, size, fragmented, timestamp_us} | null}",
    "raw": "{hex, transport}",
    "serial_reading": "{on}",
    "stream": "{transport, stream_id, count, rate_hz, size | data_hex, fragmented, order, timestamp_us, timestamp_step, "
              "per_timestamp, numbering, content, with_stream, wait}",
    "calibration_session": "{on?, hold_s?, move_s?, scale_last?, paced?} -> worn_hand (glove profile); "
                           "{next: true, after_s?} -> pose: a paced wearer swings into the next pose (after_s later)",
    "hold_pose": "{angles?: [21], hand?: builtin|worn} -> on: the hand held still (glove profile; no angles: the script)",
    "emf_glitch": "{glitches: [{sample, channel, kind}], dead: [{channel, kind, for_s?}], every: [{channel, kind, period, "
                  "count?}], clear?, feedback_phase?} -> glitches, dead, every (glove profile)",
    "imu_glitch": "{glitches: [{site, sample, kind, offset_us?}], clear?} -> glitches (glove profile)",
    "upgrade": "{...} -> the upgrade script's state (upgrade profile)",
    "serial_number_answer": "{kind: status|silent|undecodable|empty, status?, times?} | {clear: true} -> answer: how GETs "
                            "of serial_number are answered (profile devices)",
    "quit": "",
}


def _tactile_script(dev):
    script = getattr(getattr(dev, "profile", None), "tactile_script", None)
    if script is None:
        raise ValueError("the profile has no tactile streams")
    return script


def _rules(items):
    return [Rule(**item) for item in items]


async def handle_command(sim, msg):
    cmd = msg.get("cmd")
    dev = sim.device
    if cmd == "ping":
        return {}
    if cmd == "info":
        return sim.info()
    if cmd == "set_rules":
        dev.rules = _rules(msg.get("rules", []))
        return {}
    if cmd == "frames":
        frames = dev.frames
        if "msg_type" in msg:
            frames = [f for f in frames if f.get("msg_type") == msg["msg_type"]]
        return {"frames": frames}
    if cmd == "requests":  # accepted actions and writes, as full paths ("" root, else "<node path>/")
        def full(nid, path):
            prefix = dict((n, p) for n, _, p in dev.profile.nodes).get(nid, "") if hasattr(dev, "profile") else ""
            return f"{prefix}/{path}" if prefix else path
        out = {"executed": [full(n, p) for n, p in getattr(dev, "executed", [])],
               "writes": [[full(n, p), h] for n, p, h in getattr(dev, "writes", [])]}
        if msg.get("clear"):
            getattr(dev, "executed", []).clear()
            getattr(dev, "writes", []).clear()
        return out
    if cmd == "clear_frames":
        dev.frames.clear()
        return {}
    if cmd == "set_resource":
        value = bytes.fromhex(msg.get("hex", ""))
        if hasattr(dev, "values"):  # a profile device keeps its values per node
            dev.values[(int(msg.get("node", 0)), int(msg["id"]))] = value
        else:
            dev.resources[int(msg["id"])] = value
        return {}
    if cmd == "set_reply":
        dev.replies[int(msg["msg_type"])] = (int(msg.get("status", 0)), bytes.fromhex(msg.get("hex", "")))
        return {}
    if cmd == "identity":
        for k, v in msg.items():
            if k in dev.identity:
                dev.identity[k] = v
        return {"identity": dev.identity}
    if cmd == "clock":
        if "skew_us" in msg:
            dev.clock_skew_us = int(msg["skew_us"])
        return {"skew_us": dev.clock_skew_us, "applied_offset_us": dev.applied_offset_us, "applies": dev.applies,
                "closes": dev.closes}
    if cmd == "streams":  # "data": each received sample's full payload and the path of its stream
        def sample(r):
            out = {"stream_id": r["stream_id"], "timestamp_us": r["timestamp_us"], "len": len(r["data"]),
                   "fragments": r["fragments"], "crc32": zlib.crc32(r["data"]), "head": r["data"][:16].hex()}
            if msg.get("data"):
                entry = dev.stream_table.get(r["stream_id"], {})
                out["data"] = r["data"].hex()
                out["path"] = dev.path_of(entry.get("node"), entry.get("resource")) if hasattr(dev, "path_of") else None
            return out
        return {"streams": {str(k): v for k, v in dev.stream_table.items()}, "cancels": dev.cancels,
                "received": [sample(r) for r in dev.received]}
    if cmd == "tactile_layout":
        script = _tactile_script(dev)
        if "legacy" in msg:
            script.legacy = bool(msg["legacy"])
        return {"legacy": script.legacy}
    if cmd == "tactile_zones":
        script = _tactile_script(dev)
        if "on" in msg:
            script.zones_on = bool(msg["on"])
        if "stamp_zero" in msg:
            script.zones_stamp_zero = bool(msg["stamp_zero"])
        return {"on": script.zones_on, "stamp_zero": script.zones_stamp_zero}
    if cmd == "next_stream_id":
        dev.next_stream_id = int(msg["id"])
        return {}
    if cmd == "sub_burst":
        dev.sub_burst = msg.get("burst") or None
        return {}
    if cmd == "raw":
        sim.send_raw(bytes.fromhex(msg["hex"]), msg.get("transport", "udp"))
        return {}
    if cmd == "serial_reading":
        sim.set_serial_reading(bool(msg.get("on", True)))
        return {}
    if cmd == "stream":
        args = {k: v for k, v in msg.items() if k not in ("cmd", "wait", "data_hex")}
        if "data_hex" in msg:
            args["data"] = bytes.fromhex(msg["data_hex"])
        task = sim.spawn(sim.stream(**args))
        if msg.get("wait", True):
            await task
        return {}
    if cmd == "calibration_session":
        from .profiles import CalibrationSession
        script = getattr(dev.profile, "emf_script", None)
        if script is None:
            raise ValueError("calibration_session needs the glove profile")
        from .worn_hand import description
        if msg.get("next"):
            if not isinstance(script.session, CalibrationSession) or not script.session.paced:
                raise ValueError("next needs a paced calibration session")
            script.session.advance(float(msg.get("after_s", 0.0)))
            return {"pose": script.session.pose}
        script.session = (CalibrationSession(script.right, msg.get("hold_s", 1.5), msg.get("move_s", 0.3),
                                             scale_last=msg.get("scale_last"), paced=msg.get("paced", False))
                          if msg.get("on", True) else None)
        # The hand the wearer has, for a test to compare a calibration's result with.
        return {"worn_hand": description(script.right)}
    if cmd == "hold_pose":
        from .profiles import HeldPose
        script = getattr(dev.profile, "emf_script", None)
        if script is None:
            raise ValueError("hold_pose needs the glove profile")
        angles = msg.get("angles")
        script.session = HeldPose(script.right, angles, msg.get("hand", "builtin")) if angles is not None else None
        return {"on": script.session is not None}
    if cmd == "emf_glitch":
        from .profiles import GLITCH_KINDS
        script = getattr(dev.profile, "emf_script", None)
        if script is None:
            raise ValueError("emf_glitch needs the glove profile")
        if msg.get("clear"):
            script.glitches.clear()
            script.dead.clear()
            script.every.clear()
        if "feedback_phase" in msg:
            script.feedback_phase = tuple(float(v) for v in msg["feedback_phase"])
            script.frames.clear()
        for g in msg.get("glitches", []):
            # Refused here rather than when the sample is made, mid-stream.
            channels = 3 if g["kind"] == "feedback_phase_pi" else len(script.calibration)  # three transmitter coils
            if g["kind"] not in GLITCH_KINDS or not 0 <= int(g["channel"]) < channels:
                raise ValueError(f"no such glitch: {g}")
            script.glitches.setdefault(int(g["sample"]), []).append((int(g["channel"]), g["kind"]))
        # A coil bad in every frame from now on, for for_s seconds or until cleared.
        for g in msg.get("dead", []):
            if g["kind"] not in ("zero", "nan", "inf", "huge") or not 0 <= int(g["channel"]) < len(script.calibration):
                raise ValueError(f"no such dead coil: {g}")
            until = None if g.get("for_s") is None else time.monotonic() + float(g["for_s"])
            script.dead[int(g["channel"])] = (g["kind"], until)
        # A coil bad in `count` of every `period` samples (the first ones of each period).
        for g in msg.get("every", []):
            period, count = int(g["period"]), int(g.get("count", 1))
            if (g["kind"] not in ("zero", "nan", "inf", "huge") or not 0 <= int(g["channel"]) < len(script.calibration)
                    or not 0 < count <= period):
                raise ValueError(f"no such coil that comes and goes: {g}")
            script.every[int(g["channel"])] = (g["kind"], period, count)
        now = time.monotonic()
        return {"every": [{"channel": c, "kind": kind, "period": period, "count": count}
                          for c, (kind, period, count) in sorted(script.every.items())],
                "glitches": [{"sample": k, "channel": c, "kind": kind} for k, bad in sorted(script.glitches.items())
                             for c, kind in bad],
                "dead": [{"channel": c, "kind": kind, "left_s": None if until is None else max(0.0, until - now)}
                         for c, (kind, until) in sorted(script.dead.items())]}
    if cmd == "imu_glitch":
        from .profiles import GLOVE_SITES, IMU_GLITCH_KINDS
        script = getattr(dev.profile, "imu_script", None)
        if script is None:
            raise ValueError("imu_glitch needs the glove profile")
        if msg.get("clear"):
            script.glitches.clear()
        for g in msg.get("glitches", []):
            if g["kind"] not in IMU_GLITCH_KINDS or g["site"] not in GLOVE_SITES:
                raise ValueError(f"no such glitch: {g}")
            script.glitches[(GLOVE_SITES.index(g["site"]), int(g["sample"]))] = (g["kind"], int(g.get("offset_us", 0)))
        return {"glitches": [{"site": GLOVE_SITES[i], "sample": k, "kind": kind, "offset_us": off}
                             for (i, k), (kind, off) in sorted(script.glitches.items())]}
    if cmd == "serial_number_answer":
        from .profiles import SerialNumberFault
        if not hasattr(dev, "serial_number_fault"):
            raise ValueError("serial_number_answer needs a profile device")
        if msg.get("clear"):
            dev.serial_number_fault = None
        else:
            dev.serial_number_fault = SerialNumberFault(msg["kind"], msg.get("status"), msg.get("times"))
        return {"answer": dev.serial_number_fault.info() if dev.serial_number_fault else None}
    if cmd == "upgrade":
        script = getattr(dev.profile, "upgrade", None)
        if script is None:
            raise ValueError("upgrade needs the upgrade profile")
        script.configure(msg)
        return script.info()
    raise ValueError(f"unknown command {cmd!r}")


async def serve_control(sim, host="127.0.0.1", port=0, on_quit=None):
    async def client(reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    msg = json.loads(line)
                    if msg.get("cmd") == "quit":
                        writer.write(b'{"ok": true}\n')
                        await writer.drain()
                        if on_quit:
                            on_quit()
                        break
                    reply = {"ok": True, **(await handle_command(sim, msg))}
                except Exception as e:  # report, keep serving
                    reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                writer.write(json.dumps(reply).encode() + b"\n")
                await writer.drain()
        finally:
            writer.close()

    server = await asyncio.start_server(client, host, port)
    return server, server.sockets[0].getsockname()[1]
