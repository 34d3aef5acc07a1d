"""A test-only replay of V2, Lite and T4 copy tasks on NumPy buffers.

Features are held in the NPU's NC1HWC2 layout: channel groups of C2 = atom
bytes / element bytes channels (atoms of 16 bytes on V2, 8 on Lite), each group one surface of H x W positions (rounded
up to a multiple of 4 when H x W >= 2) of C2 elements, batches one after the
other. A copy task is replayed from its register fields alone:

- the reader starts at the 0x5018 address and walks its cube (width 0x500C,
  height 0x5010, aligned channels 0x5014, each plus one), group by group,
  row by row; between two rows it skips the line jump (0x5048 bits 19-31),
  after a group's last row the surface jump (0x504C), both in atoms;
- the writer starts at the 0x4020 address (0x4018 on T4); rows follow each other with the
  row gap 0x4038 (bits 0-12) between them, groups 0x4024 atoms apart.

A task whose output stage writes a constant (0x4060 bits 2-3 = 2) fills
the writer's cube (0x4030, 0x4034, 0x403C) with the value of 0x4064. Only
tasks with equal quantisation on both sides are replayed (they move bytes);
requantising fields are checked where a test needs them.

T3 unpack tasks (the unpack flag, 0x400C bit 30 in the task's map) move
atoms from NC1HWC2 into HWC (every position's channel groups one after the
other), counted in 4-byte words: the reader takes, line after line, the m
positions (0x500C + 1) of each of the groups (0x5010 + 1), one group's
surface (the line jump 0x5048 + m) after the other, and jumps back by
0x504C after the last group; lines = (0x5014 + 1) / 4. The writer puts
position p of line l at line stride 0x40C0 and position stride 0x4024
atoms, its groups in consecutive atoms.

T3 layout tasks count 4-byte words (their precision is int32, 0x5044 bits
15-17 = 4): the reader's channel count 0x5014 is then in words. A block
task (0x4050 bits 20-21 = 2) turns the atoms it reads, K at a time (K = 8
for 16-bit elements, 0x4058 bit 27 set, else 16), into K x K blocks of
elements and writes each block transposed: element k of the block's atoms
goes to the atom k x 0x4024 from the block's place; blocks run inner
(0x405C bits 0-12 + 1 times, for 16-bit blocks also bits 16-28 + 1) one
atom apart, outer 0x40C0 atoms apart. T4's lane tasks are the same block
tasks, read through the T4 map (the 16-bit flag at 0x4050 bits 22-24, the
counts at 0x4030/0x4034, the strides at 0x401C and 0x40B8).

A T3 or T4 window task (0x5048 bit 12 set) spreads every pixel (r, c) the reader
takes over the kernel (0x5048 bits 0-2 and 3-5, each plus one) of output
pixels from (r x sh, c x sw), the strides 0x5048 bits 6-8 and 9-11 plus
one; the writer's rows are 0x4024 atoms apart, its groups 0x40C0 atoms.
"""
import numpy as np

from v2_tasks import address, field as task_field, generation_fields


