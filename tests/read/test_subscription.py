"""Subscriptions: queued samples in order, the awaitable receive and its cancellation, close,
busy, refused identifiers and the end of a device's streams."""
import re
import textwrap

import pytest

from read_support import rows_sim, run_emitting_one, run_ok, simulator  # noqa: F401

# A loop that cannot watch a descriptor (as on Windows) is served from another thread, which can
# take a sample while the loop stands still.
NO_READER_LOOP = """
class NoReaderLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError

async def taken_while_blocked(sub):
    # A receive that waits for its sample (one finding a queued sample is done at once), the loop
    # blocked until the receive has taken a sample and posted its delivery: its future, and
    # whether it did.
    loop = asyncio.get_running_loop()
    while (fut := sub.recv_async()).done():
        await fut
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not loop._ready:
        time.sleep(0.01)
    return fut, bool(loop._ready)

def wait_let_go(sub, pause):
    # Yields the pauses (each `pause()`) until the receive cancelled last has let the stream go,
    # then what the stream holds. On a loop that watches descriptors it goes at once; elsewhere
    # another thread ends it, which a busy machine can keep waiting long past one pause.
    rest, deadline = [], time.monotonic() + 30
    while True:
        yield pause()
        try:
            while (v := sub.recv()) is not None:
                rest.append(v)
            return rest
        except KovaException as e:
            if "busy" not in str(e) or time.monotonic() > deadline:
                raise
            print("stream still held:", type(asyncio._get_running_loop()).__name__, file=sys.stderr, flush=True)

async def left_over_async(sub):
    # The loop turns in the pauses: samples handed to receives cancelled meanwhile come back.
    it = wait_let_go(sub, lambda: asyncio.sleep(0.05))
    try:
        while True:
            await next(it)
    except StopIteration as done:
        return done.value

def on_both_loop_kinds(make_main):
    # make_main() run to its end on a loop that watches descriptors, then on one that cannot.
    out = {}
    for kind in ["watches descriptors", "cannot watch descriptors"]:
        loop = asyncio.new_event_loop() if kind == "watches descriptors" else NoReaderLoop()
        out[kind] = loop.run_until_complete(make_main())
        loop.close()
    return out
"""


def test_recv_order_close_and_errors(rows_sim, tmp_path):
    [got] = run_ok(tmp_path, f"""
        d = connect("{rows_sim.address}")
        sub = d.subscribe("count")
        time.sleep(0.5)
        values = []
        while (v := sub.recv()) is not None:
            values.append(v)
        out = {{"repr": repr(sub), "dtype": sub.dtype, "values": values,
                "refused": {{p: outcome(lambda p=p: d.subscribe(p)) for p in
                             ["list_f64", "sid_0d", "emf_pose", "example_out", "nothing", "write_only"]}}}}
        sub.close()
        out["after_close"] = outcome(sub.recv)
        out["close_again"] = outcome(sub.close)
        imu = d.subscribe("imu_stream")
        time.sleep(0.1)
        out["imu"] = [type(imu.recv()).__name__, imu.dtype]
        emit(out)
        """)
    assert got["dtype"] == "u32" and got["repr"].startswith("Subscription(stream_id=") and got["repr"].endswith(
        ", dtype='u32')")
    v = got["values"]
    assert len(v) >= 10 and v == list(range(v[0], v[0] + len(v)))
    for p, sid in [("list_f64", "0x0015"), ("sid_0d", "0x000D"), ("emf_pose", "0x8002"), ("example_out", "0x9001")]:
        assert got["refused"][p] == ["raise", "KovaException",
                                     f"Unsupported schema_id: {sid} for SUBSCRIBE on path: {p}"]
    assert got["refused"]["nothing"] == ["raise", "KovaException", "Resource not found: nothing"]
    assert got["refused"]["write_only"][0] == "raise"
    assert got["after_close"] == ["raise", "KovaException", "Stream closed"]
    assert got["close_again"] == ["ok", "NoneType", None]
    assert got["imu"] == ["ImuData", "ImuData"]


