#!/usr/bin/env python3
"""Checks that the layers of compiler/ only use the layers below them.

    check_layers.py <compiler dir> <build dir of compiler/> <layer>...

The layers are given from the bottom up, as compiler/CMakeLists.txt adds them
(QELVC_LAYERS, after the framework); the module and its C entry points
(compiler/binding) are the top. For every source and header of a layer the
check resolves each #include to the layer that owns the header (by the
layer's include/ directory, its generated include directory in the build
tree, or the path of a quoted include) and reports every include of a layer
above. A layer's tests/ (an emitter folder's own tests/ too) may also include the shared test support
(compiler/testing). A layer's binding/ files are the module's test entries
for that layer: they are compiled into the module, the top layer, and may
include any layer. Besides, a layer's CMakeLists.txt may link only layers
below it, and every folder directly under compiler/ is a layer, holds only
layers (lib/ holds lib/IRReader), or is one of NOT_LAYERS.

Prints one line per fault and exits with status 1 when there is any.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include\s*([<"])([^>"]+)[>"]', re.M)
ADD_LAYER = re.compile(r"qelvc_add_layer\(\s*(qelvc_\w+)")
LINK = re.compile(r"target_link_libraries\(\s*(qelvc_\w+)\s+([^)]*)\)", re.S)
SOURCES = (".cpp", ".h", ".hpp", ".inc", ".def")
# The folders of compiler/ of which nothing is in libqelvc: the support of the
# C++ tests, which only test programs link, and the build's generators and
# this check.
NOT_LAYERS = ("testing", "tools")


class Layer:
    def __init__(self, name, directory, rank):
        self.name, self.directory, self.rank = name, directory, rank
        self.targets = set()


def layers_of(compiler, build, names):
    order = ["framework"] + names + ["binding"]
    layers = [Layer(n, os.path.join(compiler, n), i) for i, n in enumerate(order)]
    layers.append(Layer("testing", os.path.join(compiler, "testing"), -1))
    return layers


def owner_of_path(path, layers):
    """The layer whose directory holds path (the deepest one), or None."""
    best = None
    for layer in layers:
        d = layer.directory + os.sep
        if path.startswith(d) and (best is None or len(layer.directory) > len(best.directory)):
            best = layer
    return best


def header_table(layers, compiler, build):
    """Include name -> owning layer, from every layer's include roots."""
    table = {}
    for layer in layers:
        roots = [os.path.join(layer.directory, "include")]
        rel = os.path.relpath(layer.directory, compiler)
        roots.append(os.path.join(build, rel, "generated", "include"))
        if layer.name == "testing":
            roots = [layer.directory]
        for root in roots:
            for dirpath, dirnames, filenames in os.walk(root):
                # A header belongs to the deepest layer folder that holds it.
                for f in filenames:
                    if f.endswith(SOURCES):
                        full = os.path.join(dirpath, f)
                        owner = owner_of_path(full, layers) if root.startswith(compiler) else layer
                        table.setdefault(os.path.relpath(full, root), owner)
    return table


def kind_of(path, layer):
    rel = os.path.relpath(path, layer.directory).split(os.sep)
    if rel[0] == "binding":
        return "binding"
    # An emitter folder keeps its tests beside it (emit/t3/tests/).
    return "tests" if "tests" in rel[:-1] else "lib"


def check_includes(compiler, layers, table):
    faults = []
    for layer in layers:
        if layer.name == "testing":
            continue
        for dirpath, dirnames, filenames in os.walk(layer.directory):
            for f in sorted(filenames):
                if not f.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, f)
                if owner_of_path(path, layers) is not layer:
                    continue
                kind = kind_of(path, layer)
                if kind == "binding":
                    continue
                with open(path, errors="replace") as fh:
                    text = fh.read()
                for m in INCLUDE.finditer(text):
                    quote, name = m.groups()
                    target = None
                    if quote == '"':
                        local = os.path.normpath(os.path.join(dirpath, name))
                        if os.path.exists(local):
                            target = owner_of_path(local, layers)
                    if target is None:
                        target = table.get(name)
                    if target is None or target is layer:
                        continue
                    if target.name == "testing" and kind == "tests":
                        continue
                    if target.rank > layer.rank or target.name == "testing":
                        line = text.count("\n", 0, m.start()) + 1
                        faults.append("%s:%d: the %s layer includes %s of the %s layer above it"
                                      % (os.path.relpath(path, compiler), line, layer.name, name,
                                         target.name))
    return faults


def check_links(compiler, layers):
    """Each layer's CMakeLists.txt links only the layers below it."""
    by_target, texts = {}, {}
    for layer in layers:
        cml = os.path.join(layer.directory, "CMakeLists.txt")
        if os.path.exists(cml):
            with open(cml) as fh:
                texts[layer.name] = (cml, fh.read())
            for t in ADD_LAYER.findall(texts[layer.name][1]):
                layer.targets.add(t)
                by_target[t] = layer
    faults = []
    for layer in layers:
        if layer.name not in texts:
            continue
        cml, text = texts[layer.name]
        for m in LINK.finditer(text):
            if m.group(1) not in layer.targets:
                continue
            for used in re.findall(r"qelvc_\w+", m.group(2)):
                other = by_target.get(used)
                if other is not None and other is not layer and other.rank > layer.rank:
                    line = text.count("\n", 0, m.start()) + 1
                    faults.append("%s:%d: %s links %s of the %s layer above it"
                                  % (os.path.relpath(cml, compiler), line, m.group(1), used, other.name))
    return faults


def check_folders(compiler, build, names):
    """Each folder directly under compiler/ is a layer, a folder of layers
    only, or one of NOT_LAYERS."""
    layers = set(["framework", "binding"] + names)

    def of_layers(rel):
        if rel in layers:
            return True
        path = os.path.join(compiler, rel)
        entries = os.listdir(path)
        dirs = [e for e in entries if os.path.isdir(os.path.join(path, e))]
        return bool(dirs) and len(dirs) == len(entries) and all(of_layers(rel + "/" + d) for d in dirs)

    faults = []
    for entry in sorted(os.listdir(compiler)):
        path = os.path.join(compiler, entry)
        if (not os.path.isdir(path) or entry.startswith(".") or entry in NOT_LAYERS
                or os.path.abspath(path) == build):
            continue
        if not of_layers(entry):
            faults.append("%s/: a folder of compiler/ that is neither a layer (QELVC_LAYERS) nor a folder of "
                          "layers only" % entry)
    return faults


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    compiler, build, names = os.path.abspath(argv[1]), os.path.abspath(argv[2]), argv[3:]
    layers = layers_of(compiler, build, names)
    faults = check_includes(compiler, layers, header_table(layers, compiler, build))
    faults += check_links(compiler, layers)
    faults += check_folders(compiler, build, names)
    for f in faults:
        print(f)
    if faults:
        print("%d fault(s) of the layering; layer order (bottom first): %s"
              % (len(faults), " ".join(["framework"] + names + ["binding"])))
        return 1
    print("layering: %d layers, no include or link points upwards" % (len(names) + 2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
