"""Bytes that the linear-scan allocator reserves for the shared memory region,
over the lower bound: the peak of simultaneously live bytes.

The models are the nine architecture models that the onnx package ships as
files (onnx/backend/test/data/light/). Their weights are made by
ConstantOfShape nodes; the benchmark turns those into initializers without
data (constants are not placed in the shared region, so their bytes do not
matter), infers shapes and runs tensor selection, the live intervals and the
allocation (64-byte alignment, 4 bytes per float). Beside the figure of the
compiler's allocator stand, from the same intervals and sizes:

  peak       the lower bound: the most bytes alive at any one slot
  greedy     the offline greedy-by-size placement (largest tensor first,
             lowest offset that no interfering placed tensor covers), a
             common peer of linear scan
  no reuse   every tensor its own bytes

    python bench/bench_memory_allocation.py [model name ...]
"""

import os
import time

import numpy as np
import onnx
from onnx import helper, numpy_helper

from bench_support import light_models, load_libqelvc
ALIGN = 64


def load_lib():
    return load_libqelvc()._passes


def constants_as_initializers(m):
    """ConstantOfShape nodes over constant shapes become initializers that
    declare their shape and hold no data."""
    consts = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    for n in m.graph.node:
        if n.op_type == "Constant":
            consts[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    keep = []
    for n in m.graph.node:
        if n.op_type == "ConstantOfShape" and n.input[0] in consts:
            shape = [int(v) for v in consts[n.input[0]]]
            value = n.attribute[0].t.data_type if n.attribute else onnx.TensorProto.FLOAT
            t = onnx.TensorProto(name=n.output[0], data_type=value, dims=shape)
            m.graph.initializer.append(t)
            m.graph.input.append(helper.make_tensor_value_info(n.output[0], value, shape))
        else:
            keep.append(n)
    del m.graph.node[:]
    m.graph.node.extend(keep)
    return m


def greedy_by_size(sizes, live):
    """Offline placement, largest first, each at the lowest aligned offset
    that overlaps no placed tensor whose interval meets its own."""
    placed = []
    end = 0
    for name in sorted(sizes, key=lambda k: (-sizes[k], k)):
        s, e = live[name]
        busy = sorted((o, o + ln) for (o, ln, (ps, pe)) in placed if ps <= e and s <= pe)
        offset = 0
        for lo, hi in busy:
            if offset + sizes[name] <= lo:
                break
            offset = max(offset, -(-hi // ALIGN) * ALIGN)
        placed.append((offset, sizes[name], live[name]))
        end = max(end, offset + sizes[name])
    return end


def main(names):
    passes = load_lib()
    rows = []
    for path in light_models():
        short = os.path.basename(path)[len("light_"):-len(".onnx")]
        if names and short not in names:
            continue
        m = constants_as_initializers(onnx.load(path))
        m = onnx.shape_inference.infer_shapes(m)
        constants = {t.name for t in m.graph.initializer}
        t0 = time.perf_counter()
        r = passes.compile(m.SerializeToString(), alignment=ALIGN)
        elapsed = time.perf_counter() - t0
        if r["status"] != 0:
            print(f"{short}: compile failed: {r['error']}")
            continue
        alloc = {k: v for k, v in r["allocations"].items() if k not in constants}
        live = {k: v for k, v in r["intervals"].items() if k in alloc}
        sizes = {k: v[1] for k, v in alloc.items()}
        slots = max(e for _, e in live.values()) + 1
        delta = np.zeros(slots + 1, np.int64)
        for k, (s, e) in live.items():
            delta[s] += sizes[k]
            delta[e + 1] -= sizes[k]
        peak = int(np.cumsum(delta).max())
        ours = max(o + ln for o, ln in alloc.values())
        greedy = greedy_by_size(sizes, live)
        rows.append((short, len(alloc), peak, ours, greedy, sum(sizes.values()), elapsed))

    mib = 1024.0 * 1024.0
    print(f"{'model':<14}{'tensors':>8}{'peak MiB':>10}{'ours MiB':>10}{'ours/peak':>10}"
          f"{'greedy/peak':>12}{'no reuse/peak':>14}{'compile s':>10}")
    for short, n, peak, ours, greedy, total, elapsed in rows:
        print(f"{short:<14}{n:>8}{peak / mib:>10.2f}{ours / mib:>10.2f}{ours / peak:>10.3f}"
              f"{greedy / peak:>12.3f}{total / peak:>14.2f}{elapsed:>10.2f}")


if __name__ == "__main__":
    from bench_support import command_words, light_model_names

    main(command_words(__doc__, word=light_model_names()))
