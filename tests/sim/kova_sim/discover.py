"""The device's answer to DISCOVER broadcasts: a UDP socket on port 50000 of every address.

A DISCOVER frame (type 0x00, valid check) names in its argument the port the host listens on;
the reply goes to the sender's address at that port (at the sender's own port when the argument
is 0). Anything else is recorded and left unanswered, as a device does. Fault rules of the device
apply (ignore, delay, status, ...).
"""

import asyncio
import socket

from . import wire

DISCOVER_PORT = 50000


class DiscoverResponder:
    def __init__(self, sim, host="0.0.0.0", port=DISCOVER_PORT):
        self.sim = sim
        self.host = host
        self.port = port
        self.transport = None

    async def start(self):
        loop = asyncio.get_running_loop()
        responder = self

        class Proto(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                responder.on_datagram(data, addr)

        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.bind((self.host, self.port))
        self.transport, _ = await loop.create_datagram_endpoint(Proto, sock=sock)
        self.loop = loop
        return self

    def on_datagram(self, data, addr):
        rec = self.sim.device.record(data, "discover")
        if not rec or not rec[2] or rec[0]["msg_type"] != 0x00:
            return
        h, payload, _ = rec
        try:
            reply_port, _ = wire.read_varint(payload, 1)
        except ValueError:
            return
        if reply_port > 0xFFFF:
            return
        dest = (addr[0], reply_port or addr[1])
        for delay, out, _mode in self.sim.device.respond(h, payload):
            self.loop.call_later(delay, self.send, out, dest)

    def send(self, data, dest):
        if self.transport is not None:
            self.transport.sendto(data, dest)

    def close(self):
        if self.transport is not None:
            self.transport.close()
            self.transport = None
