#!/usr/bin/env python3
"""The performance campaign: Drisk Server beside an rsync daemon, same data, one run.

Workloads (on loopback, into folders on the same file system as the data):
  W1  8 files of 128 MiB of random data, first transfer
  W2  10,000 files of 4-64 KiB (seeded sizes) in 100 folders, first transfer
  W3  W2 again, nothing changed (check only)
  W4  1,000 of W2's files rewritten with new content, same sizes
  W5  50 phones at once, one connection each, 200 of W2's files each: 50
      drisk-send processes (end to end), and drisk-load (50 phones in one
      process that costs the machine little; W2-like files made in memory)
  W6  200 phones at once, 50 files each, by drisk-load; run twice on one
      server (its memory must not grow), every stored file verified

Systems: the console server fed by drisk-send (--jobs N, and one connection as
a phone sends), and `rsync --daemon` fed by `rsync -a -W --fsync` and `rsync -a`.
Every server process is started for one transfer and stopped by its PID; its
peak resident memory and CPU seconds come from wait4() (the same figures that
/usr/bin/time -v prints; for rsync they include the daemon's children).
The sending side's CPU is measured too: both ends share this machine's cores.
Also measured: the machine's own limits (drisk-bench-limits), each just before
the workload it bounds, in the same folder, with that workload's files and
shape; and with strace, the server's system calls for 1,000 new files, a check
of 10,000 files and a 128 MiB upload.

Figures are medians of --runs runs with min-max beside them; the systems take
turns within each run, so that a noisy machine hits them alike.
"""
import argparse
import json
import os
import random
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1048576
CODE = "BNCH-2345-6789"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- helpers

