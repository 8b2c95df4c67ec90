"""A browser whose phone vanishes is noticed: the desktop pings the controller socket
every 5 s once it is quiet and closes it 15 s after the last sign of life, releasing
what the browser held. A browser that answers pings stays.
"""

from __future__ import annotations

import asyncio
import subprocess
import time

from ws_controller import WsController

# The promise: 15 s after the browser was last heard. Seeing it takes the test up to
# one poll (0.5 s) and one --phones call more.
GONE_WITHIN = 15.0
OBSERVING = 1.0


def listed(desktop_path, desktop) -> dict:
    out = subprocess.run([str(desktop_path), "--data-dir", str(desktop.data_dir), "--phones"],
                         capture_output=True, text=True, timeout=10, env=desktop.env)
    assert out.returncode == 0, out.stderr
    return {r[1]: r for r in (line.split("\t") for line in out.stdout.splitlines())}


def test_a_browser_that_stops_answering_is_closed_within_15_seconds(start_desktop, desktop_path):
    desktop = start_desktop()
    async def scenario():
        async with WsController.open(device="Quiet Browser") as silent, \
                WsController.open(device="Live Browser") as live:
            await silent.pair(desktop)
            last_heard = time.monotonic()  # its last message: the INFO answer
            await live.pair(desktop)
            mark = desktop.mark()
            # The silent phone's browser reads nothing more: pings go unanswered.
            silent.ws.transport.pause_reading()
            gone = last_heard
            while time.monotonic() - gone < GONE_WITHIN + OBSERVING + 1:
                rows = await asyncio.to_thread(listed, desktop_path, desktop)
                if silent.did not in rows or rows[silent.did][3] != "connected":
                    break
                # The live one is quiet too, but answers the pings by itself.
                await asyncio.sleep(0.5)
            took = time.monotonic() - gone
            rows = await asyncio.to_thread(listed, desktop_path, desktop)
            assert rows.get(silent.did, [""] * 4)[3] != "connected", f"still there after {took:.1f} s"
            assert took <= GONE_WITHIN + OBSERVING, f"closed only after {took:.1f} s"
            assert took >= 5, f"closed after {took:.1f} s, before any ping could be missed"
            desktop.wait_notification("Quiet Browser has disconnected.", since=mark)
            assert rows[live.did][3] == "connected"
            # And it still plays.
            seq = await live.send("KEY", value="a")
            await live.expect("OK", where=lambda m: m.get("src") == seq)
            # The silent browser's end of a socket the desktop has dropped.
            silent.ws.transport.abort()

    asyncio.run(asyncio.wait_for(scenario(), 40))
