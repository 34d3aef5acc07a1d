"""Time of the compute graph's topological sort and operator erasure.

Builds a chain of N operators listed consumer first (the worst order for the
sort), sorts it and erases every operator with its arcs. Both should grow
about linearly with N (hashed positions and pending counts with a binary heap
in the sort; an intrusive node list, a hashed operator set and an indexed
operand list for erasure).

    python bench/bench_compute_ir.py [N ...]
"""

import sys

from bench_support import load_libqelvc


def main(sizes):
    _testing = load_libqelvc()._testing

    print("%10s %10s %12s %10s %12s" % ("operators", "sort (s)", "us / op", "erase (s)", "us / op"))
    for n in sizes:
        sort_s, erase_s = _testing.time_sort_and_erase(n)
        print("%10d %10.4f %12.3f %10.4f %12.3f" % (n, sort_s, 1e6 * sort_s / n, erase_s,
                                                   1e6 * erase_s / n))



if __name__ == "__main__":
    from qelv.api.script_args import script_arguments, whole

    main([int(a) for a in script_arguments(__doc__, words=None, word=whole)] or [1000, 10000, 100000, 1000000])
