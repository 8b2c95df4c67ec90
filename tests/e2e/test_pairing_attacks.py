"""Pairing under attack, against the running desktop:

- wrong pairing codes from anyone, enough to pause pairing by code for everybody,
  never lock a paired browser out of its long-term secret; the secret is rotated at
  every pairing, and the one just proven is refused from then on;
- a flood of greetings from one address evicts only its own waiting records: a phone
  (or browser) waiting for its code at another address still pairs with it.

Other source addresses are other loopback addresses (127.0.0.2, ...): the private
namespace routes all of 127/8 to itself.
"""

from __future__ import annotations

import asyncio
import uuid

import pytest

import phone as phone_lib
import udp_phone
from test_pairing_paths import SIDES
from ws_controller import WsController

CODE_LIMIT_PER_ADDRESS = 5   # wrong codes that lock one address
CODE_LIMIT_EVERYONE = 20     # wrong codes, from all addresses, that pause pairing by code
SECRET_LIMIT_PER_ADDRESS = 5  # wrong secrets that lock one address for secrets
GUESSERS = [f"127.0.0.{20 + i}" for i in range(CODE_LIMIT_EVERYONE // CODE_LIMIT_PER_ADDRESS + 1)]
PAUSED = "Pairing by code is paused for 10 minutes: too many wrong codes were tried."
UNPAIRED_LIMIT = 32
VICTIM_SOURCE = "127.0.0.2"
FLOOD_SOURCE = "127.0.0.1"


async def greet(source: str, did: str | None = None, device: str = "Web Phone") -> WsController:
    """A browser from source that has said HELLO and has its AUTH."""
    c = await WsController.open(did=did, device=device, source=source).__aenter__()
    await c.hello()
    c.auth = await c.expect("AUTH")
    return c


async def refused_with(c: WsController, proof: str) -> str:
    """CONNECT with proof; the reason of the BYE it gets (the socket then closes)."""
    await c.send("CONNECT", auth=proof)
    bye = await c.expect("BYE")
    assert await c.wait_closed(), "the desktop kept the refused socket open"
    return bye.get("reason")


async def proves_secret(did: str, secret: str, source: str = "127.0.0.1") -> dict:
    """A returning browser proves its secret; the CONFIRM it gets."""
    c = await greet(source, did)
    try:
        assert c.auth.get("auto") == 0
        await c.send("CONNECT", auth=c.proof(secret))
        return await c.expect("CONFIRM", where=lambda m: bool(m.get("cookie")))
    finally:
        await c.ws.close()


def test_code_guessing_never_locks_out_a_paired_browser_whose_secret_turns_over(start_desktop):
    desktop = start_desktop("--log-level", "debug")

    async def attack():
        # A browser pairs by its code and is given a secret.
        did = uuid.uuid4().hex
        async with WsController.open(did=did, device="Paired Browser") as browser:
            first = await browser.pair(desktop)
        first_secret = first.get("secret", "")
        assert len(first_secret) == 64

        # Wrong codes from several addresses, more than enough to pause pairing by code.
        mark = desktop.mark()
        guesses = 0
        for source in GUESSERS:
            for _ in range(CODE_LIMIT_PER_ADDRESS):
                c = await greet(source, device="Guesser")
                # Not four digits: never the code by chance. Once the pause has begun,
                # proofs are not even checked.
                expected = "wrong-code" if guesses < CODE_LIMIT_EVERYONE else "locked"
                assert await refused_with(c, c.proof("x")) == expected
                guesses += 1
        assert guesses > CODE_LIMIT_EVERYONE
        await asyncio.to_thread(desktop.wait_notification, PAUSED, 3.0, mark)

        # Pairing by code is paused: even the right code from a new browser is refused,
        # as paused rather than wrong.
        newcomer_mark = desktop.mark()
        c = await greet("127.0.0.40", device="Newcomer")
        code = await asyncio.to_thread(desktop.pairing_code, "Newcomer", 3.0, newcomer_mark)
        assert await refused_with(c, c.proof(code)) == "locked"

        # The paired browser comes back with its secret: CONFIRMed with a new one.
        second = await proves_secret(did, first_secret)
        second_secret = second.get("secret", "")
        assert len(second_secret) == 64 and second_secret != first_secret

        # The old secret is refused from now on, as a refusal of the secret.
        stale = await greet("127.0.0.1", did)
        assert await refused_with(stale, stale.proof(first_secret)) == "secret"

        # The new one holds, and turns over again.
        third = await proves_secret(did, second_secret)
        assert third.get("secret") not in ("", None, first_secret, second_secret)
        return [first_secret, second_secret, third["secret"]]

    secrets = asyncio.run(asyncio.wait_for(attack(), 60))
    # Never in clear where the desktop writes, even at the debug level.
    output = "\n".join(desktop.lines) + desktop.stderr_path.read_text(errors="replace")
    for secret in secrets:
        assert secret not in output
    assert desktop.alive()


def test_wrong_secrets_lock_only_the_guessing_address_and_never_erase_the_browser(start_desktop):
    desktop = start_desktop()

    async def attack():
        did = uuid.uuid4().hex
        async with WsController.open(did=did, device="Paired Browser") as browser:
            secret = (await browser.pair(desktop))["secret"]
        # Someone who copied the identifier guesses the secret from another address.
        reasons = []
        for i in range(SECRET_LIMIT_PER_ADDRESS + 2):
            c = await greet("127.0.0.66", did)
            reasons.append(await refused_with(c, c.proof(f"guess-{i}")))
        assert reasons == ["secret"] * SECRET_LIMIT_PER_ADDRESS + ["locked", "locked"]
        # Locked there, the right secret is not even tried, and not counted as wrong.
        c = await greet("127.0.0.66", did)
        assert await refused_with(c, c.proof(secret)) == "locked"
        # The browser at its own address is not locked out, and pairing by code goes on.
        assert len((await proves_secret(did, secret)).get("secret", "")) == 64
        mark = desktop.mark()
        async with WsController.open(device="Another Browser", source="127.0.0.67") as other:
            assert len((await other.pair(desktop)).get("secret", "")) == 64
        assert not [n for n in desktop.notifications(mark) if n == PAUSED]

    asyncio.run(asyncio.wait_for(attack(), 30))


class Flood:
    """Greetings from one address on every transport, each kept waiting unpaired:
    stream phones first (so they are the oldest), then browsers, then datagram phones."""

    STREAM, WEBSOCKET, DATAGRAM = 20, 10, 20

    def __init__(self, source: str):
        self.loop = asyncio.new_event_loop()
        self.stream = []
        self.browsers = []
        self.datagram = []
        for i in range(self.STREAM):
            p = phone_lib.Phone(device=f"Flood {i}", source=source)
            self.stream.append(p)
            p.hello()
            p.expect("AUTH")
        for i in range(self.WEBSOCKET):
            self.browsers.append(self.loop.run_until_complete(greet(source, device=f"Flood web {i}")))
        for i in range(self.DATAGRAM):
            u = udp_phone.UdpPhone(device=f"Flood udp {i}", source=source)
            self.datagram.append(u)
            u.hello()
            u.expect("AUTH")

    @property
    def size(self) -> int:
        return self.STREAM + self.WEBSOCKET + self.DATAGRAM

    def close(self):
        for p in self.stream:
            p.close()
        for u in self.datagram:
            u.close()
        for c in self.browsers:
            self.loop.run_until_complete(c.ws.close())
        self.loop.close()


@pytest.mark.parametrize("transport", ["stream", "datagram", "websocket"])
def test_a_flood_of_greetings_from_one_address_leaves_a_waiting_phone_its_code(desktop, transport):
    victim = SIDES[transport](uuid.uuid4().hex, f"Waiting {transport}", source=VICTIM_SOURCE)
    flood = None
    try:
        mark = desktop.mark()
        victim.greet()
        code = desktop.pairing_code(f"Waiting {transport}", since=mark)
        flood = Flood(FLOOD_SOURCE)
        assert flood.size + 1 > UNPAIRED_LIMIT + 10
        # The flood made room from its own records, the oldest first.
        evicted = flood.size + 1 - UNPAIRED_LIMIT
        assert all(p.wait_closed(2.0) for p in flood.stream[:evicted]), "the flood's oldest kept"
        # The phone waiting at the other address still pairs with its code.
        victim.prove(code)
        victim.confirmed()
        victim.acts()
        assert desktop.alive()
    finally:
        victim.close()
        if flood:
            flood.close()