def test_recv_async_timeout_keeps_samples_and_busy(rows_sim, tmp_path):
    [got] = run_ok(tmp_path, f"""
        d = connect("{rows_sim.address}")
        sub = d.subscribe("count")
        out = {{"no_loop": outcome(sub.recv_async)}}

        async def main():
            first = await sub.recv_async()
            got = [first]
            timeouts = 0
            # Time-outs far shorter than the sample period: many cancel while waiting, some after
            # the sample was taken; none may lose a sample.
            while len(got) < 25:
                try:
                    got.append(await asyncio.wait_for(sub.recv_async(), 0.003))
                except asyncio.TimeoutError:
                    timeouts += 1
            out["async"] = got
            out["timeouts"] = timeouts
            pending = asyncio.ensure_future(sub.recv_async())
            # The waiting receive holds the subscription: wait (bounded) until it does.
            deadline = time.monotonic() + 5
            while True:
                await asyncio.sleep(0.001)
                if pending.done() and time.monotonic() < deadline:  # its sample came before a look: a new one waits
                    pending.result()
                    pending = asyncio.ensure_future(sub.recv_async())
                    continue
                out["busy_recv"] = outcome(sub.recv)
                if out["busy_recv"][0] == "raise" or time.monotonic() > deadline:
                    break
            out["busy_close"] = outcome(sub.close)
            # A sample landing between the two calls may free the subscription; then close
            # succeeded and the pending receive must still have its sample.
            try:
                out["pending"] = ["ok", await pending]
            except KovaException as e:
                out["pending"] = ["raise", str(e)]
            out["after"] = outcome(sub.close)
            try:
                await asyncio.wait_for(sub.recv_async(), 2)
            except KovaException as e:
                out["closed_async"] = str(e)
        asyncio.run(main())
        emit(out)
        """)
    assert got["no_loop"] == ["raise", "RuntimeError", "no running event loop"]
    v = got["async"]
    assert v == list(range(v[0], v[0] + len(v))), v
    assert got["timeouts"] > 0
    assert got["busy_recv"] == ["raise", "KovaException", "Subscription is busy (concurrent access)"]
    if got["busy_close"] == got["busy_recv"]:
        assert got["pending"][0] == "ok"
        assert got["after"][0] == "ok"
    else:
        assert got["busy_close"][0] == "ok" and got["pending"][0] == "ok", got
    assert got["closed_async"] == "Stream closed"


def test_recv_async_hands_queued_samples_over_at_once(tmp_path):
    # While the loop stands still samples queue up; each await then finds one ready and its future
    # is done when returned (no task, no hop back into the loop), in order with the awaited ones.
    with simulator("writes") as sim:
        [got] = run_ok(tmp_path, f"""
            d = connect("{sim.address}")
            sub = d.subscribe("count")

            async def main():
                got, at_once = [await sub.recv_async()], 0
                deadline = time.monotonic() + 20
                while at_once < 20 and time.monotonic() < deadline:
                    time.sleep(0.05)  # the loop stands still: the stream queues
                    while True:
                        fut = sub.recv_async()
                        if not fut.done():
                            got.append(await fut)
                            break
                        at_once += 1
                        got.append(await fut)
                return got, at_once
            emit(asyncio.run(main()))
            """)
    v, at_once = got
    assert at_once >= 20
    assert v == list(range(v[0], v[0] + len(v))), v


def test_disconnect_delivers_queued_then_ends(rows_sim, tmp_path):
    [got] = run_ok(tmp_path, f"""
        m = SdkManager.instance()
        d = connect("{rows_sim.address}")
        sub = d.subscribe("count")
        time.sleep(0.3)
        m.disconnect("dev")
        values = []
        err = None
        # The end reaches the subscription shortly after disconnect returns.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                v = sub.recv()
            except KovaException as e:
                err = str(e)
                break
            if v is not None:
                values.append(v)
            else:
                time.sleep(0.001)
        async def after():
            try:
                await asyncio.wait_for(sub.recv_async(), 2)
            except KovaException as e:
                return str(e)
        emit({{"n": len(values), "err": err, "async": asyncio.run(after()),
               "get": outcome(lambda: d.get("u8")), "devices": len(m.get_connected_devices())}})
        """)
    assert got["n"] >= 5
    assert got["err"] == "Device disconnected"
    assert got["async"] == "Device disconnected"
    assert got["get"][0] == "raise"
    assert got["devices"] == 0


