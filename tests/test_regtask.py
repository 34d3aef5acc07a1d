"""NPU register tasks (libqelvc._regtask): the operation list, the register
maps of the Lite, V2, T3 and T4 generations, the command list and its 64-bit
command words.

Where an operation acts on a generation is found by calling the compiled
classes (`probe`: writes on empty tasks, reads on tasks holding chosen bit
patterns, overrides from the classes' operation tables), never read from the
tables the classes are generated from. The expected figures are those of the
register maps' descriptions; the command words are taken apart by a decoder
written here from the command format.
"""
import collections
import functools
import os
import random
import re

import pytest

from conftest import load_libqelvc

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_regtask"),
                                reason="libqelvc with its register-task entry is not built")
R = getattr(_LIB, "_regtask", None)

GENS = ("lite", "v2", "t3", "t4")
NAME = re.compile(r"[sg]etReg([0-9A-F]{4})(?:Bits(\d+)_(\d+)|Raw|Address|TensorAddress)(?:_\w+)?$")


def task(gen, defaults=False):
    return R.create(gen, defaults)


def mask_of(width):
    return (1 << width) - 1


class Op:
    """One operation as a generation's class answers it."""

    def __init__(self, d):
        self.name, self.kind, self.defined = d["name"], d["kind"], d["defined"]
        self.reg = self.lsb = self.width = None
        self.bits = d.get("bits")
        self.probe = d
        if not self.defined:
            return
        if self.kind in ("set", "tensor"):
            regs = {a: v for a, (_, v) in d["ones"]["registers"].items()}
            own = {a: v for a, v in regs.items() if a != 0xF008} or regs
            assert len(own) == 1, (self.name, regs)
            (self.reg, v), = own.items()
            self.lsb = (v & -v).bit_length() - 1
            self.width = bin(v).count("1")
            assert v == mask_of(self.width) << self.lsb, (self.name, hex(v))
        elif self.kind in ("get", "rawget") and "register" in d:
            self.reg, self.lsb, self.width = d["register"], d["lsb"], bin(d["mask"]).count("1")
        elif self.kind == "rawset":
            (self.reg,) = [a for a, (t, _) in d["ones"]["registers"].items() if t == 6]
        elif self.kind == "address":
            self.reg = d["register"]

    @property
    def field(self):
        return (self.reg, self.lsb, self.width)

    def named(self):
        """(register, lsb, width) that the name records; lsb and width None
        when the name records no field."""
        m = NAME.match(self.name)
        if not m:
            return None
        reg = int(m.group(1), 16)
        if m.group(2) is not None:
            return (reg, int(m.group(2)), int(m.group(3)))
        if self.kind in ("rawset", "rawget"):
            return (reg, 0, 32)
        return (reg, None, None)

    def renamed(self):
        """Acts on another register or field than its name records."""
        n = self.named()
        if n is None or not self.defined:
            return False
        if self.kind in ("address", "tensor", "rawset"):
            return self.reg != n[0]
        return self.field != n

    def block(self):
        n = self.named()
        return None if n is None else n[0] >> 12


@functools.lru_cache(maxsize=None)
def ops(gen):
    return {d["name"]: Op(d) for d in R.probe(gen)}


def defined(gen, *kinds):
    return [o for o in ops(gen).values() if o.defined and (not kinds or o.kind in kinds)]


# ---------------------------------------------------------------- the operation list


def test_operation_list_in_slot_order():
    listed = R.operations()
    assert len(listed) == 2345
    # The slot comes from the compiled class's operation table.
    assert [s for s, _, _ in listed] == list(range(2345))
    names = [n for _, n, _ in listed]
    kinds = [k for _, _, k in listed]
    assert len(set(names)) == 2345
    runs = [kinds[:688], kinds[688:689], kinds[689:1387], kinds[1387:1395], kinds[1395:2343],
            kinds[2343:]]
    assert collections.Counter(runs[0]) == {"set": 672, "tensor": 16}
    assert runs[1] == ["rawget"] and names[688] == "getReg0000Value"
    assert collections.Counter(runs[2]) == {"get": 690, "query": 8}
    assert runs[3] == ["mirror"] * 8
    assert names[1387:1395] == ["isBlock%dEnabled" % n for n in range(1, 8)] + ["isBlock3Enabled_v2"]
    assert runs[4] == ["rawset", "rawget", "address"] * 316
    assert names[1395:1398] == ["setReg0000Raw", "getReg0000ValueAlias", "getNullRegAddress"]
    assert names[2343:] == ["setRegister", "getRegister"] and runs[5] == ["setregister", "getregister"]
    assert names[0] == "setReg0008Bits0_1" and names[2342] == "getRegF008Address"
    suffixes = collections.Counter(m.group(1) for m in map(re.compile(r".*_(lite|v2|t3|t4)$").match, names) if m)
    assert suffixes == {"t3": 212, "t4": 53, "v2": 46, "lite": 29}
    # Every triple names one register, and the two 0x100C bit-30 writes are distinct slots.
    for i in range(1398, 2343, 3):
        assert names[i + 1] == names[i].replace("set", "get", 1)
        assert names[i + 2] == names[i + 1].replace("Raw", "Address")
    assert names.index("setReg100CBits30_1") != names.index("setReg100CBits30_1_t4")


