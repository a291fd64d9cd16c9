"""What a process's sockets are bound to, read from /proc: the tests check that servers listen
on the loopback host only."""

from __future__ import annotations

import os
import socket
from typing import Set, Tuple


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


def listening_addresses(pid: int) -> Set[Tuple[str, int]]:
    """(address, port) of every TCP socket process ``pid`` listens on, from /proc."""
    inodes = _inodes(pid)
    found = set()
    for table, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        with open(f"/proc/net/{table}") as f:
            next(f)
            for line in f:
                cols = line.split()
                local, state, inode = cols[1], cols[3], cols[9]
                if state != "0A" or inode not in inodes:  # 0A: LISTEN
                    continue
                hex_addr, hex_port = local.split(":")
                found.add((_address(family, hex_addr), int(hex_port, 16)))
    return found


def remote_addresses(pid: int) -> Set[str]:
    """The peer address of every TCP or UDP socket of process ``pid`` that has one (connected
    or connecting), from /proc: a process that talks only to this machine shows loopback ones."""
    inodes = _inodes(pid)
    found = set()
    for table, family in (
        ("tcp", socket.AF_INET),
        ("tcp6", socket.AF_INET6),
        ("udp", socket.AF_INET),
        ("udp6", socket.AF_INET6),
    ):
        with open(f"/proc/net/{table}") as f:
            next(f)
            for line in f:
                cols = line.split()
                remote, inode = cols[2], cols[9]
                if inode not in inodes:
                    continue
                hex_addr, hex_port = remote.split(":")
                if int(hex_port, 16):
                    found.add(_address(family, hex_addr))
    return found


def udp_bound_addresses(pid: int) -> Set[Tuple[str, int]]:
    """(address, port) of every UDP socket process ``pid`` has bound, from /proc."""
    inodes = _inodes(pid)
    found = set()
    for table, family in (("udp", socket.AF_INET), ("udp6", socket.AF_INET6)):
        with open(f"/proc/net/{table}") as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[9] not in inodes:
                    continue
                hex_addr, hex_port = cols[1].split(":")
                found.add((_address(family, hex_addr), int(hex_port, 16)))
    return found
