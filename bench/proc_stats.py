"""Readers of /proc for the benchmarks: a process's memory, CPU time and voluntary context
switches (wake-ups), by thread and by mapping. A thread that ends between the listing of a
process's threads and the reading of its files is left out."""
import os
import time


def status_field(pid, name, task=None):
    path = f"/proc/{pid}/task/{task}/status" if task else f"/proc/{pid}/status"
    with open(path) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def cpu_ns(pid):
    """CPU time of the threads alive now, in nanoseconds (schedstat is finer than the clock
    ticks of /proc/PID/stat). An idle agent starts and ends no thread between two samples."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def process_cpu_ns(pid):
    """CPU time of the whole process in nanoseconds, threads that have ended included: the
    process's CPU-time clock (clock_getcpuclockid), which the kernel keeps per thread group."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)  # CPUCLOCK_SCHED of the process pid


def switches(pid):
    """Voluntary context switches by thread: {tid: (name, count)}."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            out[tid] = (name, status_field(pid, "voluntary_ctxt_switches", tid))
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return out


def rollup_kib(pid, *fields):
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.split(":")[0] in fields:
                total += int(line.split()[1])
    return total


def pss_kib(pid):
    return rollup_kib(pid, "Pss")


def uss_kib(pid):
    """Pages of the process alone: unlike PSS, not lowered by other processes that happen to
    map the same libraries on a shared machine."""
    return rollup_kib(pid, "Private_Clean", "Private_Dirty")


def by_mapping(pid, field):
    """A field of smaps (Pss, Rss) in KiB by mapped file (anonymous mappings under their
    bracketed names)."""
    out = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if not parts[0].endswith(":") or "-" in parts[0]:
                name = os.path.basename(parts[5]) if len(parts) > 5 else "[anon]"
            elif parts[0] == field + ":":
                out[name] = out.get(name, 0) + int(parts[1])
    return out


def process_cpu_seconds(pid):
    """User and system time of the whole process, threads that have ended included (clock
    ticks of /proc/PID/stat: coarse for one process, fair summed over many)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
