"""The browser controller's web server on TCP 30004, end to end without a browser:
the page and its headers, the join address and its QR code in the log, and the game
API socket at /game (allowed origins from this computer only) with a real WebSocket
client (python3-websockets) as an HTML5 game.

Run under the private namespace (ctest does):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_browser_endpoints.py
"""

from __future__ import annotations

import asyncio
import json
import re
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import pytest
import websockets
import websockets.client
import websockets.exceptions

WEB_PORT = 30004
BASE = f"http://127.0.0.1:{WEB_PORT}"
GAME_ORIGIN = "http://localhost:8000"
IDENTIFY = {"op": "info", "game": "Demo", "url": "http://game.test/"}

REFUSED = (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed,
           ConnectionError, OSError, asyncio.TimeoutError)


def get(path: str):
    try:
        with urllib.request.urlopen(BASE + path, timeout=3) as r:
            return r.status, dict((k.lower(), v) for k, v in r.headers.items()), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict((k.lower(), v) for k, v in e.headers.items()), e.read()


def run(coro, timeout: float = 5.0):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def open_game(origin: str | None, path: str = "/game", host: str = "127.0.0.1", **kw):
    return websockets.client.connect(f"ws://{host}:{WEB_PORT}{path}", origin=origin,
                                    open_timeout=3, max_size=None, **kw)


def test_page_and_its_headers(desktop):
    status, headers, body = get("/")
    assert status == 200
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert b'<script src="/app.js"' in body
    policy = headers["content-security-policy"]
    assert "default-src 'none'" in policy and "script-src 'self'" in policy
    assert "connect-src 'self'" in policy and "frame-ancestors 'none'" in policy
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["cache-control"] == "no-store"
    assert headers["referrer-policy"] == "no-referrer"

    status, headers, body = get("/app.js")
    assert status == 200 and headers["content-type"].startswith("text/javascript")
    assert b"/controller" in body and "content-security-policy" in headers

    for path in ("/nothing", "/../etc/passwd", "/info", "/app.js/"):
        status, headers, _ = get(path)
        assert status == 404, path
        assert headers["x-content-type-options"] == "nosniff", path
    request = urllib.request.Request(BASE + "/", data=b"x=1", method="POST")
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=3)
    assert refused.value.code == 405


def security_headers_present(headers: dict, what: str):
    assert "default-src 'none'" in headers["content-security-policy"], what
    assert headers["x-content-type-options"] == "nosniff", what
    assert headers["x-frame-options"] == "DENY", what
    assert headers["referrer-policy"] == "no-referrer", what
    assert headers["cache-control"] == "no-store", what


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", data[:16]
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_an_installable_app_with_its_icons(desktop):
    _, _, page = get("/")
    assert b'<link rel="manifest" href="/manifest.webmanifest">' in page
    assert b'href="/favicon.ico"' in page and b'href="/icon.svg"' in page

    status, headers, body = get("/manifest.webmanifest")
    assert status == 200 and headers["content-type"] == "application/manifest+json"
    security_headers_present(headers, "manifest")
    assert "manifest-src 'self'" in headers["content-security-policy"]
    manifest = json.loads(body)
    assert manifest["name"] == "Corvane controller" and manifest["start_url"] == "/"
    assert manifest["display"] == "fullscreen" and manifest["orientation"] == "landscape"

    kinds = set()
    for icon in manifest["icons"]:
        status, headers, body = get(icon["src"])
        assert status == 200, icon
        assert headers["content-type"] == icon["type"], icon
        security_headers_present(headers, icon["src"])
        if icon["type"] == "image/png":
            w, h = png_size(body)
            assert icon["sizes"] == f"{w}x{h}", icon
        else:
            assert icon["type"] == "image/svg+xml" and body.lstrip().startswith(b"<svg"), icon
        kinds.add(icon["type"])
    assert kinds == {"image/png", "image/svg+xml"}
    assert {i["sizes"] for i in manifest["icons"]} >= {"192x192", "512x512"}

    status, headers, body = get("/favicon.ico")
    assert status == 200 and headers["content-type"] == "image/x-icon"
    assert body[:4] == b"\x00\x00\x01\x00" and int.from_bytes(body[4:6], "little") >= 1
    security_headers_present(headers, "favicon")


