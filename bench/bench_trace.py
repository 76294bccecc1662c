"""Cost of one t_trace.tprint call, beside the same function written in Python.

    python bench/bench_trace.py [--number N] [--repeat R]

While timing, sys.stdout is a file opened on os.devnull, so the figures are the work of
tprint and print without a terminal. Rounds of N calls of the native and the Python version
alternate, so both see the same machine load; each figure is the best of R rounds, in
microseconds per call. The ratio is Python time / native time (above 1: native is faster).
`print` alone with the same arguments and `inspect.getframeinfo` alone on the calling frame
are shown as the floor both versions share.
"""
import argparse
import inspect
import os
import platform
import sys
import timeit

import t_trace


sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from twins.t_trace import tprint as tprint_py  # noqa: E402  the shared Python twin


class Caller:
    """Calls from a method, so the detailed prefix has a `self` to name."""

    def short(self, f):
        f("value", 42)

    def detailed(self, f):
        f("value", 42, isp_details=True)

    def plain_print(self, _):
        print("{bench_trace.py, Line 1}: ", "value", 42)

    def frame_info(self, _):
        inspect.getframeinfo(sys._getframe())


def per_call_us(actions, number, repeat):
    """Best time per call of each action, in microseconds, from interleaved rounds."""
    timers = [timeit.Timer(action) for action in actions]
    best = [float("inf")] * len(timers)
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    return [b / number * 1e6 for b in best]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=2000, help="calls per round")
    parser.add_argument("--repeat", type=int, default=25, help="rounds; the best one counts")
    opts = parser.parse_args()

    caller = Caller()
    rows = []
    saved = sys.stdout
    with open(os.devnull, "w") as sink:
        sys.stdout = sink
        try:
            for form in ("short", "detailed"):
                method = getattr(caller, form)
                native, python = per_call_us([lambda: method(t_trace.tprint), lambda: method(tprint_py)],
                                             opts.number, opts.repeat)
                rows.append((form, native, python))
            floors = per_call_us([lambda: caller.plain_print(None), lambda: caller.frame_info(None)],
                                 opts.number, opts.repeat)
        finally:
            sys.stdout = saved

    print(f"tprint, one call, stdout -> {os.devnull}; best of {opts.repeat} x {opts.number} calls")
    print(f"Python {platform.python_version()}, t_trace built {t_trace.__compiled__.build_type}")
    print(f"{'prefix':<10}{'native us':>12}{'python us':>12}{'python/native':>16}")
    for form, native, python in rows:
        print(f"{form:<10}{native:>12.3f}{python:>12.3f}{python / native:>15.2f}x")
    print(f"shared floor: print() alone {floors[0]:.3f} us, inspect.getframeinfo() alone {floors[1]:.3f} us")


if __name__ == "__main__":
    main()