def test_recv_async_cancelled_receives_keep_order(tmp_path):
    # A receive cancelled after it took a sample hands that sample to the next receive, ahead of
    # anything newer: a 200 Hz stream read with time-outs around its period stays consecutive.
    with simulator("writes") as sim:
        [got] = run_ok(tmp_path, f"""
            import random
            d = connect("{sim.address}")
            sub = d.subscribe("count")
            rng = random.Random(7)

            async def main():
                got, timeouts = [], 0
                while len(got) < 150:
                    try:
                        got.append(await asyncio.wait_for(sub.recv_async(), rng.uniform(0.0005, 0.006)))
                    except asyncio.TimeoutError:
                        timeouts += 1
                    if rng.random() < 0.2:
                        try:
                            v = sub.recv()
                        except KovaException:
                            v = None  # busy: the cancelled receive has not let go yet
                        if v is not None:
                            got.append(v)
                return got, timeouts
            emit(asyncio.run(main()))
            """)
    v, timeouts = got
    assert timeouts > 0
    assert v == list(range(v[0], v[0] + len(v))), v


@pytest.mark.parametrize("watches_descriptors", [True, False])
def test_cancellation_storm_never_hands_out_an_older_sample(tmp_path, watches_descriptors):
    # Twenty receivers share one 1 kHz subscription with time-outs shorter than the sample period,
    # so many are cancelled after taking a sample. Nothing comes twice, and once the storm is over
    # no receive, synchronous or awaited, gets a sample older than one already handed out.
    with simulator("writes", "--rate", "count=1000") as sim:
        [got] = run_ok(tmp_path, NO_READER_LOOP + textwrap.dedent(f"""
            d = connect("{sim.address}")
            sub = d.subscribe("count")

            async def storm(delivered, until):
                while time.monotonic() < until:
                    try:
                        delivered.append(await asyncio.wait_for(sub.recv_async(), 0.0005))
                    except asyncio.TimeoutError:
                        pass

            async def main():
                delivered = [await sub.recv_async()]
                until = time.monotonic() + 2
                await asyncio.gather(*[storm(delivered, until) for _ in range(20)])
                after = []
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:  # the last cancelled receive may hold on briefly
                    try:
                        v = sub.recv()
                    except KovaException:
                        v = None
                    if v is not None:
                        after.append(v)
                        break
                    await asyncio.sleep(0.001)
                for _ in range(100):
                    after.append(await sub.recv_async())
                return delivered, after

            loop = asyncio.new_event_loop() if {watches_descriptors} else NoReaderLoop()
            emit(loop.run_until_complete(main()))
            loop.close()
            """))
    delivered, after = got
    assert len(set(delivered)) == len(delivered)
    assert not set(delivered) & set(after)
    assert all(a < b for a, b in zip(after, after[1:])), after
    assert after[0] > max(delivered), (after[:10], max(delivered))


@pytest.mark.parametrize("road", ["recv", "recv_async"])
def test_a_cancelled_receives_sample_never_follows_a_newer_one(tmp_path, road):
    # A receive takes sample n and is cancelled before it is handed over; meanwhile recv() takes
    # n + 1. Whatever comes next must be newer than n + 1.
    with simulator("writes") as sim:
        [got] = run_ok(tmp_path, NO_READER_LOOP + textwrap.dedent(f"""
            d = connect("{sim.address}")
            sub = d.subscribe("count")

            async def main():
                fut, taken = await taken_while_blocked(sub)
                fut.cancel()
                deadline = time.monotonic() + 10
                newer = None
                while newer is None and time.monotonic() < deadline:
                    newer = sub.recv()
                    time.sleep(0.001)
                await asyncio.sleep(0)  # the hand-over finds its future cancelled
                if "{road}" == "recv":
                    nxt = None
                    while nxt is None and time.monotonic() < deadline:
                        nxt = sub.recv()
                        time.sleep(0.001)
                else:
                    nxt = await asyncio.wait_for(sub.recv_async(), 5)
                return taken, newer, nxt
            loop = NoReaderLoop()
            emit(loop.run_until_complete(main()))
            loop.close()
            """))
    taken, newer, nxt = got
    assert taken and newer is not None and nxt is not None and nxt > newer, got