# Operations each class overrides, by kind (reads and writes as the maps count them).
DEFINED = {
    "lite": {"get": 422, "rawget": 204, "address": 204, "mirror": 7, "query": 7, "getregister": 1,
             "set": 405, "rawset": 204, "tensor": 16, "setregister": 1},
    "v2": {"get": 429, "rawget": 191, "address": 191, "mirror": 6, "query": 6, "getregister": 1,
           "set": 419, "rawset": 191, "tensor": 9, "setregister": 1},
    "t3": {"get": 466, "rawget": 200, "address": 199, "mirror": 6, "query": 6, "getregister": 1,
           "set": 457, "rawset": 199, "tensor": 9, "setregister": 1},
    "t4": {"get": 471, "rawget": 207, "address": 206, "mirror": 6, "query": 6, "getregister": 1,
           "set": 462, "rawset": 206, "tensor": 9, "setregister": 1},
}
TOTAL = {"lite": (845, 626), "v2": (824, 620), "t3": (None, None), "t4": (None, None)}
OVERRIDES = {"lite": 1471, "v2": 1444, "t3": 1544, "t4": 1575}


@pytest.mark.parametrize("gen", GENS)
def test_operations_each_generation_defines(gen):
    got = collections.Counter(o.kind for o in defined(gen))
    assert got == DEFINED[gen]
    assert sum(got.values()) == OVERRIDES[gen]
    reads = sum(v for k, v in got.items() if k in ("get", "rawget", "address", "mirror", "query", "getregister"))
    if TOTAL[gen][0]:
        assert (reads, sum(got.values()) - reads) == TOTAL[gen]
    # Block 2 is Lite's alone; block 3 is read through the _v2 pair after Lite.
    o = ops(gen)
    assert o["isBlock2Enabled"].defined == o["isBlock3Enabled"].defined == (gen == "lite")
    assert o["isBlock3Enabled_v2"].defined == (gen != "lite")
    for op in defined(gen, "mirror", "query"):
        assert len(op.bits) == 1
        block = int(re.search(r"Block(\d)", op.name).group(1))
        assert op.bits == [block - 1]


# Fields per block of names where the maps count them: (setters and getters, renamed).
FIELD_COUNTS = {
    ("t3", 0): (286, 79), ("t3", 4): (315, 30), ("t3", 5): (331, 33),
    ("t4", 0): (310, 173), ("t4", 4): (303, 164),
}


def _field_ops(gen, blocks):
    return [o for o in defined(gen, "set", "get", "tensor") if o.block() in blocks]


def test_operations_placed_apart_from_their_names():
    assert not [o.name for o in defined("lite") if o.renamed()]
    v2 = defined("v2")
    assert sum(o.renamed() for o in v2 if o.kind in ("get", "rawget", "address")) == 51
    assert sum(o.renamed() for o in v2 if o.kind == "set" and o.block() < 5) == 24
    assert sum(o.renamed() for o in v2 if o.kind == "set" and o.block() >= 5) == 17
    assert sorted(o.name for o in v2 if o.kind == "rawset" and o.renamed()) == [
        "setReg1130Raw", "setReg1134Raw", "setReg1138Raw", "setReg113CRaw", "setReg801CRaw"]
    for (gen, first), (listed, renamed) in FIELD_COUNTS.items():
        blocks = {0: range(0, 4), 4: [4], 5: range(5, 16)}[first]
        fo = _field_ops(gen, blocks)
        assert (len(fo), sum(o.renamed() for o in fo)) == (listed, renamed), (gen, first)
    raw_rows = lambda gen: {o.reg for o in defined(gen, "rawset") if o.renamed()}  # noqa: E731
    assert raw_rows("t3") == {0x101C}
    assert len(raw_rows("t4")) == 65
    # Names never leave their block on T4.
    assert all(o.reg >> 12 == o.block() for o in defined("t4", "set", "get", "rawset", "rawget")
               if o.block() is not None)


@pytest.mark.parametrize("gen", GENS)
def test_fields_of_a_register_never_overlap_and_pairs_agree(gen):
    o = ops(gen)
    for kinds in (("set", "tensor"), ("get",)):
        per = collections.defaultdict(list)
        for op in defined(gen, *kinds):
            per[op.reg].append(op)
        for reg, fields in per.items():
            fields.sort(key=lambda x: x.lsb)
            for a, b in zip(fields, fields[1:]):
                assert a.lsb + a.width <= b.lsb, (gen, hex(reg), a.name, b.name)
    for op in defined(gen, "set"):
        getter = o.get("get" + op.name[3:])
        if getter is not None and getter.defined:
            assert getter.field == op.field, op.name
    names = [n for _, n, _ in R.operations()]
    for i in range(1395, 2343, 3):  # raw write, raw read and address of one register
        triple = [o[n] for n in names[i:i + 3]]
        assert len({x.defined for x in triple}) == 1, names[i]
        assert not triple[0].defined or len({x.reg for x in triple}) == 1, names[i]


def _pinned_fields():
    pinned = collections.defaultdict(dict)
    path = os.path.join(os.path.dirname(__file__), "register_fields.txt")
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                gen, name, reg, lsb, width = line.split()
                pinned[gen][name] = tuple(None if v == "-" else int(v, 0) for v in (reg, lsb, width))
    return pinned


@pytest.mark.parametrize("gen", GENS)
def test_every_field_stays_where_the_register_map_puts_it(gen):
    """The field (register, lsb, width) of every operation of the compiled
    classes against the pinned copy of the generation's register map, so
    that a field moved by one bit, or a register renumbered, shows."""
    want = _pinned_fields()[gen]
    got = {o.name: o.field for o in defined(gen, "set", "get", "tensor", "rawset", "rawget", "address")}
    moved = sorted((n, want.get(n), got.get(n)) for n in set(want) | set(got) if want.get(n) != got.get(n))
    assert not moved, "{} operations differ from the map (name, map, classes): {}".format(len(moved), moved[:10])


