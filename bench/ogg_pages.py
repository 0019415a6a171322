"""The pages of an Ogg stream, for the benchmarks that damage Ogg files."""


def pages(data):
    """(offset, size) of each page of an Ogg stream."""
    out, at = [], 0
    while at + 27 <= len(data):
        n = data[at + 26]
        size = 27 + n + sum(data[at + 27:at + 27 + n])
        out.append((at, size))
        at += size
    return out


def crc(page):
    """The CRC-32 of a page (polynomial 0x04C11DB7, not reflected), its checksum field taken as it is."""
    r = 0
    for b in page:
        r ^= b << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if r & 0x80000000 else (r << 1) & 0xFFFFFFFF
    return r


def seal(data, at, size):
    """Writes the checksum of the page at `at` of a bytearray, after a change."""
    data[at + 22:at + 26] = bytes(4)
    data[at + 22:at + 26] = crc(data[at:at + size]).to_bytes(4, 'little')
