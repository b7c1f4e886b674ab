"""Builders for KVZ content and streams, shared by the end-to-end tests."""

import struct

MAGIC = b"KVZ\x00"


def kvz_content(width=2, height=1, pixels=b"\x1f\x00\xe0\x03", no_palette=1,
                palette_size=0, palette=b"", transparent=0, magic=MAGIC):
    """The decoded bytes of a KVZ file: 28-byte header, palette, pixel data."""
    header = magic + struct.pack("<IIIiIHH", width, height, palette_size, no_palette,
                                 0, transparent, 0)
    return header + palette + pixels


def stream_header(type_byte, declared_length):
    return bytes([type_byte]) + struct.pack("<I", declared_length)[:3]


def stored(payload, type_byte=0x00):
    return stream_header(type_byte, len(payload)) + payload


def run_length_of_runs(prefix, runs):
    """A run-length stream: `prefix` (at most 128 bytes) as one literal block,
    then `runs` runs of 130 copies of 0x1F."""
    body = bytes([len(prefix) - 1]) + prefix + b"\xff\x1f" * runs
    return stream_header(0x30, len(prefix) + 130 * runs) + body


def lz77_literals(payload):
    """An LZ77 stream of literals only: groups of a flag byte of 0 and 8 literals."""
    groups = [b"\x00" + payload[at:at + 8] for at in range(0, len(payload), 8)]
    return stream_header(0x10, len(payload)) + b"".join(groups)


def lz77_literals_cut(payload, kept):
    """lz77_literals(payload) cut where exactly its first `kept` bytes decode."""
    whole, rest = divmod(kept, 8)
    return lz77_literals(payload)[:4 + 9 * whole + (1 + rest if rest else 0)]