def test_web_controller_off_serves_nothing(start_desktop):
    start_desktop("--web-controller", "off")
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(BASE + "/", timeout=2)


def modules_from_blocks(lines: list[str]) -> list[list[bool]]:
    """Light modules (True) from the log's half blocks."""
    rows = []
    for line in lines:
        top, bottom = [], []
        for ch in line:
            top.append(ch in "\u2588\u2580")
            bottom.append(ch in "\u2588\u2584")
        rows += [top, bottom]
    return rows


def write_pgm(path, rows: list[list[bool]], scale: int = 8):
    width = max(len(r) for r in rows)
    data = bytearray()
    for r in rows:
        line = bytearray()
        for x in range(width):
            light = r[x] if x < len(r) else True
            line += bytes([255 if light else 0]) * scale
        data += bytes(line) * scale
    path.write_bytes(b"P5\n%d %d\n255\n" % (width * scale, len(rows) * scale) + bytes(data))


@pytest.mark.skipif(shutil.which("zbarimg") is None, reason="zbar-tools is not installed")
def test_log_shows_the_join_address_as_a_qr_code_that_decodes(desktop, tmp_path):
    # The addresses come from discovery's first report, a second after start.
    desktop.wait_line(r"^join: ", timeout=5)
    time.sleep(0.3)  # its code follows
    lines = desktop.lines
    joins = [i for i, line in enumerate(lines) if line.startswith("join: ")]
    assert joins, f"no join line in {lines}"
    # Loopback only in this namespace: the address of this computer itself.
    first = joins[0]
    url = lines[first][len("join: "):]
    assert url == f"http://127.0.0.1:{WEB_PORT}/"
    block = []
    for line in lines[first + 1:]:
        if line.startswith(("join: ", "ready: ")) or not set(line) <= set(" \u2588\u2580\u2584"):
            break
        block.append(line)
    assert len(block) > 10 and all(set(line) <= set(" \u2588\u2580\u2584") for line in block)
    image = tmp_path / "join.pgm"
    write_pgm(image, modules_from_blocks(block))
    decoded = subprocess.run(["zbarimg", "--raw", "-q", str(image)], capture_output=True, text=True,
                             timeout=20)
    assert decoded.returncode == 0, decoded.stderr
    assert decoded.stdout.strip() == url


def test_allowed_origin_exchanges_info_with_the_game_api(start_desktop):
    start_desktop("--game-origin", GAME_ORIGIN)

    async def play():
        async with open_game(GAME_ORIGIN) as ws:
            await ws.send(json.dumps(IDENTIFY))
            answer = json.loads(await asyncio.wait_for(ws.recv(), 3))
            assert answer == {"op": "INFO", "controllercount": 0}
            # One message per frame, in order.
            await ws.send(json.dumps(IDENTIFY))
            await ws.send(json.dumps(IDENTIFY))
            assert json.loads(await asyncio.wait_for(ws.recv(), 3))["op"] == "INFO"
            assert json.loads(await asyncio.wait_for(ws.recv(), 3))["op"] == "INFO"
    run(play())


@pytest.mark.parametrize("origin", [None, "null", "http://localhost:8001", "https://localhost:8000",
                                    "http://evil.example", f"http://127.0.0.1:{WEB_PORT}"])
def test_other_origins_cannot_open_the_game_socket(start_desktop, origin):
    desktop = start_desktop("--game-origin", GAME_ORIGIN)

    async def attempt():
        ws = await open_game(origin)
        # Should the upgrade pass, no game message may be answered either.
        await ws.send(json.dumps(IDENTIFY))
        await asyncio.wait_for(ws.recv(), 1)

    with pytest.raises(REFUSED):
        run(attempt())
    assert desktop.alive()


def test_no_origin_is_allowed_by_default(desktop):
    async def attempt():
        ws = await open_game(GAME_ORIGIN)
        await ws.send(json.dumps(IDENTIFY))
        await asyncio.wait_for(ws.recv(), 1)

    with pytest.raises(REFUSED):
        run(attempt())


