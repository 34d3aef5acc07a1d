"""One rule of the vector forms for both native libraries: on every setting
the tests can force (each value of QELV_SIMD, the older switches, alone and
together), libvecmath and the interpreter of libqelvc report the form the
rule gives for this processor, whose highest form is read here from the
processor's own flags; a value that names no form is refused by both with
one text."""
import os
import subprocess
import sys

import pytest

FORMS = ("scalar", "avx2", "avx512")
OLDER = ("QELV_VECMATH_NO_AVX512", "QELV_INTERPRETER_NO_AVX512")


def _processor_form():
    """The highest form by the processor's flags (Linux): AVX-512 needs
    avx512f, avx512bw and avx512vl; AVX2 needs avx2, fma and f16c."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next(set(line.split(":", 1)[1].split()) for line in f if line.startswith("flags"))
    except (OSError, StopIteration):
        pytest.skip("the processor's flags cannot be read here")
    if not {"avx2", "fma", "f16c"} <= flags:
        return "scalar"
    return "avx512" if {"avx512f", "avx512bw", "avx512vl"} <= flags else "avx2"


def _child(env, code):
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for key in ("QELV_SIMD",) + OLDER:
        full.pop(key, None)
    full.update(env)
    return subprocess.run([sys.executable, "-c", "import qelv\n" + code], env=full, capture_output=True, text=True,
                          timeout=300)


def _lower(a, b):
    return FORMS[min(FORMS.index(a), FORMS.index(b))]


@pytest.mark.parametrize("env, allowed", [
    ({}, "avx512"),
    ({"QELV_SIMD": "avx512"}, "avx512"),
    ({"QELV_SIMD": "avx2"}, "avx2"),
    ({"QELV_SIMD": "scalar"}, "scalar"),
    ({OLDER[0]: "1"}, "avx2"),
    ({OLDER[1]: "1"}, "avx2"),
    ({OLDER[1]: ""}, "avx2"),
    ({OLDER[0]: "1", "QELV_SIMD": "avx512"}, "avx2"),
    ({OLDER[1]: "1", "QELV_SIMD": "avx512"}, "avx2"),
    ({OLDER[1]: "1", "QELV_SIMD": "scalar"}, "scalar"),
    ({OLDER[0]: "", "QELV_SIMD": "scalar"}, "scalar"),
    ({OLDER[0]: "1", OLDER[1]: "1"}, "avx2"),
    ({OLDER[0]: "1", OLDER[1]: "1", "QELV_SIMD": "avx512"}, "avx2"),
])
def test_both_libraries_run_the_form_the_rule_gives(env, allowed):
    done = _child(env, "import libvecmath, libqelvc\n"
                       "print(libvecmath.simd_form(), libqelvc.simd_form(), libvecmath.cpu_simd_form(),"
                       " libqelvc.cpu_simd_form())\n")
    assert done.returncode == 0, done.stderr[-2000:]
    cpu = _processor_form()
    want = _lower(allowed, cpu)
    assert done.stdout.split() == [want, want, cpu, cpu]


@pytest.mark.parametrize("value", ["avx3", "avx512f", "sse4", "1", "", "0", "-1", "abc", "2.5", "AVX2", "Scalar",
                                   " avx2\t", "avx2\n", "x" * 41, "avx2" * 1000,
                                   # A character cut at the fortieth byte, a byte of no encoding, a C1 control, DEL.
                                   "x" + "\u00e9" * 40, "\udcff", "a\u0085b", "avx2\x7f"])
def test_a_value_that_names_no_form_is_refused_by_both_with_the_table_s_line(value):
    """Both libraries take what the settings table takes, and refuse the
    rest with the table's own line (an empty value, another case and blanks
    around a form among them)."""
    from qelv.api.settings_table import environment_refusal

    done = _child({"QELV_SIMD": value},
                  "try:\n    import libvecmath\nexcept ImportError as e:\n    print('vecmath:', e)\n"
                  "import libqelvc\n"
                  "try:\n    libqelvc.simd_form()\nexcept ValueError as e:\n    print('interpreter:', e)\n")
    assert done.returncode == 0, done.stderr[-2000:]
    text = environment_refusal(("QELV_SIMD",), {"QELV_SIMD": value})
    lines = [line for line in done.stdout.splitlines() if line.startswith(("vecmath:", "interpreter:"))]
    assert [line.split(": ", 1)[1] for line in lines] == [text, text], done.stdout


def _processor_chosen_functions(path):
    """The functions of an x86-64 ELF file that the loader resolves by asking
    the processor (R_X86_64_IRELATIVE relocations, GNU ifunc symbols it
    defines), as (kind, value) pairs."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, path
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    found = []
    for i in range(shnum):
        _, kind, _, _, offset, size, _, _, _, entsize = struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
        if kind == 4:  # relocations with addends
            for at in range(offset, offset + size, 24):
                _, info, addend = struct.unpack_from("<QQq", data, at)
                if info & 0xFFFFFFFF == 37:
                    found.append(("IRELATIVE", hex(addend)))
        elif kind in (2, 11):  # symbol tables
            for at in range(offset, offset + size, 24):
                name, info, _, shndx, value, _ = struct.unpack_from("<IBBHQQ", data, at)
                if info & 0xF == 10 and shndx != 0:
                    found.append(("IFUNC", hex(value)))
    return found


@pytest.mark.parametrize("library", ["libqelvc", "libvecmath"])
def test_no_kernel_of_either_library_is_chosen_by_the_processor_alone(library):
    """A kernel the loader picks by the processor (target_clones) would run
    its AVX2 or AVX-512 copy whatever QELV_SIMD says, so the forms the tests
    and benchmarks compare would not be the forms they name."""
    from qelv.api.qelv_platform import get_qelv_lib_path
    path = get_qelv_lib_path(library)
    if not os.path.isfile(path):
        pytest.skip("{} is not built".format(path))
    assert _processor_chosen_functions(path) == []
