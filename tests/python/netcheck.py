"""What a process's sockets are bound to, read from /proc: the tests check that servers listen
on the loopback host only."""

from __future__ import annotations

import os
import socket
from typing import Iterator, List, Optional, Set, Tuple


def _inodes(pid: int) -> Set[str]:
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    return inodes


def _address(family: int, hex_addr: str) -> str:
    raw = bytes.fromhex(hex_addr)
    if family == socket.AF_INET:
        raw = raw[::-1]
    else:  # four little-endian 32-bit words
        raw = b"".join(raw[i : i + 4][::-1] for i in range(0, 16, 4))
    return socket.inet_ntop(family, raw)


TCP = (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6))
UDP = (("udp", socket.AF_INET), ("udp6", socket.AF_INET6))


def _rows(pid: int, tables: Tuple[Tuple[str, int], ...]) -> Iterator[Tuple[int, List[str]]]:
    """(family, columns) of each line of the /proc/net tables that is a socket of ``pid``."""
    inodes = _inodes(pid)
    for table, family in tables:
        with open(f"/proc/net/{table}") as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[9] in inodes:
                    yield family, cols


def _endpoint(family: int, hex_endpoint: str) -> Tuple[str, int]:
    hex_addr, hex_port = hex_endpoint.split(":")
    return _address(family, hex_addr), int(hex_port, 16)


def listening_addresses(pid: int) -> Set[Tuple[str, int]]:
    """(address, port) of every TCP socket process ``pid`` listens on, from /proc."""
    # State 0A: LISTEN.
    return {_endpoint(family, cols[1]) for family, cols in _rows(pid, TCP) if cols[3] == "0A"}


def remote_addresses(pid: int) -> Set[str]:
    """The peer address of every TCP or UDP socket of process ``pid`` that has one (connected
    or connecting), from /proc: a process that talks only to this machine shows loopback ones."""
    peers = (_endpoint(family, cols[2]) for family, cols in _rows(pid, TCP + UDP))
    return {addr for addr, port in peers if port}


def udp_bound_addresses(pid: int) -> Set[Tuple[str, int]]:
    """(address, port) of every UDP socket process ``pid`` has bound, from /proc."""
    return {_endpoint(family, cols[1]) for family, cols in _rows(pid, UDP)}


def unsent_bytes(pid: int, peer_port: Optional[int] = None) -> int:
    """Bytes that process ``pid`` has queued on its open TCP connections (to ``peer_port``
    only, if given) and the peers have not taken yet (the sockets' send queues), from /proc.
    A peer that stopped reading leaves its connection's at the send buffer's size."""
    # State 01: ESTABLISHED; column 4 is tx_queue:rx_queue in hex.
    return sum(
        int(cols[4].split(":")[0], 16)
        for family, cols in _rows(pid, TCP)
        if cols[3] == "01" and peer_port in (None, _endpoint(family, cols[2])[1])
    )
