"""Device-side log frames: the firmware's deferred-format frames (site index as u16 LE, then the
argument bytes), rzCOBS-framed, in the "log" stream's record (u64 LE timestamp in ms, u16 LE
length, data). The site indexes are those of the test symbol file (sdk/log/tests/make_defmt_elf.py):
1 is info "msg", 2 is warn "value={=u8}"."""

import struct


def rzcobs_encode(data):
    """The device side of the framing (no 0x00 delimiter)."""
    out = bytearray()
    run = zeros = 0
    for b in data:
        if run < 7:
            if b == 0:
                zeros |= 1 << run
            else:
                out.append(b)
            run += 1
            if run == 7 and zeros:
                out.append(zeros)
                run = zeros = 0
        elif b == 0:
            out.append((run - 7) | 0x80)
            run = zeros = 0
        else:
            out.append(b)
            run += 1
            if run == 134:
                out.append(0xFF)
                run = zeros = 0
    if 1 <= run <= 6:
        out.append((zeros | (0xFF << run)) & 0x7F)
    elif run >= 7:
        out.append((run - 7) | 0x80)
    return bytes(out)


def log_frame(index, args=b""):
    return rzcobs_encode(struct.pack("<H", index) + bytes(args))


def log_record(timestamp_ms, data):
    return struct.pack("<QH", timestamp_ms, len(data)) + data


def log_sample(k, ts_us):
    """Sample k of the "log" stream: an info "msg" on even k, a warn "value=k" on odd k."""
    frame = log_frame(1) if k % 2 == 0 else log_frame(2, [k & 0xFF])
    return log_record(ts_us // 1000, frame)