def test_game_socket_closes_on_oversized_and_binary_messages(start_desktop):
    start_desktop("--game-origin", GAME_ORIGIN)

    async def send_then_expect_close(payload):
        async with open_game(GAME_ORIGIN) as ws:
            await ws.send(payload)
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                for _ in range(3):
                    await asyncio.wait_for(ws.recv(), 3)

    run(send_then_expect_close(b"\x00\x01binary"))
    run(send_then_expect_close('{"op":"info","game":"' + "x" * 40000 + '"}'))

    async def still_serving():
        async with open_game(GAME_ORIGIN) as ws:
            await ws.send(json.dumps(IDENTIFY))
            assert json.loads(await asyncio.wait_for(ws.recv(), 3))["op"] == "INFO"
    run(still_serving())


def test_controller_socket_refuses_other_origins(desktop):
    for origin in (None, "http://evil.example", "http://127.0.0.1:8080", GAME_ORIGIN):
        async def attempt():
            ws = await open_game(origin, path="/controller")
            await ws.send(json.dumps({"op": "detail"}))
            await asyncio.wait_for(ws.recv(), 1)

        with pytest.raises(REFUSED):
            run(attempt())
    assert desktop.alive()


def test_unknown_socket_path_is_refused(desktop):
    async def attempt():
        ws = await open_game(f"http://127.0.0.1:{WEB_PORT}", path="/other")
        await asyncio.wait_for(ws.recv(), 1)

    with pytest.raises(REFUSED):
        run(attempt())


def test_game_socket_receives_controller_events(start_desktop, new_phone):
    desktop = start_desktop("--pairing", "auto", "--game-origin", GAME_ORIGIN)

    async def play():
        async with open_game(GAME_ORIGIN) as ws:
            await ws.send(json.dumps(IDENTIFY))
            assert json.loads(await asyncio.wait_for(ws.recv(), 3))["op"] == "INFO"
            phone = new_phone(proto=6, device="Game Phone")
            await asyncio.to_thread(phone.pair, desktop)
            events = []
            while not any(e.get("op") == "CONTROLLERSTATUS" for e in events):
                events.append(json.loads(await asyncio.wait_for(ws.recv(), 3)))
            status = next(e for e in events if e["op"] == "CONTROLLERSTATUS")
            assert status["cid"] == phone.cid
            await asyncio.to_thread(phone.send, "KEY", value="hello")
            while True:
                event = json.loads(await asyncio.wait_for(ws.recv(), 3))
                if event.get("op") == "TEXT":
                    break
            assert event["cid"] == phone.cid and "hello" in json.dumps(event)
    run(play(), timeout=10)


def test_join_addresses_follow_the_interfaces_as_they_come_and_go(desktop):
    """The join lines come from discovery's address list: an interface that comes up
    with an address adds its join line, and when it goes the loopback one is back."""
    desktop.wait_line(r"^join: http://127\.0\.0\.1:30004/$", timeout=5)
    # A wire inside this private namespace: both ends up, so it has a carrier.
    link = ["ip", "link", "add", "corvjoin0", "type", "veth", "peer", "name", "corvjoin1"]
    if subprocess.run(link, capture_output=True).returncode != 0:
        pytest.skip("cannot add interfaces here")
    try:
        mark = desktop.mark()
        subprocess.run(["ip", "addr", "add", "10.9.9.1/24", "dev", "corvjoin0"], check=True)
        subprocess.run(["ip", "link", "set", "corvjoin1", "up"], check=True)
        subprocess.run(["ip", "link", "set", "corvjoin0", "up"], check=True)
        desktop.wait_line(r"^join: http://10\.9\.9\.1:30004/$", timeout=8, since=mark)
        # A page served from that address may open its controller socket there.
        async def controller():
            async with websockets.client.connect("ws://10.9.9.1:30004/controller",
                                                 origin="http://10.9.9.1:30004", open_timeout=3):
                return True
        assert run(controller())
        mark = desktop.mark()
    finally:
        subprocess.run(["ip", "link", "del", "corvjoin0"], capture_output=True)
    desktop.wait_line(r"^join: http://127\.0\.0\.1:30004/$", timeout=8, since=mark)
