"""An independent decoder of the NPU's compressed weight streams.

Written from the description of the two formats, not from the compiler's
code: the run-length format of Lite and V2 and the group format of T3 and
T4. A stream is read block by block from the block offsets; the decoded
blocks are de-interleaved into the weight's byte order.
"""

# Code k: its bits in stream order (the first bit written is bit 0 of the
# pattern 0x00, 0x01, 0x07, 0x03, 0x06, 0x0A, 0x12, 0x02).
CODES = {"00": 0, "10": 1, "111": 2, "110": 3, "011": 4, "0101": 5, "01001": 6, "01000": 7}
HEADER_WORDS = {1: 4, 2: 8, 3: 8, 4: 12}


class Bits:
    """Reads bit n of a block from its 32-bit word n // 32 at bit n % 32."""

    def __init__(self, data, start):
        self.data = data
        self.start = start
        self.pos = 0

    def bit(self):
        byte = self.start + self.pos // 8
        value = (self.data[byte] >> (self.pos % 8)) & 1 if byte < len(self.data) else 0
        self.pos += 1
        return value

    def field(self, width):
        value = 0
        for i in range(width):
            value |= self.bit() << i
        return value

    def code(self):
        text = ""
        while len(text) < 5:
            text += str(self.bit())
            if text in CODES:
                return CODES[text]
        raise ValueError("no code at bit %d" % (self.pos - 5))


def _signed8(value):
    return value - 256 if value >= 128 else value


def decode_run_length_block(data, start, elements, wide):
    """The elements (bytes, or 16-bit words for wide weights) of one block,
    offset added back; and the bit position after the last one."""
    r = Bits(data, start)
    run_mode = r.field(1)
    r.field(3)
    table_bits = r.field(4)
    offset = r.field(16)
    r.field(8)
    class_of_code = [r.field(4) for _ in range(8)]
    if run_mode:
        specials = [r.field(16), r.field(16)]
        table = [r.field(16) for _ in range(1 << table_bits)]
        r.pos = HEADER_WORDS[table_bits] * 32
    else:
        r.pos = 128
    mask = 0xFFFF if wide else 0xFF
    out = []
    while len(out) < elements:
        cls = class_of_code[r.code()]
        if run_mode and cls == 0:
            out.extend([0] * specials[r.bit()])
            continue
        if run_mode and cls == 8:
            out.extend([0] * table[r.field(table_bits)])
            continue
        negative = r.bit()
        if not run_mode:
            # One's-complement magnitude of cls bits, its leading one implied.
            magnitude = ((1 << (cls - 1)) | r.field(cls - 1)) if cls >= 2 else cls
            high = (~magnitude if negative else magnitude) & 0xFF
        else:
            if cls == 7:
                magnitude = r.field(7)
            else:
                magnitude = ((1 << (cls - 1)) | r.field(cls - 1)) if cls >= 2 else 1
            if magnitude == 0:  # -128
                symbol = -128
                high = (-128 if negative else 127) & 0xFF if wide else 0x80
            else:
                symbol = -magnitude if negative else magnitude
                high = ((symbol - 1) if (wide and symbol > 0) else symbol) & 0xFF
        value = (high << 8) | r.field(8) if wide else high
        out.append(value)
    out = out[:elements]
    return [(v + offset) & mask for v in out], r.pos


def decode_group_block(data, start, length):
    """The bytes of one group-format block and the bit position after them."""
    r = Bits(data, start)
    neg_offset = r.field(32)
    width_of_code = [r.field(4) for _ in range(8)]
    r.pos = 128
    out = []
    for _ in range((length + 7) // 8):
        width = width_of_code[r.code()]
        signs = [r.bit() for _ in range(8)]
        for j in range(8):
            magnitude = r.field(width)
            value = ~magnitude if signs[j] else magnitude
            out.append((value - neg_offset) & 0xFF)
    return out[:length], r.pos


def decode(result, generation, elem_type, size):
    """The weight bytes a compression result decodes to (the interleaving
    and the 16-bit rotation undone), and the per-block end bit positions."""
    wide = elem_type in (5, 10, 16)
    rotate = elem_type in (10, 16)
    stream = result["stream"]
    offsets = result["block_offsets"]
    blocks = len(offsets)
    total = result["total_bytes"]
    per_block = total // blocks
    working = bytearray(total)
    ends = []
    for i, off in enumerate(offsets):
        info = result["blocks"][i]
        if generation in ("lite", "v2"):
            elems, end = decode_run_length_block(stream, off, per_block // (2 if wide else 1), wide)
            for e, v in enumerate(elems):
                if wide:
                    working[i * per_block + 2 * e] = v & 0xFF
                    working[i * per_block + 2 * e + 1] = v >> 8
                else:
                    working[i * per_block + e] = v
        elif info["raw"]:
            working[i * per_block:(i + 1) * per_block] = stream[off:off + per_block]
            end = None
        else:
            elems, end = decode_group_block(stream, off, per_block)
            working[i * per_block:(i + 1) * per_block] = bytes(elems)
        ends.append(end)
    if rotate:
        for w in range(0, total - 1, 2):
            v = working[w] | (working[w + 1] << 8)
            v = ((v >> 1) | (v << 15)) & 0xFFFF
            working[w], working[w + 1] = v & 0xFF, v >> 8
    unit = 4 if generation in ("lite", "v2") else 1
    source = bytearray(size)
    for i in range(size):
        k = (i // unit) % blocks
        pos = unit * (i // (unit * blocks)) + i % unit
        source[i] = working[k * per_block + pos]
    return bytes(source), ends