@pytest.mark.parametrize("watches_descriptors", [True, False])
@pytest.mark.parametrize("how", ["cancel the second", "wait for the first completed", "cancel both"])
def test_cancelling_a_receive_queued_behind_another_loses_nothing(tmp_path, how, watches_descriptors):
    # Two receives wait on one 1 kHz subscription; one completes and the other is cancelled, or
    # both are. A sample a cancelled one took meanwhile is the next receive's, and a later receive
    # never completes ahead of an earlier one with a newer sample: over 300 rounds every sample
    # comes exactly once.
    with simulator("writes", "--rate", "count=1000") as sim:
        [got] = run_ok(tmp_path, NO_READER_LOOP + textwrap.dedent(f"""
            d = connect("{sim.address}")
            sub = d.subscribe("count")

            async def main():
                got = []
                for _ in range(300):
                    pending = [sub.recv_async(), sub.recv_async()]
                    if "{how}" == "cancel the second":
                        got.append(await pending[0])
                        if not pending[1].cancel():
                            got.append(await pending[1])
                    elif "{how}" == "cancel both":
                        until = time.perf_counter() + 0.001 * (_ % 7) / 6
                        while time.perf_counter() < until:  # the loop stands still: samples arrive meanwhile
                            pass
                        for f in pending:
                            f.cancel()
                        for f in await asyncio.gather(*pending, return_exceptions=True):
                            if isinstance(f, int):
                                got.append(f)
                    else:
                        done, rest = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
                        got += [f.result() for f in done]
                        for f in rest:
                            f.cancel()
                got += await left_over_async(sub)
                return got

            loop = asyncio.new_event_loop() if {watches_descriptors} else NoReaderLoop()
            emit(loop.run_until_complete(main()))
            loop.close()
            """))
    got.sort()
    assert got == list(range(got[0], got[0] + len(got))), [(a, b) for a, b in zip(got, got[1:]) if b != a + 1][:10]


@pytest.mark.parametrize("rate,limit", [(200, 0.005), (1000, 0.0002), (10000, 0.00005)])
def test_time_outs_around_awaited_receives_lose_nothing(tmp_path, rate, limit):
    # A single reader wraps every receive in a time-out about a period long, so that many fire after
    # the sample was set on the receive's future but before its task resumed. With asyncio.timeout
    # and wait_for, on a loop that watches descriptors and on one that cannot: every sample comes
    # exactly once, in order; the only gaps are those the log reports (a reader stalled past what
    # the stream holds, datagrams the socket had no room for, on a busy machine).
    with simulator("writes", "--rate", f"count={rate}") as sim:
        r, got = run_emitting_one(tmp_path, NO_READER_LOOP + textwrap.dedent(f"""
            d = connect("{sim.address}")
            sub = d.subscribe("count")

            async def main(how):
                got, timeouts = [await sub.recv_async()], 0
                until = time.monotonic() + 0.4
                while time.monotonic() < until:
                    try:
                        if how == "asyncio.timeout":
                            async with asyncio.timeout({limit}):
                                got.append(await sub.recv_async())
                        else:
                            got.append(await asyncio.wait_for(sub.recv_async(), {limit}))
                    except TimeoutError:
                        timeouts += 1
                got += await left_over_async(sub)
                return got, timeouts

            out = {{}}
            for how in ["asyncio.timeout", "wait_for"]:
                for loop_kind, result in on_both_loop_kinds(lambda: main(how)).items():
                    out[f"{{loop_kind}}, {{how}}"] = result
            emit(out)
            """))
    missing = 0
    for row, (values, timeouts) in got.items():
        print(f"{rate} Hz, {row}: {len(values)} samples, {timeouts} time-outs")
        assert all(a < b for a, b in zip(values, values[1:])), (row, [(a, b) for a, b in zip(values, values[1:])
                                                                       if b <= a])
        missing += values[-1] - values[0] + 1 - len(values)
    assert missing <= reported_losses(r.stderr), (missing, reported_losses(r.stderr))


def reported_losses(log):
    # Samples the log says were lost before any receive could take them: a reader stalled past what
    # the stream holds, the stream's forwarder stalled past what its channel holds, datagrams the
    # socket had no room for (on a busy machine).
    return sum(int(a or b or c) for a, b, c in re.findall(r"Subscription for 'count' lagged (\d+) messages|"
                                                          r"Stream receiver lagged by (\d+) messages|"
                                                          r"Receive buffer full: (\d+) datagrams dropped", log))


# Readers of one subscription `sub`, each returning what it got by `until`: "plain" awaits every
# receive, the others give each receive `limit` seconds, cancelling it by a time-out, by wait_for or
# by cancelling the task that awaits it.
SHARING_READERS = """
async def reader(how, until, limit):
    async def one():
        return await sub.recv_async()
    got = []
    while time.monotonic() < until:
        try:
            if how == "plain":
                got.append(await sub.recv_async())
            elif how == "asyncio.timeout":
                async with asyncio.timeout(limit):
                    got.append(await sub.recv_async())
            elif how == "wait_for":
                got.append(await asyncio.wait_for(sub.recv_async(), limit))
            else:
                task = asyncio.ensure_future(one())
                await asyncio.sleep(limit)
                task.cancel()
                got.append(await task)
        except (TimeoutError, asyncio.CancelledError):
            pass
    return got

def left_over():
    # What the stream holds, once the receives cancelled last have let it go (no loop runs).
    it = wait_let_go(sub, lambda: time.sleep(0.05))
    try:
        while True:
            next(it)
    except StopIteration as done:
        return done.value
"""


