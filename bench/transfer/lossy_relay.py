#!/usr/bin/env python3
"""A TCP relay that behaves like a long, lossy link, for machines whose kernel has no netem.

Dropping bytes inside a TCP stream is not packet loss: the bytes must still arrive, only later,
and the sender must slow down. So the relay models what one TCP flow does over such a path and
paces each connection's reply accordingly:
  - every byte from the client reaches the server `delay` later (the request direction);
  - the reply is sent in rounds of one round trip (2 x delay); a round carries `cwnd` segments
    of `mss` bytes, each lost with probability `loss`;
  - without loss, cwnd doubles per round in slow start (from 10 segments) and grows by one per
    round after the first loss (Reno's additive increase);
  - a loss delivers the segments before it on time and holds back the rest: with at least three
    segments after the lost one (enough duplicate acknowledgements) by one round trip (fast
    retransmit), cwnd halved; otherwise by a retransmission timeout (200 ms + round trip),
    cwnd back to 1;
  - after an idle spell longer than the timeout, cwnd restarts at 10 (slow start after idle).
Connections do not share a bottleneck, as with netem without a rate. The model gives each flow
about mss / rtt x 1.2 / sqrt(loss), the classic estimate for a Reno flow.

Each connection's bytes delivered to the client are logged, with the "run=" token of the first
request it carried, as one line "<token> <bytes> <losses> <timeouts>" when it closes.

Usage: lossy_relay.py --listen PORT --upstream PORT [--delay-ms 30] [--loss 0.01] --log FILE
"""
import argparse
import asyncio
import math
import os
import random
import re
import subprocess
import sys

MSS = 1448
INITIAL_WINDOW = 10
MIN_RTO = 0.2
DUPACK_THRESHOLD = 3
UPSTREAM_BUFFER = 1 << 20  # enough that a round never waits on the local server
TOKEN = re.compile(rb"[?&]run=([^ &]+)")


class FlowModel:
    """The congestion window of one modelled TCP flow."""

    def __init__(self, rng, loss, rtt):
        self.rng, self.loss, self.rtt = rng, loss, rtt
        self.cwnd = INITIAL_WINDOW
        self.ssthresh = math.inf
        self.losses = self.timeouts = 0

    @property
    def rto(self):
        return MIN_RTO + self.rtt

    def first_loss(self, segments):
        """Index of the first lost segment of a round, or None."""
        for i in range(segments):
            if self.rng.random() < self.loss:
                return i
        return None

    def on_round(self, segments, lost_at):
        """Updates the window after a round; returns the extra hold-back of the segments from
        the lost one on (0 without loss)."""
        if lost_at is None:
            if self.cwnd < self.ssthresh:
                self.cwnd += segments
            else:
                self.cwnd += max(1, segments // max(1, self.cwnd))
            return 0.0
        self.losses += 1
        self.ssthresh = max(self.cwnd // 2, 2)
        if segments - lost_at - 1 >= DUPACK_THRESHOLD:
            self.cwnd = self.ssthresh
            return self.rtt
        self.timeouts += 1
        self.cwnd = 1
        return self.rto

    def after_idle(self, idle):
        if idle > self.rto:
            self.cwnd = min(self.cwnd, INITIAL_WINDOW)


class Relay:
    def __init__(self, upstream_port, delay, loss, log_path, seed):
        self.upstream_port, self.delay, self.loss = upstream_port, delay, loss
        self.log_path, self.seed = log_path, seed
        self.connections = 0

    async def handle(self, client_r, client_w):
        self.connections += 1
        rng = random.Random(self.seed * 1000003 + self.connections)
        flow = FlowModel(rng, self.loss, 2 * self.delay)
        token = {"value": b"-"}
        delivered = 0
        try:
            up_r, up_w = await asyncio.open_connection("127.0.0.1", self.upstream_port,
                                                       limit=UPSTREAM_BUFFER)
        except OSError:
            client_w.close()
            return
        request = asyncio.create_task(self.pump_request(client_r, up_w, token))
        try:
            delivered = await self.pump_reply(up_r, client_w, flow)
        finally:
            request.cancel()
            for w in (up_w, client_w):
                w.close()
            with open(self.log_path, "a") as log:
                log.write(f"{token['value'].decode(errors='replace')} {delivered} "
                          f"{flow.losses} {flow.timeouts}\n")

    async def pump_request(self, client_r, up_w, token):
        loop = asyncio.get_running_loop()
        try:
            while data := await client_r.read(65536):
                if token["value"] == b"-" and (m := TOKEN.search(data)):
                    token["value"] = m.group(1)
                due = loop.time() + self.delay
                await asyncio.sleep(max(0.0, due - loop.time()))
                up_w.write(data)
                await up_w.drain()
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            try:
                up_w.write_eof()
            except OSError:
                pass

    async def pump_reply(self, up_r, client_w, flow):
        """Forwards the server's bytes round by round; returns the bytes delivered."""
        loop = asyncio.get_running_loop()
        delivered = 0
        send_at = loop.time()
        try:
            while True:
                chunk = await up_r.read(flow.cwnd * MSS)
                if not chunk:
                    return delivered
                now = loop.time()
                if now > send_at:  # the sender sat idle: its next round starts now
                    flow.after_idle(now - send_at)
                    send_at = now
                segments = -(-len(chunk) // MSS)
                lost_at = flow.first_loss(segments)
                hold = flow.on_round(segments, lost_at)
                on_time = chunk if lost_at is None else chunk[:lost_at * MSS]
                await self.deliver(client_w, on_time, send_at + self.delay)
                if lost_at is not None:
                    await self.deliver(client_w, chunk[lost_at * MSS:], send_at + hold + self.delay)
                delivered += len(chunk)
                send_at += max(hold, flow.rtt)
        except OSError:
            return delivered

    @staticmethod
    async def deliver(writer, data, due):
        loop = asyncio.get_running_loop()
        await asyncio.sleep(max(0.0, due - loop.time()))
        if data:
            writer.write(data)
            await writer.drain()


class RelayProcess:
    """Runs the relay as a child process in front of a local server port."""

    def __init__(self, upstream_port, delay_ms, loss, log_path, seed=1):
        from nginx_server import free_port, wait_port
        self.port = free_port()
        self.log = log_path
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--listen", str(self.port),
             "--upstream", str(upstream_port), "--delay-ms", str(delay_ms), "--loss", str(loss),
             "--seed", str(seed), "--log", log_path],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            self.stop()
            raise RuntimeError("the lossy relay did not start")

    def url(self, prefix, name, token):
        return f"http://127.0.0.1:{self.port}/{prefix}/{name}?run={token}"

    def wire(self, token):
        """(bytes delivered over the modelled link, connections) for the run's token."""
        from nginx_server import settled_tally
        return settled_tally(self.log, token, column=1)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


async def serve(args):
    relay = Relay(args.upstream, args.delay_ms / 1000, args.loss, args.log, args.seed)
    server = await asyncio.start_server(relay.handle, "127.0.0.1", args.listen)
    async with server:
        await server.serve_forever()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--upstream", type=int, required=True)
    ap.add_argument("--delay-ms", type=float, default=30.0, help="one-way delay")
    ap.add_argument("--loss", type=float, default=0.01, help="segment loss probability")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
