# An independent console page for the whole road: Python's `websockets` and
# `json` connect through the console service to a real host. Arguments: the
# console URL, a page origin, the host's code and its pairing code. Prints
# one line per step.
import asyncio
import json
import sys

import websockets


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.waiting = []

    async def next(self, want):
        for i, m in enumerate(self.waiting):
            if want(m):
                return self.waiting.pop(i)
        while True:
            frame = await self.ws.recv()
            if isinstance(frame, bytes):
                continue
            m = json.loads(frame)
            if want(m):
                return m
            self.waiting.append(m)

    async def call(self, message):
        await self.ws.send(json.dumps(message))
        return await self.next(lambda m: m.get("type") == "reply" and m.get("id") == message["id"])

    async def event(self, ch, kind):
        return await self.next(lambda m: m.get("type") == "event" and m["ch"] == ch and m["event"]["type"] == kind)


async def main(url, origin, code, pairing):
    async with websockets.connect(url, origin=origin, compression=None, max_size=None) as ws:
        page = Page(ws)
        # Connects wait for the console's relay connection, as the web UI does.
        await page.next(lambda m: m.get("type") == "server" and m["state"]["state"] == "connected")
        reply = await page.call({"id": 1, "cmd": "connect", "code": code, "ch": 3, "pairing": pairing})
        if "ok" not in reply:
            print("connect failed", reply["err"], flush=True)
            return
        ok = reply["ok"]
        print("connected", ok["sid"], ok["hostKey"], ok["safety"], flush=True)
        await page.event(3, "hello")
        print("hello", flush=True)
        await ws.send(json.dumps({"cmd": "input", "sid": ok["sid"], "events": [
            {"type": "key", "code": "KeyA", "down": True},
            {"type": "text", "text": "hi"},
            {"type": "key", "code": "KeyA", "down": False}]}))
        chat = await page.call({"id": 2, "cmd": "chat", "sid": ok["sid"], "text": "hello host"})
        print("chat", chat["ok"], flush=True)
        gone = await page.call({"id": 3, "cmd": "disconnect", "sid": ok["sid"]})
        print("disconnect", gone["ok"], flush=True)
        known = await page.call({"id": 4, "cmd": "connect", "code": code, "ch": 4, "hostKey": ok["hostKey"]})
        print("known", known["ok"]["sid"], known["ok"]["safety"], flush=True)
        refused = await page.call({"id": 5, "cmd": "connect", "code": code, "ch": 5, "pairing": "000000"})
        print("refused", refused["err"], flush=True)


asyncio.run(main(*sys.argv[1:5]))
