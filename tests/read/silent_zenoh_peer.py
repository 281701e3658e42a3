"""A Zenoh peer for a test's own network namespace: 30 devices alive whose capability queries are
held and never answered. Prints "up" once declared; ends when its standard input closes."""
import sys

import zenoh

conf = zenoh.Config()
conf.insert_json5("mode", '"peer"')
conf.insert_json5("listen/endpoints", '["tcp/127.0.0.1:7447"]')
conf.insert_json5("scouting/multicast/enabled", "true")
peer = zenoh.open(conf)
tokens = [peer.liveliness().declare_token(f"kova/QUIET_{i}/@alive") for i in range(30)]
held = []
queryables = [peer.declare_queryable(f"kova/QUIET_{i}/@capability", held.append) for i in range(30)]
print("up", flush=True)
sys.stdin.read()
