"""Publisher: value checks, the busy rule, close, and the order of awaitable sends."""
from read_support import run_ok
from kova_sim import profiles as P

U32_RID = 0x200 + [k for _, k in P.WRITE_PRIMITIVES].index("u32")
LIST_U8_RID = 0x200 + [k for _, k in P.WRITE_PRIMITIVES].index("list_u8")


def read_varint(b):
    v = shift = 0
    for x in b:
        v |= (x & 0x7F) << shift
        shift += 7
        if not x & 0x80:
            return v
    raise ValueError("truncated varint")


def received(sim, rid):
    st = sim.command(cmd="streams")
    owner = {int(k): v["resource"] for k, v in st["streams"].items()}
    return [r for r in st["received"] if owner[r["stream_id"]] == rid], st


def test_value_checks_close_and_sends_after_close(writes_sim, tmp_path):
    [got] = run_ok(tmp_path, """
        dev = connect(%r)
        out = {}
        for kind, bad in [("u8", 256), ("u8", "x"), ("i8", -129), ("f32", "x"), ("bool", 1), ("str", 3),
                          ("list_u8", "abc"), ("list_f32", [1.0, "x"])]:
            pub = dev.publish("p/" + kind)
            out[kind + " " + repr(bad)] = outcome(lambda: pub.send(bad))
        pub = dev.publish("p/list_u8")
        out["too big"] = outcome(lambda: pub.send(bytes(5000)))
        pub = dev.publish("m/HwVersion")
        out["not an instance"] = outcome(lambda: pub.send(3))
        pub = dev.publish("p/u32")
        out["repr"] = repr(pub)
        out["send"] = outcome(lambda: pub.send(1))
        out["close"] = outcome(pub.close)
        out["close again"] = outcome(pub.close)
        out["send after close"] = outcome(lambda: pub.send(2))
        async def later():
            try:
                await pub.send_async(3)
            except Exception as e:
                return [type(e).__name__, str(e)]
        out["send_async after close"] = asyncio.run(later())
        out["stream_id"] = pub.stream_id
        # a value whose conversion sends on the same publisher meets the busy rule, not a hang
        inner = []
        sneaky_pub = dev.publish("p/u8")
        class Sneaky:
            def __index__(self):
                try:
                    inner.append(sneaky_pub.send_async(1))
                except Exception as e:
                    inner.append(str(e))
                return 5
        async def sneaky():
            return outcome(lambda: sneaky_pub.send(Sneaky()))
        out["sneaky"] = [asyncio.run(sneaky()), inner]
        routed = SdkManager.instance().publish("dev/p/u8")
        out["manager"] = [routed.dtype, routed.stream_id > 0, outcome(lambda: routed.send(9))]
        emit(out)
    """ % (writes_sim.address,))
    for kind, bad in [("u8", 256), ("u8", "x"), ("i8", -129), ("f32", "x"), ("bool", 1), ("str", 3),
                      ("list_u8", "abc"), ("list_f32", [1.0, "x"])]:
        dtype = {"list_u8": "list[u8]", "list_f32": "list[f32]"}.get(kind, kind)
        assert got[kind + " " + repr(bad)] == ["raise", "KovaException", f"Expected {dtype} value"]
    assert got["too big"] == ["raise", "KovaException", "Serialization error"]
    assert got["not an instance"] == ["raise", "TypeError", "'int' object cannot be cast as 'HwVersion'"]
    sid = got["stream_id"]
    assert got["repr"] == f"Publisher(stream_id={sid}, dtype='u32')"
    assert got["send"] == got["close"] == got["close again"] == ["ok", "NoneType", None]
    assert got["send after close"] == ["raise", "KovaException", "Device disconnected"]
    assert got["send_async after close"] == ["KovaException", "Device disconnected"]
    assert got["manager"] == ["u8", True, ["ok", "NoneType", None]]
    assert got["sneaky"] == [["ok", "NoneType", None], ["Publisher is busy (concurrent access)"]]
    samples, st = received(writes_sim, U32_RID)
    assert [read_varint(bytes.fromhex(r["head"])) for r in samples if r["stream_id"] == sid] == [1]
    assert st["cancels"].count(sid) == 1


def test_awaitable_sends_arrive_in_call_order(writes_sim, tmp_path):
    [got] = run_ok(tmp_path, """
        dev = connect(%r)
        pub = dev.publish("p/u32")
        big = dev.publish("p/list_u8")
        async def main():
            futs = [pub.send_async(i) for i in range(1000)]
            await asyncio.gather(*futs)
            # sends queued behind others make the blocking calls busy until they are out (the
            # queue may drain before the check, so a few tries)
            busy = None
            for _ in range(20):
                pending = [big.send_async(bytes(4000)) for _ in range(50)]
                r = outcome(lambda: big.send(b"x"))
                await asyncio.gather(*pending)
                if r[0] == "raise":
                    busy = r
                    break
            after = outcome(lambda: big.send(b"y"))
            # a send never awaited still goes out (once the simulator has read the burst: a full
            # socket buffer would drop it)
            await asyncio.sleep(0.5)
            pub.send_async(4242)
            await asyncio.sleep(0.5)
            return busy, after
        busy, after = asyncio.run(main())
        emit({"id": pub.stream_id, "busy": busy, "after": after})
    """ % (writes_sim.address,))
    samples, _ = received(writes_sim, U32_RID)
    values = [read_varint(bytes.fromhex(r["head"])) for r in samples if r["stream_id"] == got["id"]]
    # the simulator's UDP socket may drop some of a burst; what arrives keeps the call order
    assert values[-1] == 4242 and len(values) > 100
    assert values[:-1] == sorted(set(values[:-1])) and set(values[:-1]) <= set(range(1000))
    assert got["busy"] == ["raise", "KovaException", "Publisher is busy (concurrent access)"]
    assert got["after"] == ["ok", "NoneType", None]


def test_granted_stream_id_above_i16_reads_positive(writes_sim, tmp_path):
    writes_sim.command(cmd="next_stream_id", id=40000)
    [got] = run_ok(tmp_path, """
        dev = connect(%r)
        pub = dev.publish("p/u8")
        pub.send(1)
        emit([pub.stream_id, repr(pub)])
    """ % (writes_sim.address,))
    assert got == [40000, "Publisher(stream_id=40000, dtype='u8')"]
    samples, _ = received(writes_sim, 0x200)
    assert [r["stream_id"] for r in samples][-1] == 40000