def test_t4_differs_from_t3_where_listed():
    def fields(gen):
        return {o.name: o.field for o in _field_ops(gen, range(5, 16)) if o.kind != "tensor"}
    t3, t4 = fields("t3"), fields("t4")
    only_t3 = {n for n in t3 if n not in t4}
    only_t4 = {n for n in t4 if n not in t3}
    assert only_t3 == {f"{p}Reg5068Bits{b}_8" for p in ("set", "get") for b in (0, 8, 16, 24)} | {
        f"{p}Reg5044Bits{b}_3" for p in ("set", "get") for b in (18, 21)}
    assert {t4[n] for n in only_t4} == {(0x501C, 8, 4), (0x5028, 8, 4), (0x5044, 20, 1),
                                       (0x5044, 21, 1), (0x8028, 16, 4)}
    moved = {n: (t3[n], t4[n]) for n in t3 if n in t4 and t3[n] != t4[n]}
    expected = {
        "Reg5010Bits16_13": (0x507C, None, None), "Reg5048Bits19_13": (0x5078, None, None),
        "Reg5040Bits3_29": (0x5040, 0, 32), "Reg504CBits3_29": (0x504C, 0, 32),
        "Reg506CBits4_28": (0x506C, 0, 32), "Reg6034Bits0_4": (0x6034, 0, 3),
        "Reg6034Bits8_4": (0x6034, 8, 3), "Reg8018Bits0_3": (0x801C, 0, 3),
        "Reg8018Bits4_3": (0x801C, 4, 3), "Reg8018Bits8_1": (0x801C, 8, 1),
        "Reg8018Bits9_1": (0x801C, 9, 1)}
    assert set(moved) == {p + n for p in ("set", "get") for n in expected}
    for n, (_, new) in moved.items():
        want = expected[n[3:]]
        assert new[0] == want[0] and (want[1] is None or new[1:] == want[1:]), n


# ---------------------------------------------------------------- default registers

LITE_NONZERO = {0x104C: 0x8, 0x1050: 0x10000, 0x1054: 0x10000, 0x1058: 0x10000, 0x105C: 0x10000,
                0x1078: 0x1C00, 0x400C: 0x100, 0x4040: 0x53, 0x4050: 0x2, 0x4060: 0x53, 0x4070: 0x383,
                0x4078: 0x1, 0x4084: 0x1, 0x501C: 0x1, 0x5028: 0x1, 0x5034: 0x1, 0x5044: 0x4000,
                0x5068: 0x1010101}
V2_NONZERO = {0x104C: 0x9, 0x1050: 0x10000, 0x1054: 0x10000, 0x1058: 0x10000, 0x105C: 0x10000,
              0x1100: 0x8, 0x400C: 0x40, 0x4040: 0x53, 0x4050: 0x2, 0x4060: 0x53, 0x4070: 0x383,
              0x4078: 0x1, 0x4084: 0x1, 0x5034: 0x1, 0x5044: 0x1000, 0x5068: 0x1010101}
# (registers, non-zero values, per block, values checked)
DEFAULTS = {
    "lite": (196, LITE_NONZERO, {0: 10, 1: 58, 2: 4, 3: 6, 4: 50, 5: 21, 6: 21, 7: 10, 8: 15, 15: 1}),
    "v2": (187, V2_NONZERO, {0: 10, 1: 51, 3: 8, 4: 52, 5: 20, 6: 20, 7: 10, 8: 15, 15: 1}),
    "t3": (192, {0x4070: 0x10041C1, 0x401C: 0x7FFFFFFF, 0x404C: 0x80000000, 0x1050: 0x10001,
                 0x8028: 0xC, 0x802C: 0xFFFFFFFF},
           {0: 10, 1: 44, 3: 7, 4: 59, 5: 19, 6: 28, 7: 9, 8: 15, 15: 1}),
    "t4": (199, {0x407C: 0x10041C1, 0x4038: 0x53}, {0: 14, 1: 44, 3: 6, 4: 62, 5: 20, 6: 28, 7: 9, 8: 15, 15: 1}),
}


@pytest.mark.parametrize("gen", GENS)
def test_default_registers(gen):
    count, values, blocks = DEFAULTS[gen]
    regs = task(gen, True).registers()
    assert len(regs) == count
    assert all(t == 0 for t, _ in regs.values())
    assert collections.Counter(a >> 12 for a in regs) == blocks
    assert regs[0xF008] == (0, 0)
    nonzero = {a: v for a, (_, v) in regs.items() if v}
    if gen in ("lite", "v2"):
        assert nonzero == values
    else:
        assert len(nonzero) == 27 and all(nonzero[a] == v for a, v in values.items())
    # The registers with whole-register writes that the defaults lack.
    lacking = {o.reg for o in defined(gen, "rawset")} - set(regs)
    assert lacking == {"lite": {0x1000, 0x2000, 0x3000, 0x3030, 0x4000, 0x5000, 0x6000, 0x7000},
                       "v2": {0x1000, 0x3000, 0x3020, 0x4000}}.get(gen, {0, 0x1000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000})
    fresh = task(gen, True)
    assert fresh.words == (0, 0, 0, 0, 0) and fresh.name == "" and fresh.generation == gen
    assert task(gen).registers() == {}


# ---------------------------------------------------------------- command words


def decode(word):
    """One 64-bit register command: (target mask, register, value)."""
    address, value, mask = word & 0xFFFF, (word >> 16) & 0xFFFFFFFF, word >> 48
    if mask == 0x0081:
        assert address == 0x0008
        return mask, 0xF008, value
    block = address >> 12
    want = (1 << (block + 8)) | 1 if block <= 7 else 0x0401 if block == 8 else 0x0001
    assert mask == want, hex(word)
    return mask, address, value


