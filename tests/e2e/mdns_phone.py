"""The phone side of the discovery tests, run inside the "phone" namespace:
    mdns_phone.py browse IFADDR TIMEOUT [COUNT]
        python3-zeroconf on that interface only: browse _corvane._tcp.local. and
        resolve the instances found until COUNT (1) are resolved or TIMEOUT passes;
        prints one JSON object {"elapsed", "services": [...]}
    mdns_phone.py query IFADDR NAME TYPE SECONDS [QU]
        one multicast query on that interface (with the unicast-response bit when
        QU is given); prints the records of every reply received within SECONDS as
        JSON lines, "dest" being the address the reply was sent to
    mdns_phone.py listen IFADDR[,IFADDR...] SECONDS
        prints the records of every multicast DNS packet heard on those interfaces,
        with "local" the address of the interface it came in on
    mdns_phone.py send IFADDR HEX
        sends the bytes to the group on that interface
    mdns_phone.py flood IFADDR NAME TYPE COUNT SECONDS
        sends the same query COUNT times as fast as it can, then prints what was
        heard until SECONDS after the first, as "query" does
    mdns_phone.py claim IFADDR HEX SECONDS
        sends the bytes to the group and prints what is heard for SECONDS
    mdns_phone.py discover SRCADDR DEST SRCPORT SECONDS TEXT
        sends TEXT to DEST:30002 from SRCADDR:SRCPORT (broadcast allowed); prints
        the reply as JSON, or null
"""

from __future__ import annotations

import json
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
PORT = 5353
IP_MULTICAST_ALL = 49
QUERY_ID = 0x2A2A
IP_PKTINFO = 8


def group_socket(ifaddrs: str) -> socket.socket:
    """Bound to the mDNS port, member of the group on those interfaces only (addresses
    joined by ","); sends through the first."""
    addresses = ifaddrs.split(",")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("", PORT))
    for a in addresses:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(a))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addresses[0]))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    return s


TYPES = {1: "A", 12: "PTR", 16: "TXT", 28: "AAAA", 33: "SRV", 47: "NSEC", 255: "ANY"}


def _name(packet: bytes, pos: int) -> tuple[str, int]:
    labels, end, jumps = [], None, 0
    while True:
        n = packet[pos]
        if n & 0xC0 == 0xC0:
            if end is None:
                end = pos + 2
            pos = ((n & 0x3F) << 8) | packet[pos + 1]
            jumps += 1
            if jumps > 64:
                raise ValueError("pointer loop")
            continue
        if n == 0:
            return ".".join(labels) + ".", end if end is not None else pos + 1
        labels.append(packet[pos + 1:pos + 1 + n].decode("utf-8", "replace"))
        pos += 1 + n


def records(packet: bytes) -> dict:
    """The answer and additional records of a multicast DNS packet (class top bit =
    cache-flush, which general DNS libraries read as another class)."""
    ident, flags, qd, an, ns, ar = struct.unpack_from(">6H", packet, 0)
    pos = 12
    for _ in range(qd):
        _, pos = _name(packet, pos)
        pos += 4
    out = {"id": ident, "flags": flags, "answers": [], "authority": [], "additional": []}
    for key, count in (("answers", an), ("authority", ns), ("additional", ar)):
        for _ in range(count):
            name, pos = _name(packet, pos)
            rtype, rclass, ttl, length = struct.unpack_from(">HHIH", packet, pos)
            pos += 10
            data = pos
            r = {"name": name, "type": TYPES.get(rtype, str(rtype)), "ttl": ttl, "flush": bool(rclass & 0x8000)}
            if rtype == 1:
                r["address"] = socket.inet_ntoa(packet[data:data + 4])
            elif rtype == 12:
                r["target"] = _name(packet, data)[0]
            elif rtype == 33:
                r["port"] = struct.unpack_from(">H", packet, data + 4)[0]
                r["target"] = _name(packet, data + 6)[0]
            elif rtype == 16:
                texts, i = [], data
                while i < data + length:
                    texts.append(packet[i + 1:i + 1 + packet[i]].decode("utf-8", "replace"))
                    i += 1 + packet[i]
                r["texts"] = texts
            out[key].append(r)
            pos = data + length
    return out