def free_port():
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                u.bind(("0.0.0.0", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port")


def wait_for_port(port, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def process_tree(pid):
    """pid and every process below it (threads' children included)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass  # it ended meanwhile
    return out


def vm_hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Service:
    """A server process started for one transfer, stopped by its PID.

    Peak memory is each process's VmHWM, sampled every 20 ms over the whole
    process tree (rsync's daemon forks its receiving processes); rusage's
    maxrss cannot serve, as it also counts the launcher before exec. CPU
    seconds come from wait4(), which includes the children that the server
    reaped."""

    def __init__(self, argv, env, log_path, port):
        self.port = port
        with open(log_path, "ab") as out:
            self.proc = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        self.peaks = {}
        self.threads = 0
        self.done = threading.Event()
        self.sampler = threading.Thread(target=self._sample_loop, daemon=True)
        self.sampler.start()
        if not wait_for_port(port):
            self.stop()
            raise RuntimeError(f"{argv[0]} did not start; see {log_path}")

    def _sample(self):
        for p in process_tree(self.proc.pid):
            self.peaks[p] = max(self.peaks.get(p, 0), vm_hwm_kib(p))
        try:
            self.threads = max(self.threads, len(os.listdir(f"/proc/{self.proc.pid}/task")))
        except OSError:
            pass

    def _sample_loop(self):
        while not self.done.wait(0.02):
            self._sample()

    def stop(self):
        self.done.set()
        self.sampler.join()
        self._sample()
        self.proc.send_signal(signal.SIGTERM)
        _, _, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = 0  # reaped above
        peaks = [v for v in self.peaks.values() if v > 0] or [0]
        return {"peak_rss_mib": max(peaks) / 1024.0, "tree_rss_mib": sum(peaks) / 1024.0,
                "processes": len(peaks), "cpu_s": usage.ru_utime + usage.ru_stime, "user_cpu_s": usage.ru_utime,
                "threads": self.threads}


def start_drisk(args, home, backup, index=True):
    port = free_port()
    cfg_dir = os.path.join(home, "config", "drisk-server")
    os.makedirs(cfg_dir, exist_ok=True)
    with open(os.path.join(cfg_dir, "config.json"), "w") as f:
        json.dump({"backup_dir": backup, "port": port, "code": CODE, "name": "campaign"}, f)
    env = {"XDG_CONFIG_HOME": os.path.join(home, "config"), "HOME": home, "PATH": "/usr/bin:/bin"}
    if not index:
        env["DRISK_DIGEST_INDEX"] = "off"  # what the digest index costs: the same build without it
    # --dir: the campaign wipes its folders between runs, which the server
    # would otherwise take for a backup disk that is not mounted.
    return Service([args.server, "--headless", "--dir", backup], env, os.path.join(home, "server.log"), port)


def start_rsyncd(scratch, dest):
    port = free_port()
    conf = os.path.join(scratch, "rsyncd.conf")
    with open(conf, "w") as f:
        f.write(f"use chroot = no\nuid = {os.getuid()}\ngid = {os.getgid()}\n"
                f"log file = {os.path.join(scratch, 'rsyncd.log')}\n"
                f"[bench]\n  path = {dest}\n  read only = no\n")
    return Service(["rsync", "--daemon", "--no-detach", f"--config={conf}", f"--port={port}",
                    "--address=127.0.0.1"], dict(os.environ), os.path.join(scratch, "rsyncd.out"), port)


def timed(argv, env=None):
    t = time.monotonic()
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - t
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return seconds, r.stdout


def wipe(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


# ---------------------------------------------------------------- data

def write_random(path, size, rng_bytes):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rng_bytes(size))


def make_data(src, big_files, big_mib, small_files):
    """W1 in src/W1/Large, W2 in src/W2/Small; returns W2's file list."""
    large = os.path.join(src, "W1", "Large")
    os.makedirs(large, exist_ok=True)
    for i in range(big_files):
        with open(os.path.join(large, f"f{i}.bin"), "wb") as f:
            for _ in range(big_mib):
                f.write(os.urandom(MIB))
    sizes = random.Random(2024)
    small = []
    for i in range(small_files):
        path = os.path.join(src, "W2", "Small", f"d{i % 100:02}", f"f{i:05}.bin")
        write_random(path, sizes.randint(4096, 65536), os.urandom)
        small.append(path)
    return small


def rewrite(files):
    """W4: every tenth file gets new content of the same size."""
    chosen = files[::10][:1000]
    for p in chosen:
        size = os.path.getsize(p)
        with open(p, "r+b") as f:
            f.write(os.urandom(size))
    return chosen


# ---------------------------------------------------------------- systems

def drisk_send(args, jobs):
    def run(src_folder, port, quiet_counts=None):
        env = {"DRISK_CODE": CODE, "PATH": "/usr/bin:/bin"}
        seconds, out = timed([args.send, "--server", f"127.0.0.1:{port}", "--name", "Bench", "--jobs", str(jobs),
                              "-q", src_folder], env)
        counts = dict(kv.split("=") for kv in out.split())
        if counts["failed"] != "0":
            raise RuntimeError(f"drisk-send reported failures: {out}")
        return seconds, counts
    return run


def rsync_client(flags):
    def run(src_folder, port):
        seconds, _ = timed(["rsync", *flags, src_folder, f"rsync://127.0.0.1:{port}/bench/"])
        return seconds, {}
    return run


def children_cpu():
    """User + system CPU seconds of the children reaped so far."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


class System:
    def __init__(self, name, kind, runner, scratch, args, index=True):
        self.name, self.kind, self.runner, self.args, self.index = name, kind, runner, args, index
        self.dest = os.path.join(scratch, "dst", name.replace(" ", "_").replace("-", ""))
        self.home = os.path.join(scratch, "home", os.path.basename(self.dest))
        self.scratch = scratch

    def transfer(self, src_folder):
        if self.kind == "drisk":
            svc = start_drisk(self.args, self.home, self.dest, self.index)
        else:
            svc = start_rsyncd(self.scratch, self.dest)
        try:
            before = children_cpu()
            seconds, counts = self.runner(src_folder, svc.port)
            client = children_cpu() - before  # the server is reaped later, in stop()
        finally:
            usage = svc.stop()
        return seconds, counts, {**usage, "client_cpu_s": client}


# ---------------------------------------------------------------- table

def med(values):
    return statistics.median(values) if values else float("nan")


def fmt_range(values, digits):
    if not values:
        return "-"
    m = med(values)
    if len(values) == 1:
        return f"{m:.{digits}f}"
    return f"{m:.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def print_results(results, limits, reference, order):
    print()
    print("Machine limits (medians):")
    names = {"sha256_mib_s": "SHA-256, one core (MiB/s)",
             "write_one_mib_s": "W1's bytes, one file + fsync (MiB/s)",
             "write_parallel_mib_s": "W1's files, one thread each (MiB/s)",
             "durable_creates_s": "W2's files durably, 1 thread (files/s)",
             "durable_create_cpu_us": "  its CPU per file (us)",
             "durable_creates_8t_s": "W2's files durably, 8 threads (files/s)",
             "durable_creates_50t_s": "W5's files durably, 50 threads (files/s)",
             "durable_replaces_s": "W4's changes, old copy kept, 1 thread (files/s)",
             "lstat_s": "lstat (calls/s)"}
    for key, label in names.items():
        values = [l[key] for l in limits if key in l]
        if values:
            print(f"  {label:<48} {fmt_range(values, 0)}")
    print()
    header = (f"{'load':<4} {'system':<22} {'MiB/s':>22} {'files/s':>22} {'peak RSS MiB':>14} "
              f"{'CPU s':>6} {'client':>6} {'x rsync -W --fsync':>19}")
    print(header)
    print("-" * len(header))
    for wl in ["W1", "W2", "W3", "W4"]:
        for sysname in order:
            runs = results.get((wl, sysname))
            if not runs:
                continue
            mib_s = [r["mib"] / r["seconds"] for r in runs if r["mib"] > 0]
            files_s = [r["files"] / r["seconds"] for r in runs]
            rss = med([r["peak_rss_mib"] for r in runs])
            tree = med([r["tree_rss_mib"] for r in runs])
            rss_text = f"{rss:.1f}" if tree - rss < 0.05 else f"{rss:.1f} ({tree:.1f})"
            cpu = med([r["cpu_s"] for r in runs])
            ref = results.get((wl, reference))
            ratio = "-"
            if ref and sysname != reference:
                ratio = f"{med(files_s) / med([r['files'] / r['seconds'] for r in ref]):.2f}"
            client = med([r.get("client_cpu_s", float("nan")) for r in runs])
            print(f"{wl:<4} {sysname:<22} {fmt_range(mib_s, 1):>22} {fmt_range(files_s, 0):>22} "
                  f"{rss_text:>14} {cpu:>6.2f} {client:>6.2f} {ratio:>19}")
        print()
    print("Peak RSS: the largest process's VmHWM; in brackets the sum over the server's processes (rsync's daemon\n"
          "forks a generator and a receiver per transfer). CPU s: the server's; client: the sending side's (drisk-send\n"
          "or the rsync client). Ratios compare files/s medians within this run.")


def print_index_cost(results, order, w5, load, load_off):
    """Files/s with the digest index against the same build without it (the 5 % goal)."""
    print("The digest index's cost, same build, same runs: files/s medians with the index against without it;\n"
          "the median of each run's own ratio (the two ran back to back, in turns first); and the server's CPU\n"
          "per file in user space, where the index's work is (the kernel's share, mostly the file system's\n"
          "inode allocation, swings by a third between two identical transfers):")

    def row(label, on_runs, off_runs, files_s, cpu_key="user_cpu_s", cpu_label="user CPU"):
        on, off = med([files_s(r) for r in on_runs]), med([files_s(r) for r in off_runs])
        paired = med([files_s(a) / files_s(b) for a, b in zip(on_runs, off_runs)])
        cpu_on = [(r[cpu_key] / r["files"]) * 1e6 for r in on_runs if cpu_key in r]
        cpu_off = [(r[cpu_key] / r["files"]) * 1e6 for r in off_runs if cpu_key in r]
        cpu = f"; {cpu_label} {med(cpu_on):.0f} against {med(cpu_off):.0f} us a file" if cpu_on and cpu_off else ""
        print(f"  {label:<26} {on:8.0f} with, {off:8.0f} without: {on / off - 1:+.1%}; "
              f"by run {paired - 1:+.1%}{cpu}")

    for wl in ("W2", "W3", "W4"):
        for name in order:
            if name.endswith(" no index") or (wl, name) not in results or (wl, name + " no index") not in results:
                continue
            row(f"{wl} {name}", results[(wl, name)], results[(wl, name + " no index")],
                lambda r: r["files"] / r["seconds"])
    if w5.get("drisk") and w5.get("drisk-noindex"):
        row("W5 drisk-send phones", w5["drisk"], w5["drisk-noindex"], lambda r: r["files"] / r["wall"])
    if load and load_off:
        # Measured while the server runs: its start and stop are not in it.
        row("W5 drisk-load", load, load_off, lambda r: r["files_s"], "server_cpu_s", "server CPU")
    print()


def ratio(results, wl, a, b):
    ra, rb = results.get((wl, a)), results.get((wl, b))
    if not ra or not rb:
        return float("nan")
    return med([r["files"] / r["seconds"] for r in ra]) / med([r["files"] / r["seconds"] for r in rb])


def rate(results, wl, sysname, key):
    runs = results.get((wl, sysname), [])
    if key == "mib_s":
        return med([r["mib"] / r["seconds"] for r in runs])
    return med([r["files"] / r["seconds"] for r in runs])


def share_row(name, value, limit, unit, goal):
    """A share of a machine limit; above 100 % the limit was measured unlike
    the workload: a fault of the measurement, never a goal met."""
    share = value / limit
    text = f"{value:.0f} / {limit:.0f} {unit} = {share:.0%}"
    if share > 1.0:
        text += " (above 100 %: measurement error)"
    return (name, text, goal <= share <= 1.0)


def print_targets(results, limits, best, phone, big_bytes):
    lim = {k: med([l[k] for l in limits if k in l]) for k in limits[0]}
    rsf = "rsync -a -W --fsync"
    rows = []
    w1 = rate(results, "W1", best, "mib_s")
    rows.append(share_row("W1 >= 90% of write+fsync", w1, lim["write_fsync_mib_s"], "MiB/s", 0.9))
    cpu_gib = med([r["cpu_s"] for r in results.get(("W1", best), [])]) / (big_bytes / (1024 * MIB))
    rows.append(("W1 server CPU <= 1.2 s per GiB", f"{cpu_gib:.2f} s (SHA-256 alone "
                 f"{1024 / lim['sha256_mib_s']:.2f} s)", cpu_gib <= 1.2))
    w2 = rate(results, "W2", best, "files_s")
    rows.append(share_row(f"W2 {best} >= 90% of 8 threads", w2, lim["durable_creates_8t_s"], "files/s", 0.9))
    r = ratio(results, "W2", best, rsf)
    rows.append((f"W2 {best} >= 2x rsync -W --fsync", f"{r:.2f}x", r >= 2.0))
    w2p = rate(results, "W2", phone, "files_s")
    rows.append(share_row("W2 one connection >= 90% of 1 thread", w2p, lim["durable_creates_s"], "files/s", 0.9))
    # Server CPU per new small file on one connection, less the hashing of
    # its bytes at the one-core SHA-256 rate.
    runs = results.get(("W2", phone), [])
    if runs:
        per_file = med([(r["cpu_s"] - r["mib"] / lim["sha256_mib_s"]) / r["files"] for r in runs]) * 1e6
        # The kernel's own work for a durable create (file and folder
        # syncs) is CPU time too; the floor program shows how much.
        floor_cpu = lim.get("durable_create_cpu_us", float("nan"))
        rows.append(("W2 server CPU per file <= floor's + 50 us", f"{per_file:.0f} us beyond hashing (the floor: "
                     f"{floor_cpu:.0f} us)", per_file <= floor_cpu + 50))
    r = ratio(results, "W3", best, rsf)
    r2 = ratio(results, "W3", best, "rsync -a")
    rows.append(("W3 >= 3x rsync rerun", f"{r:.2f}x (-W --fsync), {r2:.2f}x (-a)", r >= 3.0 and r2 >= 3.0))
    r = ratio(results, "W4", phone, rsf)
    rows.append(("W4 one connection >= 1.0x rsync -W --fsync", f"{r:.2f}x", r >= 1.0))
    if "durable_replaces_s" in lim:
        rows.append(share_row("  W4 one connection, share of its floor", rate(results, "W4", phone, "files_s"),
                              lim["durable_replaces_s"], "files/s", 0.9))
    peaks = [x["peak_rss_mib"] for wl in ("W1", "W2") for x in results.get((wl, best), [])]
    peak = max(peaks) if peaks else float("nan")
    rows.append((f"W1, W2 peak RSS <= 10 MiB ({best})", f"{peak:.1f} MiB", peak <= 10.0))
    print("Goals:")
    for name, value, met in rows:
        print(f"  {name:<44} {value:<46} {'met' if met else 'MISSED'}")
    # Phones and server share this machine's cores: a workload that keeps
    # them all busy is bound by the CPU, not by the disk.
    cores = os.cpu_count() or 1
    print(f"CPU in use while a workload ran (server + sending side, over {cores} cores x the run's time):")
    for wl, name in (("W1", best), ("W2", best), ("W2", phone), ("W4", phone)):
        runs = results.get((wl, name), [])
        if runs:
            busy = med([(r["cpu_s"] + r.get("client_cpu_s", 0)) / (cores * r["seconds"]) for r in runs])
            print(f"  {wl} {name:<40} {busy:.0%}")


# ---------------------------------------------------------------- strace

def syscall_counts(args, scratch, src_w2, big_file):
    """Counts the server's system calls for a check of W2 and one large upload."""
    if shutil.which("strace") is None:
        print("\n(strace not installed: system-call counts skipped)")
        return
    home = os.path.join(scratch, "home", "strace")
    backup = os.path.join(scratch, "dst", "strace")
    wipe(backup)
    big_dir = os.path.join(scratch, "strace-src", "Big")
    os.makedirs(big_dir, exist_ok=True)
    os.link(big_file, os.path.join(big_dir, os.path.basename(big_file)))
    # A tenth of W2 for the uploads (each one waits for two fsyncs), all of it
    # for the check.
    subset = os.path.join(scratch, "strace-src", "Small")
    for d in sorted(os.listdir(src_w2))[:10]:
        shutil.copytree(src_w2 + "/" + d, subset + "/" + d, copy_function=os.link)
    uploads = sum(len(files) for _, _, files in os.walk(subset))
    checks = sum(len(files) for _, _, files in os.walk(src_w2))
    print("\nServer system calls (strace -c -f, attached to the running server; drisk-send --jobs 1):")
    # For the check, the whole of W2 is already stored (copied in with its
    # times), so every entry is answered "have it" and nothing is sent.
    stored = os.path.join(backup, "Bench", os.path.basename(src_w2))

    def store_w2():
        shutil.copytree(src_w2, stored, copy_function=shutil.copy2, dirs_exist_ok=True)

    for label, folder, before in [(f"first transfer of {uploads} W2 files", subset, None),
                                  (f"check of {checks} unchanged files", src_w2, store_w2),
                                  (f"one {os.path.getsize(big_file) // MIB} MiB upload", big_dir, None)]:
        if before:
            before()
        svc = start_drisk(args, home, backup)
        out = os.path.join(scratch, "strace.txt")
        tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(svc.proc.pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # let strace attach to every thread
        try:
            drisk_send(args, 1)(folder, svc.port)
        finally:
            time.sleep(0.2)
            tracer.send_signal(signal.SIGINT)
            tracer.wait()
            svc.stop()
        calls = {}
        with open(out) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[0][0].isdigit() and not parts[-1].startswith("total"):
                    calls[parts[-1]] = int(parts[3])
        shown = ", ".join(f"{k}={v}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1])[:12])
        print(f"  {label}: {shown}")


# ---------------------------------------------------------------- W5

def make_phones(src, small, phones, per_phone):
    """W5's data: `phones` folders of `per_phone` of W2's files (hard links)."""
    root = os.path.join(src, "W5")
    folders = []
    for p in range(phones):
        folder = os.path.join(root, f"phone{p:02}", "Camera")
        os.makedirs(folder, exist_ok=True)
        for i in range(per_phone):
            f = small[(p * per_phone + i) % len(small)]
            os.link(f, os.path.join(folder, f"f{i:04}.bin"))
        folders.append(os.path.dirname(folder))
    return folders


def many_phones(kind, args, scratch, folders, dest):
    """All phones start together; returns wall seconds, each phone's seconds, the server's usage."""
    wipe(dest)
    home = os.path.join(scratch, "home", f"w5-{kind}")
    drisk = kind.startswith("drisk")
    svc = start_drisk(args, home, dest, kind != "drisk-noindex") if drisk else start_rsyncd(scratch, dest)
    procs = []
    try:
        os.sync()
        cpu0 = children_cpu()
        t0 = time.monotonic()
        for n, folder in enumerate(folders):
            if drisk:
                argv = [args.send, "--server", f"127.0.0.1:{svc.port}", "--name", f"Phone{n:02}", "--jobs", "1", "-q",
                        folder]
                env = {"DRISK_CODE": CODE, "PATH": "/usr/bin:/bin"}
            else:
                argv = ["rsync", "-a", "-W", "--fsync", folder + "/", f"rsync://127.0.0.1:{svc.port}/bench/Phone{n:02}/"]
                env = None
            procs.append((subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True),
                          time.monotonic()))
        times = []
        for proc, started in procs:
            out, err = proc.communicate(timeout=900)
            times.append(time.monotonic() - started)
            if proc.returncode != 0:
                raise RuntimeError(f"W5 {kind}: a phone failed ({proc.returncode}): {out}{err}")
            if drisk:
                counts = dict(kv.split("=") for kv in out.split())
                if counts.get("failed") != "0":
                    raise RuntimeError(f"W5: a phone reported failures: {out}")
        wall = time.monotonic() - t0
        phones_cpu = children_cpu() - cpu0
    finally:
        for proc, _ in procs:
            if proc.poll() is None:
                proc.kill()
        usage = svc.stop()
    return wall, times, {**usage, "client_cpu_s": phones_cpu}


def verify_phones(folders, dest, kind):
    """Every stored file equals its source, byte for byte."""
    for n, folder in enumerate(folders):
        stored_root = os.path.join(dest, f"Phone{n:02}")
        if kind.startswith("drisk"):
            stored_root = os.path.join(stored_root, os.path.basename(folder))
        for dirpath, _, files in os.walk(folder):
            for f in files:
                src = os.path.join(dirpath, f)
                dst = os.path.join(stored_root, os.path.relpath(src, folder))
                with open(src, "rb") as a, open(dst, "rb") as b:
                    if a.read() != b.read():
                        raise RuntimeError(f"W5 {kind}: {dst} differs from its source")


def load_phones(args, scratch, dest, phones, files, reps=1, index=True):
    """drisk-load's phones against one fresh server, `reps` times in a row
    (new device names each time); every stored file is compared with what
    was sent. Returns one record per repetition: the load's own figures,
    and the server's CPU and peak memory after that repetition."""
    wipe(dest)
    home = os.path.join(scratch, "home", "load")
    svc = start_drisk(args, home, dest, index)
    records = []
    try:
        for rep in range(reps):
            os.sync()
            cpu0 = proc_cpu(svc.proc.pid)
            env = {"DRISK_CODE": CODE, "PATH": "/usr/bin:/bin"}
            r = subprocess.run([args.load, "--server", f"127.0.0.1:{svc.port}", "--phones", str(phones), "--files",
                                str(files), "--min-size", "4096", "--max-size", "65536", "--seed", str(2024 + rep),
                                "--name-prefix", f"R{rep}Phone", "--verify", dest, "--json"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if r.returncode != 0:
                raise RuntimeError(f"drisk-load failed ({r.returncode}):\n{r.stdout}{r.stderr}")
            figures = json.loads(r.stdout.strip().splitlines()[-1])
            svc._sample()
            figures.update({"server_cpu_s": proc_cpu(svc.proc.pid) - cpu0,
                            "peak_rss_mib": vm_hwm_kib(svc.proc.pid) / 1024.0, "threads": svc.threads})
            records.append(figures)
    finally:
        svc.stop()
    return records


def proc_cpu(pid):
    """User + system CPU seconds of a running process, its ended threads included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def print_load(label, runs, floor_key, limits, phones, peak_goal_mib=None):
    """A drisk-load workload's table and goals."""
    lim = med([l.get(f"{floor_key}_s", float("nan")) for l in limits])
    floor_cpu = med([l.get(f"{floor_key}_cpu_us", float("nan")) for l in limits])
    sha = med([l.get("sha256_mib_s", float("nan")) for l in limits])
    fps = med([r["files_s"] for r in runs])
    spread = med([r["slowest_s"] / r["fastest_s"] for r in runs])
    p50 = med([r["latency_p50_ms"] for r in runs])
    p99 = med([r["latency_p99_ms"] for r in runs])
    per_file = med([(r["server_cpu_s"] - r["bytes"] / MIB / sha) / r["files"] for r in runs]) * 1e6
    load_share = med([r["cpu_core_share"] for r in runs])
    load_us = med([r["cpu_s"] / r["files"] for r in runs]) * 1e6
    print(f"  drisk-load: {fps:.0f} files/s ({fmt_range([r['files_s'] for r in runs], 0)}), "
          f"{med([r['mib_s'] for r in runs]):.1f} MiB/s; answer latency p50 {p50:.1f} ms, p99 {p99:.1f} ms, "
          f"max {med([r['latency_max_ms'] for r in runs]):.1f} ms")
    print(f"  phones: slowest {med([r['slowest_s'] for r in runs]):.2f} s, fastest "
          f"{med([r['fastest_s'] for r in runs]):.2f} s; server {med([r['server_cpu_s'] for r in runs]):.2f} CPU s, "
          f"peak {med([r['peak_rss_mib'] for r in runs]):.1f} MiB, {med([r['threads'] for r in runs]):.0f} threads; "
          f"connections tried again {sum(r.get('connect_retries', 0) for r in runs)}")
    print(f"  the load itself: {load_share:.1%} of one core ({load_us:.0f} us per file)")
    print(f"  floor: the same number of files created durably by {phones} threads, a folder each, just before: "
          f"{lim:.0f} files/s, {floor_cpu:.0f} us CPU per file")
    rows = [share_row(f"{label} >= 90% of the {phones}-thread floor", fps, lim, "files/s", 0.9),
            (f"{label} slowest phone <= 1.5x the fastest", f"{spread:.2f}x", spread <= 1.5),
            (f"{label} p99 answer latency <= 4x p50", f"{p99 / p50:.2f}x ({p99:.1f} / {p50:.1f} ms)", p99 <= 4 * p50),
            (f"{label} server CPU per file <= floor's + 50 us", f"{per_file:.0f} us beyond hashing (the floor: "
             f"{floor_cpu:.0f} us)", per_file <= floor_cpu + 50)]
    if peak_goal_mib is not None:
        peak = max(r.get("peak_after_second_mib", r["peak_rss_mib"]) for r in runs)
        rows.append((f"{label} server peak RSS <= {peak_goal_mib:.0f} MiB", f"{peak:.1f} MiB", peak <= peak_goal_mib))
    rows.append((f"{label}: the load <= 10% of one core", f"{load_share:.1%} at {fps:.0f} files/s",
                 load_share <= 0.10))
    for name, value, met in rows:
        print(f"  {name:<50} {value:<46} {'met' if met else 'MISSED'}")


def print_w5(w5, limits, phones, per_phone):
    lim50 = med([l.get(f"durable_creates_{phones}t_s", float("nan")) for l in limits])
    print(f"W5, {phones} phones at once (one connection each, {per_phone} files each; every stored file compared "
          "with its source):")
    header = f"  {'system':<22} {'files/s':>10} {'slowest s':>10} {'fastest s':>10} {'slow/fast':>9} " \
             f"{'peak RSS MiB':>13} {'threads':>8} {'CPU s':>7} {'phones':>7} {'CPU use':>8}"
    print(header)
    for kind, label in (("drisk", f"drisk-send x{phones} --jobs 1"),
                        ("drisk-noindex", f"  the same, no index"),
                        ("rsync", f"rsync -a -W --fsync x{phones}")):
        runs = w5.get(kind, [])
        if not runs:
            continue
        fps = med([r["files"] / r["wall"] for r in runs])
        slow = med([max(r["times"]) for r in runs])
        fast = med([min(r["times"]) for r in runs])
        spread = med([max(r["times"]) / min(r["times"]) for r in runs])
        cores = os.cpu_count() or 1
        busy = med([(r["cpu_s"] + r["client_cpu_s"]) / (cores * r["wall"]) for r in runs])
        print(f"  {label:<22} {fps:>10.0f} {slow:>10.2f} {fast:>10.2f} {spread:>9.2f} "
              f"{med([r['peak_rss_mib'] for r in runs]):>13.1f} {med([r['threads'] for r in runs]):>8.0f} "
              f"{med([r['cpu_s'] for r in runs]):>7.2f} {med([r['client_cpu_s'] for r in runs]):>7.2f} {busy:>8.0%}")
    floor_busy = med([l[f"durable_creates_{phones}t_s"] * l[f"durable_creates_{phones}t_cpu_us"] / 1e6 /
                      (os.cpu_count() or 1) for l in limits if f"durable_creates_{phones}t_cpu_us" in l])
    print(f"  floor: the same files created durably by {phones} threads, a folder each, just before: {lim50:.0f} "
          f"files/s, CPU use {floor_busy:.0%}")
    d, r = w5.get("drisk"), w5.get("rsync")
    rows = []
    if d:
        fps = med([x["files"] / x["wall"] for x in d])
        rows.append(share_row(f"W5 >= 90% of the {phones}-thread floor", fps, lim50, "files/s", 0.9))
        if r:
            ratio_r = fps / med([x["files"] / x["wall"] for x in r])
            rows.append(("W5 >= 1.2x rsync -W --fsync", f"{ratio_r:.2f}x", ratio_r >= 1.2))
        sf = med([max(x["times"]) / min(x["times"]) for x in d])
        rows.append(("W5 slowest phone <= 1.5x the fastest", f"{sf:.2f}x", sf <= 1.5))
        peak = med([x["peak_rss_mib"] for x in d])
        rows.append(("W5 server peak RSS <= 21 MiB", f"{peak:.1f} MiB", peak <= 21.0))
    for name, value, met in rows:
        print(f"  {name:<44} {value:<46} {'met' if met else 'MISSED'}")


# ---------------------------------------------------------------- micro

def micro_and_memory(micro_prog, e2e_prog, server):
    """The micro-benchmarks (check batch, receive path), and the server's peak
    for one 1 MiB and one 1 GiB upload (memory must not grow with the file)."""
    log("campaign: micro-benchmarks and the memory check")
    out = subprocess.run([micro_prog, "--benchmark_min_time=0.3"], check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    print("\nMicro-benchmarks (drisk-bench-micro):")
    for line in out.splitlines():
        if line.startswith("BM_") or line.startswith("Benchmark"):
            print("  " + line)
    out = subprocess.run([e2e_prog, "--memory-only", "--server", server], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    print("\nOne upload, fresh server each (drisk-bench-e2e --memory-only):")
    for line in out.splitlines()[2:]:
        if line.strip():
            print("  " + line)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release", help="build folder with drisk-server and drisk-send")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--jobs", default="8",
                    help="drisk-send --jobs values to compare, e.g. 2,4,8 (one connection is always run for W2)")
    ap.add_argument("--big-files", type=int, default=8)
    ap.add_argument("--big-mib", type=int, default=128)
    ap.add_argument("--small-files", type=int, default=10000)
    ap.add_argument("--no-strace", action="store_true", help="skip the system-call counts")
    ap.add_argument("--phones-only", action="store_true",
                    help="only W5 and W6 with their floors (no W1-W4, system calls or micro-benchmarks)")
    ap.add_argument("--only", help="only these workloads, e.g. W2,W5 (W3 and W4 store W2's files first; "
                    "no system calls or micro-benchmarks)")
    ap.add_argument("--phones", type=int, default=50, help="W5: phones at once")
    ap.add_argument("--phone-files", type=int, default=200, help="W5: files per phone")
    ap.add_argument("--w6-phones", type=int, default=200, help="W6: phones at once (drisk-load)")
    ap.add_argument("--w6-files", type=int, default=50, help="W6: files per phone")
    ap.add_argument("--json", help="also write the raw figures here")
    ap.add_argument("--index-ab", action="store_true",
                    help="what the digest index costs: every drisk system also with the index off "
                         "(DRISK_DIGEST_INDEX=off), right after it in each run; no rsync")
    args = ap.parse_args()
    every = {"W1", "W2", "W3", "W4", "W5", "W6"}
    if args.only:
        only = {w.strip().upper() for w in args.only.split(",") if w.strip()}
        if not only or not only <= every:
            sys.exit(f"campaign: --only takes workloads of {','.join(sorted(every))}")
    else:
        only = {"W5", "W6"} if args.phones_only else every
    args.phones_only = not only & {"W1", "W2", "W3", "W4"}
    partial = only != every
    args.server = os.path.abspath(os.path.join(args.build, "drisk-server"))
    args.send = os.path.abspath(os.path.join(args.build, "drisk-send"))
    args.load = os.path.abspath(os.path.join(args.build, "drisk-load"))
    limits_prog = os.path.abspath(os.path.join(args.build, "bench", "drisk-bench-limits"))
    micro_prog = os.path.abspath(os.path.join(args.build, "bench", "drisk-bench-micro"))
    e2e_prog = os.path.abspath(os.path.join(args.build, "bench", "drisk-bench-e2e"))
    needed = (args.server, args.send, args.load, limits_prog) + (() if partial else (micro_prog, e2e_prog))
    for prog in needed:
        if not os.access(prog, os.X_OK):
            sys.exit(f"campaign: {prog} is missing; build it first (make bench does)")
    if shutil.which("rsync") is None:
        sys.exit("campaign: rsync is not installed (scripts/install-deps installs it)")

    scratch = tempfile.mkdtemp(prefix="drisk-campaign-")
    started = time.monotonic()
    try:
        log(f"campaign: scratch {scratch}; generating data")
        src = os.path.join(scratch, "src")
        small = make_data(src, args.big_files, args.big_mib, args.small_files)
        phone_folders = make_phones(src, small, args.phones, args.phone_files)
        w5 = {}
        w5_load, w5_load_noindex, w6 = [], [], []
        w1_src = os.path.join(src, "W1", "Large")
        w2_src = os.path.join(src, "W2", "Small")
        os.sync()

        jobs = [int(j) for j in args.jobs.split(",") if int(j) > 1]
        phone = "drisk-send --jobs 1"
        systems = [System(f"drisk-send --jobs {j}", "drisk", drisk_send(args, j), scratch, args) for j in jobs]
        systems += [System(phone, "drisk", drisk_send(args, 1), scratch, args),
                   System("rsync -a -W --fsync", "rsync", rsync_client(["-a", "-W", "--fsync"]), scratch, args),
                   System("rsync -a", "rsync", rsync_client(["-a"]), scratch, args)]
        if args.index_ab:
            # Index on, then off, within each run: a busy machine hits both alike.
            twins = []
            for s in systems:
                if s.kind != "drisk":
                    continue
                twins += [s, System(s.name + " no index", "drisk", s.runner, scratch, args, index=False)]
            systems = twins
        order = [s.name for s in systems]

        def in_turn(twins, run):
            # With the index A/B, each pair's second runs first in every other
            # run: whatever the first of two transfers pays (a cold cache, the
            # writeback of what came before) falls on both alike.
            if not args.index_ab or run % 2 == 1:
                return list(twins)
            out = list(twins)
            for i in range(0, len(out) - 1, 2):
                out[i], out[i + 1] = out[i + 1], out[i]
            return out
        results = {}
        limits = []
        big_bytes = args.big_files * args.big_mib * MIB

        def record(wl, system, files, mib, src_folder, expect=None):
            os.sync()  # what an earlier transfer left unwritten is not this one's cost
            seconds, counts, usage = system.transfer(src_folder)
            # drisk-send's own counts must match the workload, or the figures
            # measure something else.
            for key, want in (expect or {}).items():
                if counts and int(counts[key]) != want:
                    raise RuntimeError(f"{wl} {system.name}: {key}={counts[key]}, expected {want}")
            results.setdefault((wl, system.name), []).append(
                {"seconds": seconds, "files": files, "mib": mib, **usage, **counts})
            log(f"  {wl} {system.name:<22} {seconds:7.2f} s  peak {usage['peak_rss_mib']:.1f} MiB  "
                f"cpu {usage['cpu_s']:.2f} s")

        def w1_to_w4(measure_limits, record, systems):
            if "W1" in only:
                measure_limits("--measure", "sha,write", "--write-mib", str(args.big_files * args.big_mib),
                               "--write-files", str(args.big_files))
            else:
                measure_limits("--measure", "sha")
            # W1 for every system except the one-connection one (one file
            # at a time is what both drisk systems do for so few files).
            for s in systems:
                if s.name.startswith(phone) or "W1" not in only:
                    continue
                wipe(s.dest)
                record("W1", s, args.big_files, big_bytes / MIB, w1_src, {"new": args.big_files})
                wipe(s.dest)
            small_bytes = sum(os.path.getsize(p) for p in small) / MIB
            os.sync()
            measure_limits("--measure", "creates,lstat,threads", "--files-from", w2_src, "--threads", "8",
                           "--thread-files", str(len(small)))
            for s in systems:
                wipe(s.dest)
                record("W2", s, len(small), small_bytes, w2_src, {"new": len(small)})
            for s in systems:
                if not s.name.startswith(phone) and "W3" in only:
                    record("W3", s, len(small), 0, w2_src, {"new": 0, "changed": 0, "checked": len(small)})
            if "W4" not in only:
                for s in systems:
                    wipe(s.dest)
                return
            changed = rewrite(small)
            changed_mib = sum(os.path.getsize(p) for p in changed) / MIB
            os.sync()
            measure_limits("--measure", "replaces", "--files-from", w2_src, "--replaces", str(len(changed)))
            for s in systems:
                record("W4", s, len(changed), changed_mib, w2_src, {"new": 0, "changed": len(changed)})
            for s in systems:
                wipe(s.dest)

        for run in range(1, args.runs + 1):
            log(f"campaign: run {run} of {args.runs}")
            lim = {}

            def measure_limits(*flags):
                # Each limit just before the workload it bounds, in the same
                # folder, from the workload's own files.
                out = subprocess.run([limits_prog, "--dir", scratch, *flags], check=True, stdout=subprocess.PIPE,
                                     text=True)
                lim.update(json.loads(out.stdout))
                log(f"  limits {out.stdout.strip()}")

            limits.append(lim)
            os.sync()
            if args.phones_only:
                measure_limits("--measure", "sha")
            else:
                w1_to_w4(measure_limits, record, in_turn(systems, run))
            if "W5" not in only and "W6" not in only:
                continue
            os.sync()
            if "W5" in only:
                measure_limits("--measure", "threads", "--files-from", w2_src, "--threads", str(args.phones),
                               "--thread-files", str(args.phones * args.phone_files))
            w5_kinds = in_turn(["drisk", "drisk-noindex"], run) if args.index_ab else ("drisk", "rsync")
            for kind in w5_kinds if "W5" in only else ():
                dest = os.path.join(scratch, "dst", f"w5-{kind}")
                wall, times, usage = many_phones(kind, args, scratch, phone_folders, dest)
                verify_phones(phone_folders, dest, kind)
                w5.setdefault(kind, []).append({"files": args.phones * args.phone_files, "wall": wall, "times": times,
                                                **usage})
                log(f"  W5 {kind:<6} {wall:7.2f} s  slowest {max(times):.2f} s  fastest {min(times):.2f} s  "
                    f"peak {usage['peak_rss_mib']:.1f} MiB  threads {usage['threads']}  cpu {usage['cpu_s']:.2f} s")
                wipe(dest)
            dest = os.path.join(scratch, "dst", "load")
            if "W5" in only:
                for index in in_turn([True, False], run) if args.index_ab else (True,):
                    rec = load_phones(args, scratch, dest, args.phones, args.phone_files, index=index)[0]
                    (w5_load if index else w5_load_noindex).append(rec)
                    log(f"  W5 load{'' if index else ' no index'}   {rec['seconds']:7.2f} s  {rec['files_s']:.0f} files/s  "
                        f"p50 {rec['latency_p50_ms']:.1f} ms  p99 {rec['latency_p99_ms']:.1f} ms  "
                        f"server cpu {rec['server_cpu_s']:.2f} s  load cpu {rec['cpu_s']:.2f} s")
                    wipe(dest)
            if "W6" not in only:
                continue
            os.sync()
            measure_limits("--measure", "threads", "--files-from", w2_src, "--threads", str(args.w6_phones),
                           "--thread-files", str(args.w6_phones * args.w6_files))
            reps = load_phones(args, scratch, dest, args.w6_phones, args.w6_files, reps=2)
            w6.append({**reps[0], "peak_after_second_mib": reps[1]["peak_rss_mib"], "second": reps[1]})
            for n, rec in enumerate(reps, 1):
                log(f"  W6 rep {n}  {rec['seconds']:7.2f} s  {rec['files_s']:.0f} files/s  peak {rec['peak_rss_mib']:.1f} MiB  "
                    f"server cpu {rec['server_cpu_s']:.2f} s  load cpu {rec['cpu_s']:.2f} s")
            wipe(dest)

        if not args.phones_only:
            print_results(results, limits, "rsync -a -W --fsync", order)
            if args.index_ab:
                print_index_cost(results, order, w5, w5_load, w5_load_noindex)
            if not partial:
                # The parallel setting that the targets are held to: the fastest on W2.
                parallel = [n for n in order if n.startswith("drisk-send") and n != phone] or [phone]
                best = max(parallel, key=lambda n: rate(results, "W2", n, "files_s"))
                print_targets(results, limits, best, phone, big_bytes)
        if w5:
            print()
            print_w5(w5, limits, args.phones, args.phone_files)
        if w5_load:
            print(f"\nW5 by drisk-load: {args.phones} phones x {args.phone_files} files (4-64 KiB, made in memory), "
                  "one process; every stored file verified:")
            print_load("W5 drisk-load", w5_load, f"durable_creates_{args.phones}t", limits, args.phones)
        if w5_load_noindex:
            print("\nW5 by drisk-load, the same with the digest index off:")
            print_load("W5 drisk-load no index", w5_load_noindex, f"durable_creates_{args.phones}t", limits, args.phones)
        if w6:
            print(f"\nW6: {args.w6_phones} phones x {args.w6_files} files at once by drisk-load, twice on one server; "
                  "every stored file verified:")
            goal = 8 + 0.1 * args.w6_phones
            print_load("W6", w6, f"durable_creates_{args.w6_phones}t", limits, args.w6_phones, goal)
            growth = med([r["peak_after_second_mib"] - r["peak_rss_mib"] for r in w6])
            first = med([r["peak_rss_mib"] for r in w6])
            text = f"peak {first:.1f} MiB, {growth:+.1f} MiB after the second run"
            print(f"  {'W6 no memory growth between repetitions':<50} {text:<46} {'met' if growth <= 0.5 else 'MISSED'}")
        if not args.no_strace and not partial:
            syscall_counts(args, scratch, w2_src, os.path.join(w1_src, "f0.bin"))
        if not partial:
            micro_and_memory(micro_prog, e2e_prog, args.server)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"limits": limits, "results": {f"{k[0]} {k[1]}": v for k, v in results.items()},
                       "w5": w5, "w5_load": w5_load, "w6": w6}, f,
                          indent=1)
        print(f"\n(campaign took {time.monotonic() - started:.0f} s; {args.runs} runs; "
              f"{args.small_files} small files; {args.big_files} x {args.big_mib} MiB)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
