"""Strict client for the endpoint tests: python3 ws_client.py PORT CA_FILE

Runs the scenarios against wss://localhost:PORT/zavo3 with the websockets library and prints one
line per check; exits 0 only when every check passed."""
import asyncio
import ssl
import sys

import websockets

PORT, CA = sys.argv[1], sys.argv[2]
URL = f"wss://localhost:{PORT}/zavo3"
failures = 0


def check(name, ok, detail=""):
    global failures
    print(f"{'PASS' if ok else 'FAIL'} {name}{'' if ok else ' ' + repr(detail)}", flush=True)
    if not ok:
        failures += 1


def tls():
    ctx = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=CA)
    ctx.check_hostname = True
    return ctx


async def connect(**kw):
    # localhost may name ::1 first; the endpoint listens on IPv4.
    return await asyncio.wait_for(
        websockets.connect(URL, ssl=tls(), host="127.0.0.1", server_hostname="localhost",
                           compression=None, **kw), 10)


async def main():
    # Keep-alive pings every 0.2 s: the connection only survives when each pong carries its
    # ping's data. The limit for a pong is generous, a loaded machine answers late; the ping
    # of our own below shows a wrong pong without depending on how fast it comes.
    ws = await connect(subprotocols=["x-korvel-handshake"], ping_interval=0.2, ping_timeout=10)
    check("subprotocol echoed", ws.subprotocol == "x-korvel-handshake", ws.subprotocol)
    await ws.send("user bob hall-2")
    answer = await asyncio.wait_for(ws.recv(), 5)
    check("answer to a command", answer == "user#ok user bob hall-2", answer)

    # One message in two frames; the client ends it with an empty final frame, which the
    # session hears as a last, empty piece at once.
    await ws.send(iter(["frag", "ment"]))
    pieces = [await asyncio.wait_for(ws.recv(), 5) for _ in range(3)]
    check("fragmented message", pieces == ["frag#ok frag", "ment#ok ment", "#ok "], pieces)

    await asyncio.sleep(1.5)
    check("keep-alive pings answered", ws.open, ws.close_code)
    try:
        await asyncio.wait_for(await ws.ping(b"are-you-there"), 10)
        check("pong carries the ping data", True)
    except asyncio.TimeoutError:
        check("pong carries the ping data", False, "no matching pong")
    await ws.send("still here")
    answer = await asyncio.wait_for(ws.recv(), 5)
    check("open after keep-alive", answer == "still#ok still here", answer)

    for n in (125, 126, 65535, 65536):
        await ws.send(f"big {n}")
        m = await asyncio.wait_for(ws.recv(), 5)
        check(f"server frame of {n} bytes", isinstance(m, str) and m == "b" * n, len(m))

    await asyncio.wait_for(ws.close(), 5)
    check("close answered without a status", ws.close_code == 1005, ws.close_code)

    plain = await connect(ping_interval=None)
    check("no subprotocol in the answer", plain.subprotocol is None, plain.subprotocol)
    await plain.send("status")
    answer = await asyncio.wait_for(plain.recv(), 5)
    check("answer without subprotocol", answer == "status#ok status", answer)
    await asyncio.wait_for(plain.close(), 5)

    try:
        bad = await connect(subprotocols=["chat"])
        await bad.close()
        check("unknown subprotocol refused", False, "opened")
    except websockets.exceptions.InvalidStatusCode as e:
        check("unknown subprotocol refused", e.status_code == 404, e.status_code)


try:
    asyncio.run(main())
except Exception as e:  # noqa: BLE001 - any failure is a failed check
    check("exception", False, e)
sys.exit(1 if failures else 0)