def expected_sent(gen, reg, bit16_6060=False, enabled=(1, 2, 3, 4, 5, 6, 7)):
    """Whether register reg of an enabled-everything task reaches the list."""
    t34 = gen in ("t3", "t4")
    if reg < 0x1000:
        return False
    if reg >> 12 == 8:
        return t34 and 0x8028 <= reg <= 0x802F
    if reg & 0xFFF <= 8:
        return False
    block = reg >> 12
    need = 1 if block in (1, 2, 3) else block
    if need in (4, 5, 6, 7) and need not in enabled or need == 1 and 1 not in enabled:
        return block == 6 and t34 and bit16_6060 and 0x6060 <= reg <= 0x606F
    never = {"lite": {0x1090, 0x2010}, "v2": {0x1090, 0x300C}, "t3": {0x1090, 0x300C}, "t4": {0x109C}}
    return reg not in never[gen]


@pytest.mark.parametrize("gen", GENS)
def test_command_words_give_back_every_field(gen):
    rng = random.Random(gen)
    t = task(gen, True)
    t.call("setRegister", 0xF008, 0x7F)
    written = {}
    for op in defined(gen, "set", "tensor"):
        if op.reg == 0xF008 or op.reg & 0xFFF == 8:
            continue  # the enable bits stay on
        v = rng.getrandbits(op.width)
        written[op.name] = (op, v)
        if op.kind == "tensor":
            t.call(op.name, "tensor_" + op.name, v, 1, 2, 3)
        else:
            t.call(op.name, v)
    o = ops(gen)
    seven = o.get("setReg4070Bits7_1")
    head_value = 14 if seven.defined and written[seven.name][1] else 48
    words = [R.encode_reg_entry(*e) for e in t.commands()]
    decoded = [decode(w) for w in words]
    heads = {"lite": [0x1004, 0x2004, 0x3004]}.get(gen, [0x1004, 0x3004]) + [0x4004, 0x5004, 0x6004, 0x7004]
    assert [(r, v) for _, r, v in decoded[:len(heads)]] == [(r, head_value) for r in heads]
    body = {r: v for _, r, v in decoded[len(heads):]}
    regs = [r for _, r, _ in decoded[len(heads):]]
    assert regs == sorted(set(regs))
    state = t.registers()
    assert set(body) == {r for r in state if expected_sent(gen, r, (state.get(0x6060, (0, 0))[1] >> 16) & 1)}
    for name, (op, v) in written.items():
        if op.reg in body:
            assert (body[op.reg] >> op.lsb) & mask_of(op.width) == v, name
        else:
            assert not expected_sent(gen, op.reg), name
    patched = t.patches()
    for op, v in (x for x in written.values() if x[0].kind == "tensor"):
        key = "0x%x" % op.reg
        signed = v - (1 << 32) if v >= 1 << 31 else v  # the record keeps int32
        assert patched[key] == ("tensor_" + op.name, op.reg, 0, signed, 1, 2, 3)


ENCODE = [  # value, register -> mask, address field
    (0x18, 0xF008, 0x0081, 0x0008), (5, 0x8030, 0x0401, 0x8030), (7, 0x1010, 0x0201, 0x1010),
    (1, 0x9004, 0x0001, 0x9004), (0xFFFFFFFF, 0x0014, 0x0101, 0x0014), (2, 0x7004, 0x8001, 0x7004),
    (3, 0xE000, 0x0001, 0xE000), (0x80000000, 0xF123, 0x0081, 0x0008)]


@pytest.mark.parametrize("value,reg,mask,address", ENCODE)
def test_encode_reg_command(value, reg, mask, address):
    w = R.encode_reg_command(value, reg)
    assert (w >> 48, (w >> 16) & 0xFFFFFFFF, w & 0xFFFF) == (mask, value, address)
    assert R.set_reg_command_value(w, 0x12345678) == (w & 0xFFFF00000000FFFF) | (0x12345678 << 16)


def test_chaining_counts():
    assert R.make_fixed_reg_command() == 0x0041000000000000
    assert [R.compute_reg_amount(n, 256) for n in (1, 4, 5, 100)] == [1, 1, 2, 25]
    assert R.compute_reg_amount(8, 64) == 11 and R.compute_reg_amount(-10, 256) == -1
    assert [R.aligned_chained_command_count(n) for n in (0, 4, 5, 12)] == [8, 8, 16, 16]
    assert R.chained_command_count(3) == 7


def test_command_list_filter(capfd):
    # Every block disabled: no head, and only what no block rule covers.
    for gen in GENS:
        t = task(gen)
        for reg in (0x0010, 0x1020, 0x2004, 0x4020, 0x600C, 0x6064, 0x8000, 0x8028, 0x802C, 0x9004, 0x9010, 0xE010):
            t.put(reg, reg)
        t34 = gen in ("t3", "t4")
        assert [r for _, r, _ in t.commands()] == ([0x8028, 0x802C] if t34 else []) + [0x9010, 0xE010]
        t.put(0x6060, 1 << 16)
        sent = [r for _, r, _ in t.commands()]
        assert (0x6064 in sent and 0x6060 in sent and 0x600C not in sent) == t34, gen
    # Head entries and a skipped entry (target bit 0), logged at debug level.
    old = R.set_log_level(3)
    try:
        t = task("lite", True)
        t.call("setReg1008Bits0_1", 1)
        t.call("setReg1030Raw", 0xFFFFFFFE, 1)
        lst = t.commands()
        # The default 0x4070 (0x383) has bit 7 set: head value 14.
        assert lst[:3] == [(0, 0x1004, 14), (0, 0x2004, 14), (0, 0x3004, 14)]
        assert 0x1030 not in [r for _, r, _ in lst] and 0x1034 in [r for _, r, _ in lst]
        assert 0x1090 not in [r for _, r, _ in lst] and 0x2010 not in [r for _, r, _ in lst]
        assert t.skipped(1, 0x1034, 0) and not t.skipped(0, 0x1034, 0)
        out = capfd.readouterr().out
        assert "-2:4144.skip!!" in out
    finally:
        R.set_log_level(old)
    v2 = task("v2", True)
    v2.call("setReg1008Bits0_1", 1)
    v2.call("setReg4070Bits7_1", 0)
    assert v2.commands()[:2] == [(0, 0x1004, 48), (0, 0x3004, 48)]
    assert 0xF008 not in [r for _, r, _ in v2.commands()]


