"""Which nodes of a model the compiler cannot take, found before the compile.

The compiler's lowering stops at the first node whose kind none of its
lowerings takes. The build looks at the whole graph instead, twice: once the
constants are folded and the nodes corrected, before the rule engine runs (a
node of a kind that the compiler does not take and that no rule of the
optimiser rewrites stays in the graph whatever the rules do), and again just
before the compile (every node left of a kind the compiler does not take).
Each time every such node is named in one refusal.
"""

import re
from collections import OrderedDict

from .compiler_kinds import LOWERED_KINDS, LOWERED_PREFIXES

_RULE_KINDS = None

# What a user can do about the nodes a transformer export leaves over its mask.
EXPORT_HINT = ("export the model so that these nodes fold: with no mask input or a fixed mask (see the README, "
               "'Operators the compiler does not take')")


def compiler_takes(op_type):
    """True when a lowering of the compiler takes nodes of this kind."""
    return op_type in LOWERED_KINDS or op_type.startswith(LOWERED_PREFIXES)


def rule_kinds():
    """The node kinds that occur in a pattern of the optimiser's rule tables
    (a rule may rewrite a node of such a kind into others)."""
    global _RULE_KINDS
    if _RULE_KINDS is None:
        from .graph_rewrites import convert_rules, graph_rewrites

        _RULE_KINDS = frozenset(op for table in (graph_rewrites, convert_rules)
                                for record in table.values() for op in record["ops"])
    return _RULE_KINDS


def untaken_nodes(graph, rules_to_come=False):
    """The nodes of ``graph`` (in node order) whose kind the compiler does not
    take; with ``rules_to_come`` only those whose kind no rule rewrites."""
    rewritable = rule_kinds() if rules_to_come else frozenset()
    return [n for n in graph.node if not compiler_takes(n.op_type) and n.op_type not in rewritable]


def untaken_from_inputs(graph):
    """The nodes of ``graph`` (in node order) that no stage of the build can
    remove and the compiler does not take, known before any stage runs: of
    a kind that no lowering takes and no rule rewrites, reading a value that
    the model computes from its inputs (no folding computes it; a Shape or
    Size of one is left out, as fixed shapes fold), and read on the way to a
    graph output (a dead node is removed). Each with the places of its
    inputs that are so computed: a list of (node, index in the graph,
    input places)."""
    consts = {t.name for t in graph.initializer}
    live = {v.name for v in graph.input if v.name not in consts}
    # What the graph outputs need, back from them; a node holding a body
    # graph needs every name that its bodies read as well.
    needed = {o.name for o in graph.output}
    for node in reversed(graph.node):
        if any(o in needed for o in node.output if o):
            needed.update(x for x in node.input if x)
            needed.update(_body_reads(node))
    rewritable = rule_kinds()
    found = []
    for index, node in enumerate(graph.node):
        reads = [i for i, x in enumerate(node.input) if x and x in live]
        if not reads or node.op_type in ("Shape", "Size"):
            continue
        live.update(o for o in node.output if o)
        if compiler_takes(node.op_type) or node.op_type in rewritable:
            continue
        if any(o in needed for o in node.output if o):
            found.append((node, index, reads))
    return found


def _body_reads(node):
    """Every name that the body graphs of ``node`` read (their nodes'
    inputs, at any depth)."""
    names = []
    for a in node.attribute:
        for body in ([a.g] if a.type == a.GRAPH else list(a.graphs) if a.type == a.GRAPHS else []):
            for n in body.node:
                names.extend(x for x in n.input if x)
                names.extend(_body_reads(n))
    return names


# What a user can do about a node of a kind that no mask or fixed export
# folds, by kind: a negation of a computed value (a rotary embedding's
# rotate_half), a value-dependent shape, random values drawn in the graph.
_RANDOM_HINT = "draw the random values outside the model and give them to it as a model input"
KIND_HINTS = {
    "Neg": "export the negation as a product by -1 (x * -1 in place of -x or torch.neg(x); a rotary embedding's "
           "rotate_half as torch.cat((x2 * -1, x1), dim=-1)), which the compiler takes",
    "NonZero": "compute the indices outside the model (their count depends on the input values, and the NPU runs "
               "fixed shapes), or export the model with the values that NonZero reads fixed",
    "RandomNormal": _RANDOM_HINT, "RandomNormalLike": _RANDOM_HINT, "RandomUniform": _RANDOM_HINT,
    "RandomUniformLike": _RANDOM_HINT, "Bernoulli": _RANDOM_HINT, "Multinomial": _RANDOM_HINT,
}