def query_packet(name: str, qtype: str, unicast: bool = False) -> bytes:
    import dns.message
    q = dns.message.make_query(name, qtype)
    q.id = QUERY_ID  # replies carry it; announcements carry 0
    q.flags = 0
    wire = bytearray(q.to_wire())
    if unicast:
        wire[-2] |= 0x80  # the top bit of the question's class
    return bytes(wire)


def collect(s: socket.socket, seconds: float):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        s.settimeout(left)
        try:
            data, ancillary, _, source = s.recvmsg(65536, 256)
        except socket.timeout:
            return
        local = dest = None
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                local = socket.inet_ntoa(value[4:8])  # the address of the receiving interface
                dest = socket.inet_ntoa(value[8:12])  # where the packet was sent
        try:
            r = records(data)
        except Exception as e:  # a packet dnspython cannot read is reported as such
            r = {"unreadable": str(e)}
        r["source"] = source[0]
        r["local"] = local
        r["dest"] = dest
        print(json.dumps(r), flush=True)


def browse(ifaddr: str, timeout: float, expect: int = 1):
    from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf
    start = time.monotonic()
    zc = Zeroconf(interfaces=[ifaddr])
    names: list[str] = []
    ServiceBrowser(zc, "_corvane._tcp.local.",
                   handlers=[lambda zeroconf, service_type, name, state_change:
                             names.append(name) if state_change is ServiceStateChange.Added else None])
    services: dict[str, dict] = {}
    deadline = start + timeout
    while time.monotonic() < deadline and len(services) < expect:
        for name in list(names):
            if name in services:
                continue
            info = zc.get_service_info("_corvane._tcp.local.", name,
                                       timeout=max(1, int((deadline - time.monotonic()) * 1000)))
            if info and info.parsed_addresses():
                services[name] = {
                    "name": name, "port": info.port, "server": info.server,
                    "addresses": info.parsed_addresses(),
                    # The character strings in wire order.
                    "texts": [t.decode() for t in _strings(info.text)],
                }
        time.sleep(0.05)
    print(json.dumps({"elapsed": time.monotonic() - start, "services": list(services.values())}), flush=True)
    zc.close()


def _strings(text: bytes):
    i = 0
    while i < len(text):
        n = text[i]
        yield text[i + 1:i + 1 + n]
        i += 1 + n


def main(argv):
    cmd = argv[1]
    if cmd == "browse":
        browse(argv[2], float(argv[3]), int(argv[4]) if len(argv) > 4 else 1)
    elif cmd == "query":
        s = group_socket(argv[2])
        s.sendto(query_packet(argv[3], argv[4], len(argv) > 6 and argv[6] == "QU"), (GROUP, PORT))
        collect(s, float(argv[5]))
    elif cmd == "listen":
        s = group_socket(argv[2])
        print("listening", flush=True)
        collect(s, float(argv[3]))
    elif cmd == "flood":
        s = group_socket(argv[2])
        packet = query_packet(argv[3], argv[4])
        start = time.monotonic()
        for _ in range(int(argv[5])):
            s.sendto(packet, (GROUP, PORT))
        collect(s, float(argv[6]) - (time.monotonic() - start))
    elif cmd == "claim":
        s = group_socket(argv[2])
        s.sendto(bytes.fromhex(argv[3]), (GROUP, PORT))
        collect(s, float(argv[4]))
    elif cmd == "send":
        s = group_socket(argv[2])
        s.sendto(bytes.fromhex(argv[3]), (GROUP, PORT))
    elif cmd == "discover":
        src, dest, sport, seconds, text = argv[2], argv[3], int(argv[4]), float(argv[5]), argv[6]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((src, sport))
        s.sendto(text.encode(), (dest, 30002))
        s.settimeout(seconds)
        try:
            data, source = s.recvfrom(2048)
            print(json.dumps({"reply": data.decode("utf-8", "replace"), "source": source[0]}))
        except socket.timeout:
            print("null")
    else:
        raise SystemExit(f"unknown command {cmd}")


if __name__ == "__main__":
    main(sys.argv)