# ---------------------------------------------------------------- interrupts


@pytest.mark.parametrize("gen,steps,mask", [
    ("v2", [("setReg3008Bits0_1_v2", 1), ("setReg4008Bits0_1", 1), ("setReg6008Bits0_1", 1)], 0xFC0),
    ("lite", [("setReg3008Bits0_1", 1), ("setReg4008Bits0_1", 1), ("setReg6008Bits0_1", 1)], 0xFC0),
    ("lite", [("setReg1008Bits0_1", 1), ("setReg1040Bits12_1", 1), ("setReg1040Bits13_1", 1)], 0x30),
    ("t3", [("setReg1008Bits0_1", 1), ("setReg1040Bits13_1", 1)], 0x33),
    # T4 reads the two CNA bits at 0x1038.
    ("t4", [("setReg1008Bits0_1", 1), ("setReg1040Bits12_1", 1)], 0x3C),
    ("t4", [("setReg1008Bits0_1", 1)], 0x3F),
])
def test_interrupt_mask(gen, steps, mask):
    t = task(gen, True)
    for name, v in steps:
        t.call(name, v)
    assert t.interrupt_mask() == mask
    t.commands()
    assert t.words[4] == mask
    if gen == "t4":
        assert t.registers()[0x1038][1] & 0x1000 == (0x1000 if mask == 0x3C else 0)


def test_interrupt_groups(capfd):
    last = {0: 0, 1: 0, 0x33F: 0x300, 0xC3F: 0xC00, 0x3C: 0x30, 0x300: 0x300, 0x13F: 0, 3: 3}
    assert {x: R.last_interrupt_group(x) for x in last} == last
    assert R.expand_interrupt_groups(0x1001) == 0x3
    assert R.expand_interrupt_groups(0x2A4) == 0x3FC and R.expand_interrupt_groups(0xFFFFFFFF) == 0xFFF
    old = R.set_log_level(2)
    try:
        R.log_interrupt_status(0x2005)
        assert capfd.readouterr().out == ""
        R.set_log_level(3)
        R.log_interrupt_status(0x2005)
        lines = [l.split("] ", 1)[1] for l in capfd.readouterr().out.splitlines()]
    finally:
        R.set_log_level(old)
    assert lines[0] == "Interrupt Status: 0x2005" and len(lines) == 15
    assert lines[1] == "  CNA feature group0: 1" and lines[3] == "  CNA weight  group0: 1"
    assert lines[13] == "  DMA read     error: 0" and lines[14] == "  DMA write    error: 1"


# ---------------------------------------------------------------- worked values
#
# One table per generation: (defaults, steps, checks). A step is
# (operation, arguments...) or ("put", register, value[, target]); a step
# marked "wide" passes a value wider than its field, which is refused
# where the task's commands are made. Checks: "regs" {register:
# value or (target, value)}, "absent" [registers], "count" (map size), "mask"/"mirror" (words, or {bit: 0/1}),
# "calls" [(operation, expected result)], "patches" {key: record}.