def surface(h, w):
    hw = h * w
    return hw if hw < 2 else -(-hw // 4) * 4


def dims4(shape):
    d = [1, 1, 1, 1]
    d[:min(4, len(shape))] = list(shape)[:4]
    return d


def nbytes(shape, itemsize, atom=16):
    n, c, h, w = dims4(shape)
    c2 = atom // itemsize
    return n * (-(-c // c2)) * surface(h, w) * c2 * itemsize


def pack(x, atom=16, padded=True):
    """NCHW (or a lower rank) array -> NC1HWC2 bytes, padding zero; planes
    unpadded with ``padded`` false (a model input's layout)."""
    n, c, h, w = dims4(x.shape)
    x = x.reshape(n, c, h, w)
    c2 = atom // x.itemsize
    c1 = -(-c // c2)
    ss = surface(h, w) if padded else h * w
    buf = np.zeros((n, c1, ss, c2), x.dtype)
    xp = np.zeros((n, c1 * c2, h * w), x.dtype)
    xp[:, :c] = x.reshape(n, c, h * w)
    buf[:, :, :h * w, :] = xp.reshape(n, c1, c2, h * w).transpose(0, 1, 3, 2)
    return bytearray(buf.tobytes())


def unpack(buf, shape, dtype, atom=16):
    dtype = np.dtype(dtype)
    n, c, h, w = dims4(shape)
    c2 = atom // dtype.itemsize
    c1 = -(-c // c2)
    ss = surface(h, w)
    a = np.frombuffer(bytes(buf[:n * c1 * ss * c2 * dtype.itemsize]), dtype)
    a = a.reshape(n, c1, ss, c2)[:, :, :h * w, :].transpose(0, 1, 3, 2)
    return a.reshape(n, c1 * c2, h, w)[:, :c].reshape(shape)


def replay_unpack(t, buffers, atom=16, generation="t3", lane=4):
    """One unpack task over the buffers; the atoms it wrote. T3 counts the
    lines' channels (0x5014 + 1) in 4-byte words, V2 in 16-bit lanes
    (lane=2)."""
    def field(name):
        return task_field(t, name, generation)
    fields = generation_fields(generation)
    sname, p = address(t, fields["Reg5018TensorAddress"][0])
    dname, doff = address(t, fields["Reg4020TensorAddress"][0])
    src, dst = buffers[sname], buffers[dname]
    groups, m = field("Reg5010Bits0_13") + 1, field("Reg500CBits0_13") + 1
    lines = (field("Reg5014Bits0_13") + 1) // (atom // lane)
    line_jump, back = field("Reg5048Bits19_13"), field("Reg504CBits3_29")
    position, line = field("Reg4024Bits3_29"), field("Reg40C0Bits3_29")
    assert field("Reg4050Bits2_3") == m - 1 and field("Reg4038Bits0_13") == groups * (m - 1)
    for ln in range(lines):
        for g in range(groups):
            for k in range(m):
                q = doff + atom * (ln * line + k * position + g)
                assert 0 <= p and p + atom <= len(src), (sname, p)
                assert 0 <= q and q + atom <= len(dst), (dname, q)
                dst[q:q + atom] = src[p:p + atom]
                p += atom
            p += atom * (line_jump if g < groups - 1 else back)
    return lines * groups * m


def surface_jump(t, generation):
    """The reader's jump after a group, in atoms: T4 holds it in the whole
    32-bit register 0x504C, a backward jump as its two's complement."""
    jump = task_field(t, "Reg504CBits3_29", generation)
    return jump - (1 << 32) if jump >= 1 << 31 else jump


def read_atoms(t, src, soff, w, h, groups, atom, generation):
    """The source offsets of the atoms the reader takes, in order."""
    line = task_field(t, "Reg5048Bits19_13", generation)
    jump = surface_jump(t, generation)
    p, out = soff, []
    for g in range(groups):
        for r in range(h):
            for x in range(w):
                assert 0 <= p + x * atom and p + (x + 1) * atom <= len(src), p
                out.append(p + x * atom)
            p += w * atom + (line * atom if r < h - 1 else 0)
        p += jump * atom
    return out


def replay_blocks(t, src, soff, dst, doff, w, h, groups, atom, generation):
    """One block task: K x K element blocks written transposed."""
    def field(name):
        return task_field(t, name, generation)
    sixteen = field("Reg4058Bits27_1") == 1
    k = 8 if sixteen else 16
    e = atom // k
    inner = (field("Reg405CBits0_13") + 1) * ((field("Reg405CBits16_13") + 1) if sixteen else 1)
    plane, outer = field("Reg4024Bits3_29"), field("Reg40C0Bits3_29")
    atoms = read_atoms(t, src, soff, w, h, groups, atom, generation)
    assert len(atoms) % k == 0, len(atoms)
    blocks = len(atoms) // k
    assert blocks == (field("Reg4058Bits16_11") + 1) * inner, (blocks, field("Reg4058Bits16_11"), inner)
    for j in range(blocks):
        rows = [src[a:a + atom] for a in atoms[j * k:(j + 1) * k]]
        base = doff + atom * ((j // inner) * outer + j % inner)
        for c in range(k):
            q = base + atom * c * plane
            assert 0 <= q and q + atom <= len(dst), q
            dst[q:q + atom] = b"".join(bytes(r[c * e:(c + 1) * e]) for r in rows)
    return blocks * k


def replay_bulb(t, src, soff, dst, doff, atom, generation):
    """A byte copy between dense rows and rows padded to whole atoms: the
    insert (0x40C4 bits 16-31 rows of 0x4030 bits 16-31 bytes) pads every
    row, the squeeze keeps of each row of 0x4030 + 1 atoms all but the
    bytes past 0x400C bits 26-29 in its last atom (all of it for 0)."""
    def field(name):
        return task_field(t, name, generation)
    rows = field("Reg40C4Bits16_16")
    if rows:
        c = field("Reg4030Bits16_16")
        padded = -(-c // atom) * atom
        for r in range(rows):
            dst[doff + r * padded:doff + r * padded + c] = src[soff + r * c:soff + (r + 1) * c]
        return rows
    rows, w = field("Reg4034Bits0_13") + 1, field("Reg4030Bits0_13") + 1
    tail = field("Reg400CBits26_4")
    keep = (w - 1) * atom + tail if tail else w * atom
    for r in range(rows):
        assert soff + (r + 1) * w * atom <= len(src) and doff + (r + 1) * keep <= len(dst)
        dst[doff + r * keep:doff + (r + 1) * keep] = src[soff + r * w * atom:soff + r * w * atom + keep]
    return rows


def replay_window(t, src, soff, dst, doff, w, h, groups, atom, generation):
    """One window task: every pixel read copied into its kernel's block."""
    def field(name):
        return task_field(t, name, generation)
    kw, kh = field("Reg5048Bits0_3") + 1, field("Reg5048Bits3_3") + 1
    sw, sh = field("Reg5048Bits6_3") + 1, field("Reg5048Bits9_3") + 1
    row, plane = field("Reg4024Bits3_29"), field("Reg40C0Bits3_29")
    assert field("Reg4030Bits0_13") + 1 == kw + sw * (w - 1) <= row
    atoms = read_atoms(t, src, soff, w, h, groups, atom, generation)
    for n, a in enumerate(atoms):
        g, r, c = n // (w * h), n // w % h, n % w
        for i in range(kh):
            for j in range(kw):
                q = doff + atom * (g * plane + (r * sh + i) * row + c * sw + j)
                assert 0 <= q and q + atom <= len(dst), q
                dst[q:q + atom] = src[a:a + atom]
    return len(atoms) * kw * kh


def operand_streams(t, buffers, dtype, generation, fields):
    """What a V2 or Lite copy task's stages do to the bytes it moves: with the
    stage-1 multiplier reading channel 1 (0x4048 bit 0, 0x501C bits 1-3 = 4)
    each element is multiplied by the stream at 0x5020; with the stage-2
    ALU reading channel 2 (0x4060 bit 8, 0x5028 bits 1-3 = 1) the float32
    stream at 0x502C is added. Both streams follow the source's walk, the
    float32 one at twice the float16 offsets. Other tasks move bytes."""
    def field(name):
        return task_field(t, name, generation)
    if generation not in ("v2", "lite"):
        return lambda chunk, rel: chunk
    mul = field("Reg4048Bits0_1_lite") == 1 and field("Reg501CBits1_3") == 4
    add = field("Reg4060Bits8_1") == 1 and field("Reg5028Bits1_3") == 1
    if not (mul or add):
        return lambda chunk, rel: chunk
    m = address(t, fields["Reg5020TensorAddress"][0]) if mul else None
    a = address(t, fields["Reg502CTensorAddress"][0]) if add else None

    def apply(chunk, rel):
        v = np.frombuffer(bytes(chunk), dtype).astype(np.float32)
        n = len(chunk)
        if m:
            buf = buffers[m[0]]
            assert m[1] + rel + n <= len(buf), m
            v = v * np.frombuffer(bytes(buf[m[1] + rel:m[1] + rel + n]), dtype).astype(np.float32)
        if a:
            buf = buffers[a[0]]
            assert a[1] + 2 * (rel + n) <= len(buf), a
            v = v + np.frombuffer(bytes(buf[a[1] + 2 * rel:a[1] + 2 * (rel + n)]), np.float32)
        return v.astype(dtype).tobytes()
    return apply


def replay(tasks, buffers, dtype, atom=16, generation="v2"):
    """Runs the copy and constant-fill tasks in order over buffers (name ->
    bytearray) of elements of dtype; returns the atoms each task wrote."""
    dtype = np.dtype(dtype)
    itemsize = dtype.itemsize
    written = []

    def field(t, name):
        return task_field(t, name, generation)
    # The registers of the two address patches (0x4018 and 0x5018 on T4).
    fields = generation_fields(generation)
    destination, source = fields["Reg4020TensorAddress"][0], fields["Reg5018TensorAddress"][0]
    for t in tasks:
        if generation == "t3" and field(t, "Reg400CBits30_1") == 1:
            written.append(replay_unpack(t, buffers, atom, generation))
            continue
        dname, doff = address(t, destination)
        dst = buffers[dname]
        gap = field(t, "Reg4038Bits0_13")
        stride = field(t, "Reg4024Bits3_29")
        if field(t, "Reg4060Bits2_2") == 2 and not (generation in ("v2", "lite")
                                                     and field(t, "Reg4060Bits8_1") == 1):
            # The output stage writes a constant: float bits or an integer
            # (unless its operand is a stream, on V2 and Lite).
            bits = field(t, "Reg4064Bits0_32")
            value = (np.array([bits], np.uint32).view(np.float32)[0] if dtype.kind == "f"
                     else np.array([bits], np.uint32).view(np.int32)[0])
            pattern = np.full(atom // itemsize, value).astype(dtype).tobytes()
            w = field(t, "Reg4030Bits0_13") + 1
            h = field(t, "Reg4034Bits0_13") + 1
            groups = (field(t, "Reg403CBits0_13") + 1) * itemsize // atom
            for g in range(groups):
                for r in range(h):
                    q = doff + atom * (g * stride + r * (w + gap))
                    assert 0 <= q and q + w * atom <= len(dst), (dname, q)
                    dst[q:q + w * atom] = pattern * w
            written.append(groups * h * w)
            continue
        sname, soff = address(t, source)
        src = buffers[sname]
        w = field(t, "Reg500CBits0_13") + 1
        h = field(t, "Reg5010Bits0_13") + 1
        words = generation in ("t3", "t4") and field(t, "Reg5044Bits15_3") == 4
        groups = (field(t, "Reg5014Bits0_13") + 1) * (4 if words else itemsize) // atom
        if generation == "t3" and field(t, "Reg4050Bits20_2") == 1 and field(t, "Reg400CBits25_1") == 1 \
                and field(t, "Reg400CBits30_1_t3") == 0:
            written.append(replay_bulb(t, src, soff, dst, doff, atom, generation))
            continue
        if generation in ("t3", "t4") and field(t, "Reg5048Bits12_1") == 1:
            written.append(replay_window(t, src, soff, dst, doff, w, h, groups, atom, generation))
            continue
        if generation in ("t3", "t4") and field(t, "Reg4050Bits20_2") == 2:
            written.append(replay_blocks(t, src, soff, dst, doff, w, h, groups, atom, generation))
            continue
        line = field(t, "Reg5048Bits19_13")
        jump = surface_jump(t, generation)
        streamed = operand_streams(t, buffers, dtype, generation, fields)
        assert (field(t, "Reg4030Bits0_13") + 1, field(t, "Reg4034Bits0_13") + 1) == (w, h)
        p = soff
        for g in range(groups):
            for r in range(h):
                q = doff + atom * (g * stride + r * (w + gap))
                assert 0 <= p and p + w * atom <= len(src), (sname, p)
                assert 0 <= q and q + w * atom <= len(dst), (dname, q)
                dst[q:q + w * atom] = streamed(src[p:p + w * atom], p - soff)
                p += w * atom + (line * atom if r < h - 1 else 0)
            p += jump * atom
        written.append(groups * h * w)
    return written


def replay_outputs(tasks, arrays, outputs, dtype, atom=16, generation="v2"):
    """The outputs (name -> array of its shape) of the tasks replayed over the
    packed arrays (name -> array) and zeroed outputs (name -> shape)."""
    itemsize = np.dtype(dtype).itemsize
    buffers = {name: pack(a, atom) for name, a in arrays.items()}
    for name, shape in outputs.items():
        buffers[name] = bytearray(nbytes(shape, itemsize, atom))
    replay(tasks, buffers, dtype, atom, generation)
    return {name: unpack(buffers[name], shape, dtype, atom) for name, shape in outputs.items()}
