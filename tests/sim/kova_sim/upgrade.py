"""The firmware upgrade side of a device: prepare (erase), chunked image transfer, processing and
reboot, with switches for the faults a real device shows.

States (the order of the device's own enum): 0 Idle, 1 Receiving, 2 Upgrading, 3 Rebooting,
4 Failed, 5 Erasing, 6 Ready, 7 Completed. The status is pushed on "upgrade_status" while the
host is subscribed and answered to GET.
"""

import hashlib
import time

from . import wire

IDLE, RECEIVING, UPGRADING, REBOOTING, FAILED, ERASING, READY, COMPLETED = range(8)
OFFLINE = -1  # rebooting with the link down: nothing is answered
ST_BAD_ARGUMENT, ST_DESERIALIZE = 2, 14


def enc_status(state, progress, error_code=None):
    out = wire.varint(state) + bytes([progress & 0xFF])
    return out + (b"\x00" if error_code is None else b"\x01" + wire.varint(error_code))


def _read_bytes(buf, pos):
    n, pos = wire.read_varint(buf, pos)
    if pos + n > len(buf):
        raise ValueError("short data")
    return bytes(buf[pos:pos + n]), pos + n


class UpgradeScript:
    """Switches (set through the control command "upgrade"):
    erase_s, process_s: how long erasing and (receiving + upgrading) take;
    boards, board_hold_s: a bundle takes the image to `boards` boards one after the other, each in
        an equal share of process_s: Receiving 0 to 100 % over the first half of it, Upgrading 0 to
        100 % over the second, then held at Upgrading 100 % for board_hold_s before the next board
        starts at Receiving 0 %;
    finish: "completed" (no reboot) or "reboot": Rebooting for rebooting_s, then the link drops for
        reboot_s (nothing answered, discovery included) and the device returns under the same serial
        number reporting after_reboot_state ("completed" or "idle", or "unreadable": back and in
        session, but the status is neither pushed nor answered; Failed with `fail_code` when
        after_reboot_fail); never_return keeps it away;
    silent_after_last: from the last chunk on, GET of the status is refused and nothing is pushed,
        while the device stays discoverable and in session (it never reboots);
    erase_drop_at_s: seconds after Prepare at which the link drops during the erase (None: never); it
        stays down for erase_drop_s (never_return keeps it away), then the device goes on erasing, or
        with erase_drop_idle reports Idle: it finished erasing while away and takes the image as if Ready;
    erase_fail / fail: a Failed status during erase / after the transfer, with `fail_code` (None: no code);
    no_erasing: the device never reports Erasing (Ready after erase_s);
    loop_processing: after the transfer the device goes round for good, each process_s: Receiving
        0 to 100 % over the first half, Upgrading 0 to 80 % (and held) over the second, then Receiving
        0 % again;
    silent: the status stream stays silent and GET of the status is refused;
    on_change: the status is pushed only when it changes (a quick device's Ready is seen once);
    chunk_drop: {chunk index: number of first requests left unanswered} (missing replies);
    chunk_late: {chunk index: seconds} the first request of the chunk is taken at once but answered
        that late; a re-sent copy of the chunk just taken is acknowledged without being applied again;
    capability: (version, max_poll_failures) or None for a device without upgrade_capability data.
    """

    def __init__(self):
        self.erase_s, self.process_s = 0.3, 0.3
        self.boards, self.board_hold_s = 1, 0.0
        self.finish = "completed"
        self.rebooting_s, self.reboot_s = 0.3, 1.0
        self.never_return = self.after_reboot_fail = self.silent_after_last = False
        self.after_reboot_state = "completed"
        self.erase_drop_at_s, self.erase_drop_s, self.erase_drop_idle = None, 1.5, False
        self.erase_fail = self.fail = False
        self.fail_code = None
        self.no_erasing = self.silent = self.on_change = self.loop_processing = False
        self.last_pushed = None
        self.chunk_drop = {}
        self.chunk_late = {}
        self.capability = None
        self.bundle = None  # the last bundle target; kept across Prepare
        self.reset()

    def reset(self):
        self.state, self.progress, self.error_code = IDLE, 0, None
        self.t0 = time.monotonic()
        self.total_size = 0
        self.image = bytearray()
        self.chunks = []  # (offset, length, total_size, is_last) of every accepted chunk
        self.refused = []  # why chunk SETs were refused
        self.done_at = None
        self.attempts = {}
        self.taken = {}  # seq -> status of chunk requests already handled (a link may resend)

    def configure(self, msg):
        for k in ("rebooting_s", "reboot_s", "never_return", "after_reboot_state", "silent_after_last", "erase_drop_at_s", "erase_drop_s", "erase_drop_idle", "after_reboot_fail", "erase_s", "process_s", "finish", "erase_fail", "fail", "fail_code", "no_erasing", "silent", "on_change",
                  "capability", "loop_processing", "boards", "board_hold_s"):
            if k in msg:
                setattr(self, k, msg[k])
        if msg.get("reset"):  # back to Idle, as after a power cycle
            self.reset()
        if "chunk_drop" in msg:
            self.chunk_drop = {int(k): int(v) for k, v in msg["chunk_drop"].items()}
        if "chunk_late" in msg:
            self.chunk_late = {int(k): float(v) for k, v in msg["chunk_late"].items()}

    def info(self):
        return {"state": self.now()[0], "sha256": hashlib.sha256(self.image).hexdigest(), "size": len(self.image),
                "chunks": self.chunks, "refused": self.refused,
                "bundle": None if self.bundle is None else self.bundle.hex()}

    # -- status ------------------------------------------------------------------------------
    def now(self):
        """(state, progress, error_code) at this moment."""
        t = time.monotonic() - self.t0
        if self.state == ERASING:
            if self.erase_drop_at_s is not None and t >= self.erase_drop_at_s:
                if self.never_return or t < self.erase_drop_at_s + self.erase_drop_s:
                    return OFFLINE, 0, None
                if self.erase_drop_idle:
                    return IDLE, 0, None
            if t >= self.erase_s:
                if self.erase_fail:
                    return FAILED, 0, self.fail_code
                return READY, 0, None
            return (IDLE if self.no_erasing else ERASING), min(100, int(100 * t / self.erase_s)), None
        if self.done_at is not None:
            t = time.monotonic() - self.done_at
            half = self.process_s / 2
            if self.loop_processing:
                t %= self.process_s
                if t < half:
                    return RECEIVING, min(100, int(100 * t / half)), None
                return UPGRADING, min(80, int(100 * (t - half) / half)), None
            if t < self.processing_s():
                board = self.process_s / self.boards
                t %= board + self.board_hold_s
                half = board / 2
                if t < half:
                    return RECEIVING, min(100, int(100 * t / half)), None
                if t >= board:
                    return UPGRADING, 100, None  # held
                return UPGRADING, min(100, int(100 * (t - half) / half)), None
            if self.fail:
                return FAILED, 0, self.fail_code
            if self.finish == "completed":
                return COMPLETED, 100, None
            t -= self.processing_s()
            if t < self.rebooting_s:
                return REBOOTING, 100, None
            if self.never_return or t < self.rebooting_s + self.reboot_s:
                return OFFLINE, 0, None
            if self.after_reboot_fail:
                return FAILED, 0, self.fail_code
            return (COMPLETED, 100, None) if self.after_reboot_state == "completed" else (IDLE, 0, None)
        return self.state, self.progress, self.error_code

    def offline(self):
        return self.now()[0] == OFFLINE

    def _silenced(self):
        if self.silent or (self.silent_after_last and self.done_at is not None):
            return True
        return self.after_reboot_state == "unreadable" and self._back_from_reboot()

    def _back_from_reboot(self):
        if self.done_at is None or self.finish != "reboot" or self.never_return or self.fail:
            return False
        return time.monotonic() - self.done_at >= self.processing_s() + self.rebooting_s + self.reboot_s

    def processing_s(self):
        """From the last chunk to the end of processing: every board and its hold."""
        return self.process_s + self.boards * self.board_hold_s

    def status_sample(self, k, ts):
        if self._silenced():
            return None
        state, progress, code = self.now()
        if state == OFFLINE:
            return None
        if self.no_erasing and state == IDLE and self.state == ERASING:
            return None
        sample = enc_status(state, progress, code)
        if self.on_change and sample == self.last_pushed:
            return None
        self.last_pushed = sample
        return sample

    def status_value(self):
        state = self.now()
        if self._silenced() or state[0] == OFFLINE:
            return None
        return enc_status(*state)

    def capability_value(self):
        if self.capability is None:
            return None
        return wire.varint(self.capability[0]) + wire.varint(self.capability[1])

    # -- requests ----------------------------------------------------------------------------
    def control(self, value):
        """SET upgrade_control: (action varint, total_size varint)."""
        try:
            action, pos = wire.read_varint(value, 0)
            total, pos = wire.read_varint(value, pos)
        except ValueError:
            return ST_DESERIALIZE
        if pos != len(value) or action > 2:
            return ST_DESERIALIZE
        if action == 1:
            if total == 0:
                return ST_BAD_ARGUMENT
            self.reset()
            self.state, self.total_size = ERASING, total
        elif action == 2:
            self.reset()
        return 0

    def data(self, value, seq=None):
        """SET upgrade_data: the next chunk. None: the request goes unanswered (a link's resend of
        the same request counts as the same attempt); (status, delay_s): answered late."""
        if seq in self.taken:
            return self.taken[seq]
        status = self._chunk(value, seq)
        index = len(self.chunks) - 1
        if status == 0 and index in self.chunk_late and self.attempts.get(index, [None])[0] == seq:
            status = (status, self.chunk_late[index])
        if status is not None and seq is not None:
            self.taken[seq] = status
        return status

    def _chunk(self, value, seq):
        try:
            total, pos = wire.read_varint(value, 0)
            offset, pos = wire.read_varint(value, pos)
            chunk, pos = _read_bytes(value, pos)
            if pos + 1 != len(value) or value[pos] > 1:
                raise ValueError("bad is_last")
            is_last = value[pos] == 1
        except ValueError:
            self.refused.append("undecodable")
            return ST_DESERIALIZE
        if self.chunks and (offset, len(chunk)) == self.chunks[-1][:2] and bytes(self.image[offset:]) == chunk:
            return 0  # the chunk just taken, sent again after a late reply
        index = len(self.chunks)
        seqs = self.attempts.setdefault(index, [])
        if seq not in seqs:
            seqs.append(seq)
        if seqs.index(seq) < self.chunk_drop.get(index, 0):
            return None
        state = self.now()[0]
        if state == IDLE and self.state == ERASING and self.erase_drop_idle and not self.no_erasing:
            state = READY  # back from the drop with its flash erased
        if state not in (READY, RECEIVING) or self.done_at is not None:
            self.refused.append(f"state {state}")
            return ST_BAD_ARGUMENT
        if offset != len(self.image):
            self.refused.append(f"offset {offset} != {len(self.image)}")
            return ST_BAD_ARGUMENT
        if (index == 0 and total != self.total_size) or (index > 0 and total != 0):
            self.refused.append(f"total_size {total}")
            return ST_BAD_ARGUMENT
        if not chunk or len(self.image) + len(chunk) > self.total_size:
            self.refused.append("size")
            return ST_BAD_ARGUMENT
        if is_last != (len(self.image) + len(chunk) == self.total_size):
            self.refused.append("is_last")
            return ST_BAD_ARGUMENT
        self.image += chunk
        self.chunks.append((offset, len(chunk), total, is_last))
        self.state = RECEIVING
        if is_last:
            self.done_at = time.monotonic()
        return 0

    def bundle_set(self, value):
        """SET bundle_upgrade_control: a byte vector of 8 bytes."""
        try:
            b, pos = _read_bytes(value, 0)
        except ValueError:
            return ST_DESERIALIZE
        if pos != len(value) or len(b) != 8 or b[0] != 2:
            return ST_BAD_ARGUMENT
        self.bundle = b
        return 0