WORKED = {
    "lite": [
        (False, [("setReg0030Bits12_1", 1), ("setReg0030Bits0_12", 0x123)], {"regs": {0x0030: (0, 0x1123)}, "count": 1}),
        (True, [("setReg2008Bits0_1", 1)], {"regs": {0x2008: 1, 0xF008: 2}, "mirror": 2, "mask": 0,
                                            "calls": [("isBlock2Enabled", 1), ("queryBlock2Enabled", 1)]}),
        (True, [("setReg2008Bits0_1", 1), ("setReg2008Bits0_1", 0)], {"regs": {0x2008: 0, 0xF008: 0}, "mirror": 0}),
        (True, [("setReg1008Bits0_1", 1), ("setReg4008Bits0_1", 1), ("setReg6008Bits0_1", 1)],
         {"mask": (1 << 1) | (1 << 2) | (1 << 15), "mirror": 0x29}),
        (True, [("wide", "setRegF008Bits3_1", 2)], {"mirror": 0, "mask": 0, "regs": {0xF008: 0}}),
        (True, [("setReg4040Bits0_1", 0)], {"regs": {0x4040: 0x52}, "mask": {3: 1}}),
        (True, [("setReg4040Bits0_1", 0), ("setReg4040Bits0_1", 1)], {"regs": {0x4040: 0x53}, "mask": {3: 0}}),
        (True, [("wide", "setReg4040Bits0_1", 2)], {"regs": {0x4040: 0x52}, "mask": {3: 1}}),
        (True, [("setRegister", 0x4060, 0x12)], {"regs": {0x4060: 0x12}, "mask": {7: 1, 8: 0, 9: 0, 10: 1}}),
        (True, [("setRegister", 0xF008, 0x29)], {"mirror": 0x29, "mask": {1: 1, 2: 1, 15: 1},
                                                 "calls": [("isBlock1Enabled", 1), ("isBlock4Enabled", 1), ("isBlock6Enabled", 1), ("isBlock2Enabled", 0)]}),
        (True, [("setRegister", 0xF008, 0xFFFFFFFF)], {"mirror": 0xFFFFFFFF}),
        (True, [("setRegister", 0x3008, 3)], {"regs": {0x3008: 3, 0xF008: 4}, "mirror": 4}),
        # A raw write of 0xF008 or of an enable register keeps the mirror in step.
        (False, [("setRegF008Raw", 0x7F, 0)], {"regs": {0xF008: 0x7F}, "mirror": 0x7F, "mask": (1 << 1) | (1 << 2) | (1 << 15)}),
        (False, [("setReg5008Raw", 3, 2)], {"regs": {0x5008: (2, 3), 0xF008: (0, 0x10)}, "mirror": 0x10}),
        (True, [("setReg1000Raw", 5, 3), ("setReg1000Raw", 6, 4)], {"regs": {0x1000: (4, 6)}, "count": 197}),
        (False, [("setReg1070TensorAddress", "w", 0x40, 7, 8, 9)], {"regs": {0x1070: 0x40}, "patches": {"0x1070": ("w", 0x1070, 0, 0x40, 7, 8, 9)}}),
        (False, [("setReg1030Bits0_32", 0xDEADBEEF)], {"regs": {0x1030: 0xDEADBEEF}}),
        (False, [("setReg4040Bits1_1", 1), ("setReg40C0Raw", 1, 0), ("setRegF008Bits2_1_v2", 1),
                 ("setReg3004Bits0_1_v2", 1), ("setReg0000Raw", 1, 0)], {"count": 0, "mirror": 0}),
        (False, [("setReg4040Bits1_1_lite", 1), ("setReg40C0Raw_lite", 9, 0)], {"regs": {0x4040: 2, 0x40C0: 9}}),
        (False, [("put", 0x0010, 0x80000001)], {"calls": [("getReg0010Bits0_1", 1), ("getReg0010Bits1_31", 1 << 30)]}),
        (False, [("put", 0x4024, 0xFFFFFFFF), ("put", 0x400C, 0x03FFFF00)],
         {"calls": [("getReg4024Bits3_29", (1 << 29) - 1), ("getReg4024Raw", 0xFFFFFFFF), ("getReg400CBits9_16", 0xFFFF)]}),
        (False, [("put", 0x4040, 2), ("put", 0x40C0, 5)], {"calls": [("getReg4040Bits1_1_lite", 1), ("getReg4040Bits1_1", 0),
                                                                     ("getReg40C0Raw", 0), ("getReg40C0Raw_lite", 5)]}),
        (False, [], {"calls": [("getReg8000Address", 0x8000), ("getRegF008Address", 0xF008), ("getReg0000Value", 0),
                               ("getNullRegAddress", 0), ("getReg6060Bits16_1", 0), ("getReg3004Address_v2", 0),
                               ("getReg300CAddress_v2", 0), ("isBlock3Enabled_v2", 0)]}),
    ],
    "v2": [
        (True, [("setReg0030Bits12_1", 1)], {"regs": {0x0030: 0x1000}, "count": 187}),
        (False, [("setReg0010Bits1_31", 1)], {"regs": {0x0010: 8}}),
        (False, [("put", 0x4054, 0xFFFFFFFF), ("setReg4054Bits0_32", 0x1234)], {"regs": {0x4054: 0xFFFF1234}}),
        (False, [("put", 0x1068, 0x77), ("setReg1068Bits16_16", 0xABCDEF12)], {"regs": {0x1184: 0xABCDEF12, 0x1068: 0x77},
                                                                             "calls": [("getReg1068Bits16_16", 0xABCDEF12), ("getReg1184Raw", 0xABCDEF12)]}),
        (False, [("setReg1130Bits0_32", 5)], {"regs": {0x1150: 5}, "absent": [0x1130],
                                              "calls": [("getReg1130Raw", 5), ("getRegister", 0x1130, 0), ("getReg1130Address", 0x1150)]}),
        (True, [("setReg4040Bits0_1", 0)], {"mask": {3: 1}}),
        (True, [("setReg4060Bits1_1", 0), ("setReg4060Bits4_1", 0)], {"mask": {9: 1, 8: 1, 7: 0}}),
        (False, [("setReg3004Bits0_1", 1)], {"count": 0}),
        (False, [("setReg3004Bits0_1_v2", 1)], {"regs": {0x3004: 1}}),
        (False, [("setReg5040Bits3_29", 1)], {"regs": {0x5040: 0x10}}),
        (False, [("put", 0x5040, 0xF), ("setReg5040Bits3_29", 1)], {"regs": {0x5040: 0x1F}}),
        (False, [("setReg801CBits4_3", 5)], {"regs": {0x8018: 0x50}, "absent": [0x801C], "calls": [("getReg801CAddress", 0x8018)]}),
        (False, [("setReg6084Bits0_2", 7), ("setReg6084Bits2_1", 1)], {"regs": {0x6084: 0xF},
                                                                        "calls": [("getReg6084Bits2_1", 1), ("getReg6084Bits0_2", 7)]}),
        (False, [("setReg5044Bits13_2", 0xF)], {"regs": {0x5044: 0x7800}}),
        (True, [("setReg5068Bits24_8", 0xFF)], {"regs": {0x5068: 0xFF010101}}),
        (False, [("wide", "setReg5034Bits16_2", 7)], {"regs": {0x5034: 0x30000}}),
        (False, [("setRegister", 0x1008, 3)], {"regs": {0x1008: 3, 0xF008: 1}, "count": 2, "mirror": 1, "mask": {1: 1}}),
        (False, [("setRegister", 0x1008, 3), ("setRegister", 0x1008, 2)], {"regs": {0xF008: 0}, "mirror": 0, "mask": {1: 0}}),
        (False, [("setRegister", 0xF008, 0x80000029)], {"mirror": 0x80000029, "mask": {1: 1, 2: 1, 15: 1},
                                                        "calls": [("isBlock3Enabled_v2", 0), ("isBlock5Enabled", 0)]}),
        (False, [("setRegister", 0x4040, 0x20)], {"mask": {3: 1, 4: 1, 5: 1, 6: 1}}),
        (False, [("setRegister", 0x4040, 0x53)], {"mask": 0}),
        (False, [("setRegister", 0x4070, 0x80)], {"mask": {11: 1, 12: 0, 13: 1, 14: 1}}),
        (False, [("setRegister", 0x4050, 0)], {"mask": 0, "regs": {0x4050: 0}}),
        (False, [("setRegF008Raw", 0, 7), ("setRegister", 0xF008, 1)], {"regs": {0xF008: (7, 1)}}),
        (False, [("setReg7008Bits0_1", 1)], {"regs": {0x7008: 1, 0xF008: 0x40}, "mirror": 0x40}),
        (False, [("setRegF008Bits2_1_v2", 1)], {"mirror": 4, "mask": 0, "calls": [("isBlock3Enabled_v2", 1), ("isBlock3Enabled", 0)]}),
        (False, [("setReg701CTensorAddress", "a", 1), ("setReg701CTensorAddress", "b", 2)],
         {"patches": {"0x701c": ("b", 0x701C, 0, 2, 0, 0, 0)}}),
        (False, [("setReg801CRaw", 1, 1), ("setReg8018Raw", 2, 0), ("setReg0000Raw", 3, 0)], {"regs": {0x8018: (1, 1)}, "count": 1}),
        (False, [("put", 0x1018, 5)], {"calls": [("getReg1018Raw", 0), ("getReg2004Address", 0), ("getReg3004Address_v2", 0x3004),
                                                 ("getReg300CAddress_v2", 0x300C), ("getReg1090Address", 0x1090)]}),
    ],
    "t3": [
        (True, [], {"calls": [("getRegister", 0x4070, 0x10041C1), ("getReg401CRaw", 0x7FFFFFFF), ("getReg0000Value", 0)],
                    "absent": [0x1000, 0x0000]}),
        (False, [("setRegister", 0x4040, 0)], {"mask": {3: 1, 4: 1}}),
        (False, [("setRegister", 0x4060, 0x13)], {"mask": 0}),
        (False, [("setRegister", 0x4070, 0)], {"mask": {11: 1, 12: 1}}),
        (False, [("setRegister", 0x4050, 0)], {"mask": {5: 1}}),
        (False, [("setRegister", 0x2000, 9)], {"calls": [("getRegister", 0x2000, 9)]}),
        (False, [("setReg1110TensorAddress", "w", 0xABC)], {"regs": {0x1110: 0xABC0}, "patches": {"0x1110": ("w", 0x1110, 0, 0xABC, 0, 0, 0)}}),
        (False, [("put", 0x1110, 0xF), ("setReg1110TensorAddress", "w", 0x12)], {"regs": {0x1110: 0x12F}, "calls": [("getReg1110Bits0_32", 0x12)]}),
        (False, [("setReg0000Raw", 4, 0)], {"calls": [("getReg0000Value", 4), ("getReg0000ValueAlias", 4), ("getNullRegAddress", 0)]}),
        (False, [("setReg1180Raw", 3, 2)], {"regs": {0x101C: (2, 3)}, "absent": [0x1180], "calls": [("getReg1180Address", 0x101C)]}),
        (False, [("setReg0020Bits0_16", 0x1FFFF)], {"regs": {0x0020: 0x1FFFF}}),
        (False, [("setReg0010Bits1_31", 1), ("setReg1010Bits0_1", 1)], {"regs": {0x0010: 0x10, 0x1010: 0x80000000},
                                                                         "calls": [("getReg1010Bits0_1", 1)]}),
        (False, [("setReg400CBits30_1", 1), ("setReg400CBits30_1_t3", 1)], {"regs": {0x4050: 1 << 27, 0x400C: 1 << 30}}),
        (False, [("setReg4050Bits1_1_t3", 0)], {"mask": {5: 1}}),
        (False, [("put", 0x4040, 0x53), ("setReg4040Raw", 0, 0)], {"mask": 0}),
        (False, [("put", 0x5040, 0xF), ("setReg5040Bits3_29", 0x12)], {"regs": {0x5040: 0x12F}, "calls": [("getReg5040Bits3_29", 0x12)]}),
        (False, [("put", 0x6000, 0x30003)], {"calls": [("getReg6000Bits0_1", 3), ("getReg6000Bits16_1", 3)]}),
        (False, [("put", 0x8010, 0x80000000), ("put", 0x5034, 0xC0000000)],
         {"calls": [("getReg8010Bits31_1_t3", 1), ("getReg5034Bits30_2", 3), ("getReg8000Bits8_8", 0)]}),
        (False, [("setRegF008Bits1_1", 1), ("setRegF008Bits2_1", 1), ("setReg8000Bits8_8", 1)], {"count": 0}),
        (False, [("setRegF008Raw", 0x29, 0)], {"mirror": 0x29}),
        (False, [], {"calls": [("getRegF008Address", 0xF008), ("getReg8000Address_t3", 0x8000), ("getReg8000Address", 0),
                               ("getReg1090Address", 0x1090), ("getReg300CAddress_v2", 0x300C)]}),
    ],
    "t4": [
        (True, [], {"calls": [("getRegister", 0x407C, 0x10041C1), ("getRegister", 0x4038, 0x53), ("getReg4070Raw", 0x10041C1)]}),
        (False, [("setRegister", 0x4038, 0)], {"mask": {3: 1, 4: 1}}),
        (False, [("setRegister", 0x407C, 0), ("setRegister", 0x407C, 0x81)], {"mask": 0}),
        (False, [("setRegister", 0x4040, 0), ("setRegister", 0x4070, 0)], {"mask": 0}),
        (False, [("setRegister", 0x4060, 0)], {"mask": {7: 1, 8: 1, 9: 1}}),
        (False, [("setReg4020TensorAddress", "o", 0x3)], {"regs": {0x4018: 0x30}, "absent": [0x4020],
                                                          "patches": {"0x4018": ("o", 0x4018, 0, 3, 0, 0, 0)}}),
        (False, [("setReg1070TensorAddress", "i", 0x77)], {"regs": {0x1088: 0x77}, "absent": [0x1070]}),
        (False, [("setReg1070Raw", 5, 1)], {"regs": {0x1088: (1, 5)}, "calls": [("getReg1070Address", 0x1088)]}),
        (False, [("setReg0010Bits1_31", 1)], {"regs": {0x0010: 0x10}, "calls": [("getReg0010Bits1_31", 1), ("getReg0010Bits0_1", 0)]}),
        (False, [("put", 0x0014, 0xFFFFFFFF), ("setReg0014Bits0_32", 0)], {"regs": {0x0014: 0xFFFF0000}}),
        (False, [("put", 0x4014, 0xFFFFFFFF), ("setReg4014Bits0_16", 0)], {"regs": {0x4014: 0}}),
        (False, [("setReg4050Bits31_1", 1)], {"regs": {0x4030: 8}, "calls": [("getReg4050Bits31_1", 1)]}),
        (False, [("setReg4040Bits0_1", 1)], {"regs": {0x4038: 1}, "mask": {3: 0}}),
        (False, [("setReg4060Bits0_1", 0)], {"mask": {7: 1}}),
        (False, [("setReg5010Bits16_13", 0xFFF)], {"regs": {0x507C: 0xFFF}, "absent": [0x5010]}),
        (False, [("setReg5044Bits13_2", 0xF)], {"regs": {0x5044: 0x7800}}),
        (False, [("put", 0x6070, 0x120), ("setReg0034Bits0_32", 1)], {"calls": [("getReg6070Bits0_32", 0x12)], "count": 1}),
        (False, [("setRegF008Bits2_1", 1), ("setReg8004Bits0_8", 1), ("setRegF008Bits1_1", 1)], {"count": 0}),
        (False, [("setReg8018Bits0_3", 5)], {"regs": {0x801C: 5}}),
        (False, [], {"calls": [("getReg1090Address", 0x109C), ("getReg300CAddress_v2", 0), ("getReg803CAddress_t3", 0x803C)]}),
    ],
}


