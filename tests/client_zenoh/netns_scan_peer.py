"""Runs inside a fresh network namespace: a Python zenoh device with multicast scouting on the
namespace's own loopback, then our peer tool's zenoh_scan_blocking (no process session, so it opens
its scouting scan session). Prints the tool's scan reply. Nothing can leave the namespace."""
import json
import subprocess
import sys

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
silent = device.liveliness().declare_token("kova/QUIET_NS/@alive")

tool = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
out, _ = tool.communicate(json.dumps({"cmd": "zscan"}) + "\n" + json.dumps({"cmd": "quit"}) + "\n", timeout=60)
for line in out.splitlines():
    msg = json.loads(line)
    if "found" in msg:
        print(json.dumps(msg["found"]))
device.close()
