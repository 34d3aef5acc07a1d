"""What a compiled model file (".qelv") holds: its tensor records with data,
by size, element type, memory category and reader.

The model table is walked by its schema (qelv.api.model_verifier). A tensor
is read by the operators that list it among their inputs (on the NPU or the
CPU, by the operator's execution target), by the tasks whose address patches
name it, and, for command and look-up-table tensors, by the tasks that point
at them. The records are summed into kinds:

- weights: constants at the NPU's width (int8, int16, int32 biases; float16
  in a float build) that an NPU operator reads;
- tasks: the register command buffers (category 7) and the look-up tables
  and other task data of category 6;
- other: every other constant, named with its reader.

A mini model (the T3 builds' default) is summed by the blocks of its
payload: the description, the task records, the register commands and the
packed constants.

    python bench/qelv_contents.py model.qelv [--top 20]
"""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

# ModelTensor.DataType codes (the IR's element kinds).
DTYPES = {1: "float32", 2: "uint8", 3: "int8", 4: "uint16", 5: "int16", 6: "int32", 7: "int64", 9: "bool",
          10: "float16", 11: "float64", 12: "uint32", 13: "uint64"}
# ModelOperator.ExecTarget codes.
TARGETS = {0: "CPU", 2: "NPU"}


def _model_table(data):
    from qelv.api.model_verifier import verify_model_table
    from qelv.api.qelv_base import _container_model_data

    _, view, config_at = _container_model_data(data)
    return verify_model_table(bytearray(view), config_at - len(view))


def is_mini(data):
    """True for a mini model (the T3 builds' default), whose tables are not
    the model table of a full one."""
    from qelv.api.qelv_base import _container_model_data

    return _container_model_data(data)[0] != 0


def tensor_records(data):
    """One dict per tensor record that holds data: name, dtype, category,
    bytes, readers (a list of "NPU Conv", "CPU Softmax", "task", ...), of a
    full model."""
    root = _model_table(data)
    buffers = root.get("Buffers") or []
    out = []
    for graph in root.get("Subgraphs") or []:
        tensors = graph.get("Tensors") or []
        readers = [[] for _ in tensors]
        for op in graph.get("Operators") or []:
            kind = (op.get("Type") or b"").decode("utf-8", "replace")
            where = TARGETS.get(op.get("ExecTarget", 0), str(op.get("ExecTarget", 0)))
            for i in op.get("Inputs") or []:
                if 0 <= i < len(tensors):
                    readers[i].append("{} {}".format(where, kind))
            for task in op.get("Tasks") or []:
                for key in ("CommandTensor", "LutTensor"):
                    i = task.get(key, 0)
                    if i:
                        readers[i].append("task " + kind)
                for patch in task.get("Patches") or []:
                    i = patch["TensorIndex"]
                    if 0 <= i < len(tensors):
                        readers[i].append("NPU {}".format(kind))
        for i, t in enumerate(tensors):
            b = t.get("Buffer", 0)
            if not b or b >= len(buffers):
                continue
            size = buffers[b]["Data"][1]
            if not size:
                continue
            out.append({"name": (t.get("Name") or b"").decode("utf-8", "replace"),
                        "dtype": DTYPES.get(t.get("DataType", 0), str(t.get("DataType", 0))),
                        "category": t.get("Category", 0), "bytes": size, "readers": sorted(set(readers[i]))})
    return out


def kind_of(record):
    """weights, tasks or other (see the module's text)."""
    if record["category"] in (6, 7) or any(r.startswith("task ") for r in record["readers"]):
        return "tasks"
    if record["dtype"] in ("int8", "int16", "int32", "float16") and any(r.startswith("NPU ") for r in record["readers"]):
        return "weights"
    return "other"


def summary(data):
    """{kind: bytes} over weights, tasks and other, and "file" (the whole
    file's length), of the compiled model bytes ``data``."""
    out = {"weights": 0, "tasks": 0, "other": 0, "file": len(data)}
    for r in tensor_records(data):
        out[kind_of(r)] += r["bytes"]
    return out


def mini_summary(data):
    """{block: bytes} of a mini model: its description (base64 JSON), task
    records, register commands and packed constants ("weights"), with
    "task_count" and "file" (the whole file's length)."""
    from qelv.api.qelv_base import _container_model_data, _le_field

    view = bytes(_container_model_data(data)[1])
    # The payload header: description, task block, task count, command
    # block, (the working memory, not in the file), constant block.
    sizes = [_le_field(view, at, 4) for at in (0, 4, 8, 12, 20)]
    return dict(zip(("description", "tasks", "task_count", "commands", "weights"), sizes), file=len(data))


def others(data, top=5):
    """The ``top`` largest records of kind other: (bytes, dtype, name, readers)."""
    rows = [r for r in tensor_records(data) if kind_of(r) == "other"]
    rows.sort(key=lambda r: -r["bytes"])
    return [(r["bytes"], r["dtype"], r["name"], ", ".join(r["readers"]) or "nothing") for r in rows[:top]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model")
    parser.add_argument("--top", type=int, default=20)
    args = parser.parse_args()
    if not os.path.isfile(args.model):
        parser.error("the model {!r} is no file".format(args.model))
    with open(args.model, "rb") as f:
        data = f.read()
    if is_mini(data):
        m = mini_summary(data)
        print("{} bytes (a mini model): description {}, {} tasks {}, register commands {}, packed constants {}".format(
            m["file"], m["description"], m["task_count"], m["tasks"], m["commands"], m["weights"]))
        return
    s = summary(data)
    print("{} bytes: weights {}, tasks {}, other constants {}".format(s["file"], s["weights"], s["tasks"],
                                                                      s["other"]))
    rows = sorted(tensor_records(data), key=lambda r: -r["bytes"])
    for r in rows[:args.top]:
        print("{:10d} {:8s} cat {} {:7s} {:50s} read by {}".format(r["bytes"], r["dtype"], r["category"], kind_of(r),
                                                                  r["name"][:50], ", ".join(r["readers"]) or "nothing"))


if __name__ == "__main__":
    main()