# What a user can do where the nodes compute position ids from token ids.
POSITION_IDS_HINT = ("export the model with a fixed position-id buffer and a fixed mask inside the exported module, "
                     "so that these nodes fold (see the README, 'Position ids computed from the token ids')")

# What a user can do about a Dropout left in the graph (one whose mask is
# read: a training graph).
DROPOUT_HINT = ("export the model in inference mode (model.eval() before torch.onnx.export), which leaves out "
                "its Dropouts")

# Nodes through which index values pass on to a Gather unchanged in kind.
_INDEX_PATH_KINDS = frozenset(("Cast", "Add", "Sub", "Mul", "Not", "Equal", "CumSum", "Unsqueeze", "Squeeze",
                               "Reshape", "Expand", "Slice", "Identity", "Where", "GatherElements"))


def position_id_gathers(graph, nodes):
    """The embedding look-ups (Gather of a constant table) whose indices
    ``nodes`` compute from an integer model input, as a RoBERTa export
    computes its position ids from the token ids (Not, Cast, CumSum): a
    list of (Gather node, model input)."""
    consts = {t.name for t in graph.initializer}
    int_inputs = {vi.name for vi in graph.input if vi.name not in consts and
                  vi.type.tensor_type.elem_type in (6, 7)}
    producer = {o: n for n in graph.node for o in n.output if o}

    def source_input(name, seen):
        # The integer model input that ``name`` is computed from, if any.
        if name in int_inputs:
            return name
        n = producer.get(name)
        if n is None or id(n) in seen or n.op_type not in _INDEX_PATH_KINDS:
            return None
        seen.add(id(n))
        return next((found for i in n.input if i for found in [source_input(i, seen)] if found), None)

    outputs = {o for n in nodes for o in n.output if o}
    found = []
    for g in graph.node:
        if g.op_type != "Gather" or len(g.input) < 2 or g.input[0] not in consts:
            continue
        # The indices' path back to the model input passes through one of
        # ``nodes``.
        # Breadth first: the depth of the nearest CumSum on the way back.
        pending, seen, through, counted = [(g.input[1], 0)], set(), False, None
        while pending:
            name, depth = pending.pop(0)
            if name in outputs:
                through = True
            n = producer.get(name)
            if n is None or id(n) in seen or n.op_type not in _INDEX_PATH_KINDS:
                continue
            seen.add(id(n))
            if n.op_type == "CumSum" and counted is None:
                counted = depth
            pending.extend((i, depth + 1) for i in n.input if i)
        model_input = source_input(g.input[1], set()) if through else None
        if model_input is not None:
            found.append((counted if counted is not None else len(graph.node), g, model_input))
    # Indices counted along the tokens (a CumSum) nearest are the position
    # ids themselves; other look-ups read them further on (RoBERTa's
    # token-type table through a GatherElements of them).
    return [(g, model_input) for _, g, model_input in sorted(found, key=lambda f: f[0])]


def _mask_read(graph, node):
    """The mask output of the Dropout ``node`` when the graph reads it (a
    node's input or a graph output), else None."""
    mask = node.output[1] if node.op_type == "Dropout" and len(node.output) > 1 else ""
    if not mask or graph is None:
        return None
    read = any(mask in n.input for n in graph.node) or any(o.name == mask for o in graph.output)
    return mask if read else None


