"""Runs inside a fresh network namespace: a Python zenoh device with multicast scouting on the
namespace's own loopback, then our peer tool's zenoh_scan_blocking (no process session, so it opens
its scouting scan session). Prints the tool's scan reply and how long the scan took. Nothing can
leave the namespace."""
import json
import subprocess
import sys
import time

import zenoh

for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
            ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
    subprocess.run(cmd, check=True)

conf = zenoh.Config()
conf.insert_json5("mode", '"peer"')
conf.insert_json5("listen/endpoints", '["tcp/127.0.0.1:7447"]')
conf.insert_json5("scouting/multicast/enabled", "true")
device = zenoh.open(conf)
token = device.liveliness().declare_token("kova/NS_1/@alive")
cap = device.declare_queryable("kova/NS_1/@capability",
                               lambda q: q.reply(q.key_expr, json.dumps({"serial_number": "NS.1"})))
# Devices that never answer their capability query: each query is held, unanswered.
silent = [device.liveliness().declare_token(f"kova/QUIET_NS_{i}/@alive") for i in range(30)]
held = []
mute = [device.declare_queryable(f"kova/QUIET_NS_{i}/@capability", held.append) for i in range(30)]

tool = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
tool.stdin.write(json.dumps({"cmd": "zscan"}) + "\n")
tool.stdin.flush()
start = time.monotonic()
while "found" not in (msg := json.loads(tool.stdout.readline())):  # log lines come first
    pass
took = time.monotonic() - start
tool.communicate(json.dumps({"cmd": "quit"}) + "\n", timeout=60)
print(json.dumps({"found": msg["found"], "took": took}))
device.close()
