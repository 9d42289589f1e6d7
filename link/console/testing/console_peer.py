# An independent console client for the tests: Python's `websockets` and
# `json` talk to the console service. Arguments: the console URL and a page
# origin. Prints one line per step.
import asyncio
import json
import sys

import websockets


async def main(url, origin):
    # A foreign origin is refused before any WebSocket exists.
    try:
        async with websockets.connect(url, origin="https://example.com"):
            print("admitted a foreign origin", flush=True)
    except websockets.exceptions.InvalidStatusCode as e:
        print(f"refused {e.status_code}", flush=True)

    async with websockets.connect(url, origin=origin, compression=None) as ws:
        print(await ws.recv(), flush=True)
        await ws.send(json.dumps({"id": 1, "cmd": "ping"}))
        print(await ws.recv(), flush=True)
        await ws.send('{"cmd":"appInfo","id":2}')
        reply = json.loads(await ws.recv())
        # The keys of "ok" come sorted; Python keeps the order it read.
        print(reply["id"], list(reply["ok"].keys()), flush=True)
        await ws.send(json.dumps({"id": 3, "cmd": "chat", "sid": 5, "text": "hi"}))
        print(json.loads(await ws.recv())["err"], flush=True)
        # Answers to pings keep it alive; a bad frame with an id is answered.
        await ws.ping()
        await ws.send('{"id":4,"cmd":"ping","id":4}')
        await ws.send('{"id":5,"cmd":"nothing"}')
        print(await ws.recv(), flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2]))