def refusal(nodes, graph=None):
    """The message refusing a build for ``nodes`` (not empty): every node
    with its kind and its first output. With the ``graph`` of the nodes,
    the hint names the position ids where they compute them and the mask of
    a Dropout that the graph reads."""
    kinds = sorted({n.op_type for n in nodes})
    listed = "; ".join("{}(name=\"{}\") -> '{}'".format(n.op_type, n.name, next((o for o in n.output if o), ""))
                       for n in nodes)
    dropouts = [n for n in nodes if n.op_type == "Dropout"]
    others = [n for n in nodes if n.op_type != "Dropout"]
    said, hints = [], []
    for n in dropouts:
        mask = _mask_read(graph, n)
        if mask:
            said.append("The model reads the mask '{}' of Dropout(name=\"{}\"), and the optimiser removes only a "
                        "Dropout whose mask nothing reads.".format(mask, n.name))
    gathers = position_id_gathers(graph, others) if others and graph is not None else []
    if gathers:
        g, model_input = gathers[0]
        said.append("{} the position ids of the embedding look-up {}(name=\"{}\") from the token ids '{}'."
                    .format("These nodes compute" if len(others) > 1 else "This node computes", g.op_type,
                            g.name, model_input))
    # Each kind's own remedy where one fits it, the export advice for the
    # rest (the position ids' where the nodes compute them).
    groups = OrderedDict()
    for n in others:
        hint = KIND_HINTS.get(n.op_type) if not gathers else None
        groups.setdefault(hint or (POSITION_IDS_HINT if gathers else EXPORT_HINT), []).append(n.op_type)
    if dropouts:
        groups[DROPOUT_HINT] = ["Dropout"]
    for hint, group in groups.items():
        group = sorted(set(group))
        hints.append("for the {} node{}: {}".format(", ".join(group), "s" if len(group) > 1 else "", hint)
                     if len(groups) > 1 else hint)
    return ("The compiler takes no operator of the kind{} {}, and neither folding nor a rule of the optimiser "
            "removes {}: {}. {}Remove {} from the model or {}!".format(
                "s" if len(kinds) > 1 else "", ", ".join(kinds),
                "these {} nodes".format(len(nodes)) if len(nodes) > 1 else "this node", listed,
                "".join(line + " " for line in said), "them" if len(nodes) > 1 else "it", "; ".join(hints)))


# Pooling kinds: the NPU and the interpreter pool two-dimensional planes of
# rank-4 tensors; a pool over one axis is expanded to one over a plane.
_POOL_KINDS = ("AveragePool", "GlobalAveragePool", "GlobalLpPool", "GlobalMaxPool", "LpPool", "MaxPool")


def unplaned_pools(ir, ranks=(3, 4)):
    """Refusal lines for the pools of ``ir``'s graph whose input rank is
    none of ``ranks`` (3 and 4 before the rules, which expand rank 3; 4
    just before the compile)."""
    lines = []
    for n in ir.model.graph.node:
        if n.op_type not in _POOL_KINDS or not n.input:
            continue
        shape = ir.get_shape(n.input[0])
        if not shape or len(shape) in ranks:
            continue  # a shape not recorded is the compiler's to check
        lines.append("{}(name=\"{}\"): its input '{}' of shape {} is pooled over {} axes; the NPU and the interpreter "
                     "pool over one or two axes only (an input of rank 3 or 4)!".format(
                         n.op_type, n.name, n.input[0], list(shape), max(len(shape) - 2, 0)))
    return lines


# Compiler messages that name an element type but no tensor, and the ONNX
# element types that each refuses.
_TYPE_REFUSALS = (
    (re.compile(r"Unsupport tyep bits (\d+)$"), lambda v: {8: (2, 3, 9), 16: (4, 5, 10, 16), 32: (1, 6, 12),
                                                           64: (7, 11, 13)}.get(int(v), ())),
    (re.compile(r"Not Support Dtype: (\d+)\. please check precision!$"), lambda v: (int(v),)),
)
_LISTED = 8


def typed_tensors(model, errors):
    """For each compiler message of ``errors`` that refuses an element type
    without naming a tensor, the line naming the tensors that the nodes of
    ``model`` compute of that type (at most eight), with their nodes."""
    import onnx

    records = list(model.graph.value_info) + list(model.graph.output)
    types = {vi.name: vi.type.tensor_type.elem_type for vi in records if vi.type.HasField("tensor_type")}
    producers = [(out, n) for n in model.graph.node for out in n.output if out]
    lines = []
    for message in errors:
        for pattern, elem_types in _TYPE_REFUSALS:
            found = pattern.search(message.strip())
            if not found:
                continue
            kinds = elem_types(found.group(1))
            hits = [(out, n) for out, n in producers if types.get(out) in kinds]
            if not hits:
                continue
            shown = ", ".join("'{}' ({} of {} '{}')".format(
                out, onnx.helper.tensor_dtype_to_np_dtype(types[out]).name, n.op_type, n.name)
                for out, n in hits[:_LISTED])
            lines.append("The compiler refused the element type of '{}': the model computes {} such tensor{}: {}{}"
                         .format(found.group(0), len(hits), "s" if len(hits) > 1 else "", shown,
                                 " ..." if len(hits) > _LISTED else ""))
    return lines