def check_shared_reading(row, taken, rest):
    """Every sample went to exactly one reader, each reader's in order, and what was left afterwards
    is newer than all of them. Gives the gaps, for the log to account for."""
    print(f"{row}: {[len(t) for t in taken]} samples, {len(rest)} left")
    values = sorted(v for t in [*taken, rest] for v in t)
    assert len(set(values)) == len(values), (row, sorted(v for v in set(values) if values.count(v) > 1))
    for t in taken:
        assert all(a < b for a, b in zip(t, t[1:])), (row, [(a, b) for a, b in zip(t, t[1:]) if b <= a])
    assert not rest or min(rest) > max(v for t in taken for v in t), (row, rest[:5])
    return values[-1] - values[0] + 1 - len(values)


@pytest.mark.parametrize("rate,limit,readers", [
    (10000, 0.0001, ["asyncio.timeout", "asyncio.timeout"]),
    (1000, 0.0002, ["plain", "asyncio.timeout"]),
    (1000, 0.0002, ["asyncio.timeout", "wait_for", "task cancelled"]),
])
def test_readers_sharing_a_subscription_under_time_outs_lose_nothing(tmp_path, rate, limit, readers):
    # Several tasks read one subscription, each receive of some or all of them limited to less than
    # a sample period, so receives are cancelled with a sample on its way to them, and while another
    # receive's sample is on its way. On both loop kinds nothing is lost that the log does not report.
    with simulator("writes", "--rate", f"count={rate}") as sim:
        r, got = run_emitting_one(tmp_path, NO_READER_LOOP + SHARING_READERS + textwrap.dedent(f"""
            d = connect("{sim.address}")
            sub = d.subscribe("count")

            async def main():
                first = [await sub.recv_async()]
                until = time.monotonic() + 0.5
                got = await asyncio.gather(*[reader(how, until, {limit}) for how in {readers!r}])
                return [first, *got], await left_over_async(sub)

            emit(on_both_loop_kinds(main))
            """))
    missing = sum(check_shared_reading(f"{rate} Hz, {readers}, {kind}", *v) for kind, v in got.items())
    assert missing <= reported_losses(r.stderr), (missing, reported_losses(r.stderr))


def test_readers_on_two_loops_sharing_a_subscription_lose_nothing(tmp_path):
    # Two threads run a loop each, one of each kind, with readers of one 1 kHz subscription whose
    # receives time out within a sample period (and a plain one beside): a receive on either loop
    # may be cancelled while the other loop's sample is on its way.
    with simulator("writes", "--rate", "count=1000") as sim:
        r, got = run_emitting_one(tmp_path, NO_READER_LOOP + SHARING_READERS + textwrap.dedent(f"""
            import threading
            d = connect("{sim.address}")
            sub = d.subscribe("count")
            until = time.monotonic() + 0.5
            taken = []

            def run(loop, readers):
                async def main():
                    return await asyncio.gather(*[reader(how, until, 0.0002) for how in readers])
                taken.extend(loop.run_until_complete(main()))
                loop.close()

            threads = [threading.Thread(target=run, args=(asyncio.new_event_loop(), ["asyncio.timeout", "plain"])),
                       threading.Thread(target=run, args=(NoReaderLoop(), ["asyncio.timeout"]))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            emit([taken, left_over()])
            """))
    missing = check_shared_reading("two loops", *got)
    assert missing <= reported_losses(r.stderr), (missing, reported_losses(r.stderr))


def test_close_drops_a_sample_kept_from_a_cancelled_receive(tmp_path):
    # After close the stream gives nothing: whatever a receive hands out then can only be the
    # sample a cancelled receive kept.
    with simulator("writes") as sim:
        [got] = run_ok(tmp_path, NO_READER_LOOP + textwrap.dedent(f"""
            d = connect("{sim.address}")
            sub = d.subscribe("count")

            async def main():
                fut, taken = await taken_while_blocked(sub)
                fut.cancel()
                await asyncio.sleep(0)  # the delivery finds the future cancelled: the sample is kept
                sub.close()
                out = [taken, outcome(sub.recv)]
                try:
                    await asyncio.wait_for(sub.recv_async(), 2)
                    out.append("value")
                except KovaException as e:
                    out.append(str(e))
                return out
            loop = NoReaderLoop()
            emit(loop.run_until_complete(main()))
            loop.close()
            """))
    assert got == [True, ["raise", "KovaException", "Stream closed"], "Stream closed"]


