"""A browser as a controller, end to end over the WebSocket at /controller with a
Python client standing in for the page: pairing by the code, the gate before
pairing, key input from a binding profile, limits, and a returning browser.

Run under the private namespace (ctest does):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_browser_controller.py
"""

from __future__ import annotations

import asyncio
import json
import re
import time

import pytest
import websockets.exceptions

from ws_controller import WsController

A_DOWN = re.compile(r"^key vk=0x41 .*up=0")
A_UP = re.compile(r"^key vk=0x41 .*up=1")


def run(coro, timeout: float = 15.0):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def input_lines(desktop) -> list[str]:
    return desktop.input_file.read_text().splitlines() if desktop.input_file.exists() else []


def launch_lines(desktop) -> list[str]:
    return desktop.launch_file.read_text().splitlines() if desktop.launch_file.exists() else []


def test_new_browser_pairs_with_the_code_and_its_pad_presses_keys(desktop):
    (desktop.data_dir / "cache.padgame").write_text('{"keybindings": {"a": {"key": "a"}}}\n')

    async def play():
        async with WsController.open(device="Web Phone", appname="hoverdeck") as c:
            mark = desktop.mark()
            await c.hello()
            c.auth = await c.expect("AUTH")
            assert c.auth["auto"] == 0, "a browser the desktop has never seen must enter the code"
            code = await asyncio.to_thread(desktop.pairing_code, "Web Phone", 3, mark)
            await c.send("CONNECT", auth=c.proof(code))
            confirm = await c.expect("CONFIRM", 3, where=lambda m: bool(m.get("cookie")))
            c.cookie, c.paired = confirm["cookie"], True
            assert confirm["cid"] == 1
            await c.expect("INFO", 2, where=lambda m: m.get("type") == 0)
            seq = await c.send("INFO", 1, value=["vibrate"])
            await c.expect("OK", 2, where=lambda m: m.get("src") == seq)

            push = await c.send("PUSH", id="padgame", mode="none", url="http://padgame.invalid/")
            assert (await c.expect("OK"))["src"] == push
            for value in ("+a", "-a"):
                seq = await c.send("PAD", value=value)
                ok = await c.expect("OK")
                assert ok["src"] == seq and ok["_signed"] and ok["_sig_ok"]
        lines = input_lines(desktop)
        assert any(A_DOWN.search(l) for l in lines) and any(A_UP.search(l) for l in lines), lines
        desktop.wait_notification("Web Phone is now connected. Click here to disconnect...")
    run(play())


def test_nothing_from_an_unpaired_browser_acts(desktop):
    (desktop.data_dir / "cache.padgame").write_text('{"keybindings": {"a": {"key": "a"}}}\n')

    async def attempt():
        async with WsController.open(device="Sneaky", appname="hoverdeck") as c:
            await c.hello()
            c.auth = await c.expect("AUTH")
            assert c.auth["auto"] == 0
            await c.send("PUSH", id="padgame", mode="URL", url="http://evil.test/")
            await c.send("PAD", value="+a")
            await c.send("MOU", event="but", action="left")
            await c.send("MOU", event="mot", x=30, y=30)
            await c.send("KEY", value="typed")
            # Signed with a key it made up, too.
            c.cookie, c.paired = "x" * 64, True
            await c.send("PAD", value="+a")
            await c.expect_nothing(0.5)
    run(attempt())
    assert input_lines(desktop) == []
    assert launch_lines(desktop) == []


def test_wrong_code_is_refused_and_closed(desktop):
    async def attempt():
        async with WsController.open(device="Guesser") as c:
            mark = desktop.mark()
            await c.hello()
            c.auth = await c.expect("AUTH")
            code = await asyncio.to_thread(desktop.pairing_code, "Guesser", 3, mark)
            await c.send("CONNECT", auth=c.proof(f"{(int(code) + 1) % 10000:04d}"))
            bye = await c.expect("BYE")
            assert bye["type"] == 1
            assert await c.wait_closed()
    run(attempt())


@pytest.mark.parametrize("what", ["too big", "binary", "not json", "no greeting", "detail"])
def test_malformed_traffic_closes_the_socket(desktop, what):
    async def attempt():
        async with WsController.open() as c:
            if what == "too big":
                await c.hello(name="x" * 9000)
            elif what == "binary":
                await c.ws.send(b"\x01\x02\x03")
            elif what == "not json":
                await c.send_text("{nope")
            elif what == "no greeting":
                await c.send("PAD", value="+a")
            else:
                await c.send_text('{"op":"detail"}')
                answer = await c.recv(2)
                assert answer and answer["product"] == "Corvane Desktop"
            assert await c.wait_closed(), what
    run(attempt())
    assert desktop.alive()


def test_a_flood_of_messages_closes_the_socket(auto_desktop):
    async def flood():
        async with WsController.open() as c:
            await c.pair(auto_desktop)
            closed = False
            try:
                for _ in range(1500):
                    await c.send("MOU", event="mot", x=0, y=0)
            except websockets.exceptions.ConnectionClosed:
                closed = True
            assert closed or await c.wait_closed(3)
    run(flood())
    assert auto_desktop.alive()


def test_a_returning_browser_proves_its_secret_and_a_copied_identifier_gets_nothing(start_desktop, new_phone):
    first = start_desktop()
    did = "b" * 32

    async def pair_by_code(desktop) -> str:
        async with WsController.open(did=did, device="Returning") as c:
            await c.hello()
            c.auth = await c.expect("AUTH")
            assert c.auth["auto"] == 0
            code = await asyncio.to_thread(desktop.pairing_code, "Returning", 3, 0)
            await c.send("CONNECT", auth=c.proof(code))
            confirm = await c.expect("CONFIRM", 3, where=lambda m: bool(m.get("cookie")))
            assert len(confirm["cookie"]) == 64 and len(confirm["secret"]) == 64
            assert confirm["secret"] != confirm["cookie"]
            return confirm["secret"]

    async def come_back(desktop, secret: str, device: str) -> dict | None:
        async with WsController.open(did=did, device=device) as c:
            mark = desktop.mark()
            await c.hello()
            c.auth = await c.expect("AUTH")
            assert c.auth["auto"] == 0, "a browser is never paired by its identifier alone"
            await c.send("CONNECT", auth=c.proof(secret))
            answer = await c.expect("CONFIRM" if secret else "BYE", 3)
            assert not [l for l in desktop.lines[mark:] if l.startswith("pairing code:")], \
                "a browser with a kept secret is shown no code"
            return answer

    secret = run(pair_by_code(first))
    assert first.stop() == 0
    again = start_desktop("--data-dir", str(first.data_dir), "--config-dir", str(first.config_dir))
    confirm = run(come_back(again, secret, "Returning"))
    # ... and is given a new secret in place of the one it proved.
    assert confirm["cookie"] and len(confirm["secret"]) == 64 and confirm["secret"] != secret

    # The same identifier without the secret: refused, over WebSocket and over TCP.
    refused = run(come_back(again, "", "Copier"))
    assert refused["type"] == 1
    phone = new_phone(did=did, device="Copier Phone")
    phone.hello()
    assert phone.expect("AUTH").obj["auto"] == 0
    phone.expect_nothing(2.0, op="CONFIRM")