def _run_case(gen, defaults, steps, checks):
    t = task(gen, defaults)
    for step in steps:
        wide = step[0] == "wide"
        step = step[1:] if wide else step
        if step[0] == "put":
            t.put(*step[1:])
        elif wide:
            # The field keeps its bits; the cut value is refused where the
            # task's commands are made.
            t.call(*step)
            with pytest.raises(RuntimeError, match=step[0]):
                t.commands()
            return
        else:
            t.call(*step)
    regs = t.registers()
    for reg, want in checks.get("regs", {}).items():
        got = regs.get(reg)
        assert got is not None, hex(reg)
        assert (got if isinstance(want, tuple) else got[1]) == want, (hex(reg), got)
    assert not [hex(a) for a in checks.get("absent", []) if a in regs]
    if "count" in checks:
        assert len(regs) == checks["count"]
    words = t.words
    for key, i in (("mask", 2), ("mirror", 3)):
        want = checks.get(key)
        if isinstance(want, dict):
            assert {b: (words[i] >> b) & 1 for b in want} == want, key
        elif want is not None:
            assert words[i] == want, key
    for name, *rest in checks.get("calls", []):
        *args, want = rest
        assert t.call(name, *args) == want, name
    for key, rec in checks.get("patches", {}).items():
        assert t.patches()[key] == rec
    if "patches" in checks:
        assert len(t.patches()) == len(checks["patches"])


@pytest.mark.parametrize("gen", GENS)
def test_worked_register_values(gen):
    for i, case in enumerate(WORKED[gen]):
        try:
            _run_case(gen, *case)
        except AssertionError as e:
            raise AssertionError(f"{gen} case {i}: {case[1]}: {e}") from None


def test_assignment_and_unknown_target():
    a = task("t3", True)
    a.name = "_dequant"
    a.call("setReg1008Bits0_1", 1)
    a.call("setReg6070TensorAddress", "x", 1)
    b = task("t3")
    b.assign(a)
    assert (b.registers(), b.words, b.patches(), b.name) == (a.registers(), a.words, a.patches(), "_dequant")
    a.call("setReg1008Bits0_1", 0)
    assert b.words[3] == 1
    with pytest.raises(RuntimeError, match="Meet unsupported target: zq9999"):
        R.create("zq9999", True)
    with pytest.raises(KeyError):
        a.call("setReg0000Bits0_1", 1)