def test_a_receive_left_on_a_closed_loop_lets_the_subscription_go(tmp_path):
    # A receive still waiting when its loop closes can never hand anything over: the subscription
    # is free again at once, and the sample it would have taken comes next.
    with simulator("writes") as sim:
        [got] = run_ok(tmp_path, f"""
            d = connect("{sim.address}")
            sub = d.subscribe("count")

            async def leave_one_waiting():
                last = await sub.recv_async()
                while (fut := sub.recv_async()).done():
                    last = await fut
                return last, fut
            loop = asyncio.new_event_loop()
            last, fut = loop.run_until_complete(leave_one_waiting())
            loop.close()
            values = []
            deadline = time.monotonic() + 10
            while len(values) < 5 and time.monotonic() < deadline:
                v = outcome(sub.recv)
                if v[0] == "raise":
                    values.append(v)
                    break
                if v[2] is None:
                    time.sleep(0.005)
                else:
                    values.append(v[2])
            emit({{"last": last, "values": values, "waiting": not fut.done(), "close": outcome(sub.close)}})
            """)
    assert got["values"] == list(range(got["last"] + 1, got["last"] + 6)), got
    assert got["waiting"] and got["close"][0] == "ok"


def test_an_awaited_receive_is_an_asyncio_future_to_its_callbacks(tmp_path):
    # The future of a receive that waits runs its done callbacks as soon as its sample is set on the
    # loop's thread: each in the context it was added in, an error reported to the loop's exception
    # handler, a removed one not at all. A cancelled receive lets the stream go before the caller's
    # next line, and a KeyboardInterrupt raised where a delivery resumed the caller leaves
    # asyncio.run with nothing lost.
    with simulator("writes", "--rate", "count=200") as sim:
        got, [last, after] = run_ok(tmp_path, """
            import contextvars
            d = connect("%s")
            sub = d.subscribe("count")
            who = contextvars.ContextVar("who", default="nobody")

            async def pending():
                # A receive that waits: a sample that came between the drain and the receive (a
                # paused process lets one in) completes it at once, and then the next one waits.
                while sub.recv() is not None:
                    pass
                while (fut := sub.recv_async()).done():
                    await fut
                return fut

            async def main():
                out = {}
                loop = asyncio.get_running_loop()
                handled = []
                loop.set_exception_handler(lambda l, c: handled.append(type(c.get("exception")).__name__))
                calls = []
                fut = await pending()
                who.set("adder")
                fut.add_done_callback(lambda f: calls.append(("first", who.get(), f.result())))
                fut.add_done_callback(lambda f: 1 / 0)
                removed = lambda f: calls.append(("removed",))  # noqa: E731
                fut.add_done_callback(removed)
                out["removed"] = fut.remove_done_callback(removed)
                who.set("awaiter")
                v = await fut
                await asyncio.sleep(0.05)
                out["calls"] = [list(c) for c in calls]
                out["value"] = v
                out["handled"] = handled

                # cancelled while waiting: the stream is free at once
                task = asyncio.ensure_future(pending())
                fut = await task
                waiter = asyncio.ensure_future(fut)
                await asyncio.sleep(0)
                waiter.cancel()
                await asyncio.sleep(0)
                try:
                    sub.recv()
                    out["after_cancel"] = "free"
                except KovaException as e:
                    out["after_cancel"] = str(e)
                return out

            emit(asyncio.run(main()))

            async def interrupted():
                v = await (await pending())
                raise KeyboardInterrupt(v)

            try:
                asyncio.run(interrupted())
                emit(["no interrupt"])
            except KeyboardInterrupt as e:
                last = e.args[0]

            async def next_ones():
                return [await sub.recv_async() for _ in range(5)]
            emit([last, asyncio.run(next_ones())])
            """ % sim.address)
    assert got["removed"] == 1
    assert got["calls"] == [["first", "adder", got["value"]]], got
    assert got["handled"] == ["ZeroDivisionError"]
    assert got["after_cancel"] == "free"
    assert after == list(range(last + 1, last + 6)), (last, after)
