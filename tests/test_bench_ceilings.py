"""The benchmarks' ceilings as a report shows them (bench/common.py): a
ceiling tool serves one pass after each timed call of a kernel, the passes
of the warm-up are not counted, the ceiling is the fastest pass between the
timed calls, and a kernel that still ran faster than its ceiling is marked
"above ceiling" rather than given an efficiency. The tools are stood in for
by a script that answers each request with the next rate of its list, so
that no case depends on how busy the machine is."""

import os
import sys
import textwrap

import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
if BENCH not in sys.path:
    sys.path.insert(0, BENCH)

import common  # noqa: E402

# Speaks as `arith_ceiling --serve` and `read_bandwidth --serve` do: its
# facts, "ready", then one line per request, the rates of argv[1] in turn.
SERVED_TOOL = textwrap.dedent("""\
    import sys
    rates = sys.argv[1].split(",")
    print("cpu\\tTest CPU")
    print("binary16\\tf16c")
    print("ready", flush=True)
    for i, _ in enumerate(sys.stdin):
        print(f"{rates[i]}\\tform {i}", flush=True)
""")


@pytest.fixture
def tool(tmp_path):
    script = tmp_path / "served_tool.py"
    script.write_text(SERVED_TOOL)

    def serve(rates):
        return common.ServedPasses([sys.executable, str(script), ",".join(str(r) for r in rates)])

    return serve


# (read passes, arithmetic passes, in GB/s, the warm-up's first; the fastest
# of the others, and the form of the fastest arithmetic pass)
CASES = [
    ([50, 30, 90, 70], [1, 3, 2, 4], 90, 4, "form 3"),  # the fastest in the middle, at the end
    ([50, 90, 30, 70], [1, 4, 3, 2], 90, 4, "form 1"),  # the fastest first
    ([500, 30, 20, 40], [400, 3, 2, 1], 40, 3, "form 1"),  # a faster warm-up pass does not count
]


@pytest.mark.parametrize("read_rates, arith_rates, read_gbs, arith_gbs, form", CASES)
def test_each_ceiling_is_its_fastest_pass_between_the_timed_calls(tool, read_rates, arith_rates, read_gbs,
                                                                  arith_gbs, form):
    calls = []
    with tool(read_rates) as read, tool(arith_rates) as arith:
        times = common.timed_beside_ceilings(lambda: calls.append(len(read.passes)), len(read_rates) - 1,
                                             [read, arith, None])
        row = common.ceiling_columns(1e9, read, arith, "k4096_m8")
    assert len(times) == len(read_rates) - 1
    # the warm-up call, then each timed call with one pass of each ceiling after it
    assert calls == [0, 0, 1, 2]
    assert (row["read_gbs"], row["arith_gbs"], row["arith_form"]) == (read_gbs, arith_gbs, form)
    assert (row["cpu"], row["binary16"]) == ("Test CPU", "f16c")
    assert row["lower_ceiling"] == "arithmetic"


# (achieved GB/s, read GB/s, arithmetic GB/s; the cells of the three ratio columns)
MARKS = [
    (2.0, 80.0, 4.0, "2 %", "50 %", "50 % (arithmetic)"),
    (4.4, 80.0, 4.0, "6 %", "above ceiling", "above ceiling (arithmetic)"),
    (90.0, 80.0, 120.0, "above ceiling", "75 %", "above ceiling (read)"),
]


@pytest.mark.parametrize("achieved, read_gbs, arith_gbs, of_read, of_arith, efficiency", MARKS)
def test_a_kernel_above_its_ceiling_is_marked_not_given_an_efficiency(tool, achieved, read_gbs, arith_gbs, of_read,
                                                                        of_arith, efficiency):
    with tool([read_gbs, read_gbs]) as read, tool([arith_gbs, arith_gbs]) as arith:
        read.run_pass()
        arith.run_pass()
        row = common.ceiling_columns(achieved * 1e9, read, arith, "k4096_m8")
    assert (common.of_ceiling(row["of_read_bw"]), common.of_ceiling(row["of_arith"]),
            common.efficiency(row)) == (of_read, of_arith, efficiency)


def test_a_tool_that_ends_early_is_reported(tool):
    with tool([5]) as read:
        read.run_pass()
        with pytest.raises(RuntimeError, match="ended in a pass"):
            read.run_pass()
