#!/usr/bin/env python3
"""Loopback transfer benchmark: a file downloaded by one engine from 1 and from 4 seeding
engines through the reference tracker and query server, against a plain UDP request/answer
program of the same shape measured in the same run. Prints the summary lines of scripts/bench.

usage: transfer_bench.py BUILD_DIR [MIB]
"""
import hashlib, os, re, shutil, signal, struct, subprocess, sys, tempfile, time

import benchlib
from benchlib import engine, procs, start, wait_line, write_task
from datetime import datetime

build = os.path.abspath(sys.argv[1])
benchlib.build = build
mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
URL_PREFIX = "http://media.fluxa.bench/"


def stamp(line):
    return datetime.strptime(line.split(" ")[0][:26], "%Y-%m-%dT%H:%M:%S.%f").timestamp()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def transfer(root, sample, md5, size, seeders):
    run = os.path.join(root, f"run{seeders}")
    os.makedirs(run)
    first = len(procs)
    config = benchlib.servers(run, os.path.dirname(sample), URL_PREFIX)
    tracker, query = procs[first], procs[first + 1]
    url = URL_PREFIX + os.path.basename(sample)
    seeds = []
    for i in range(seeders):
        home = os.path.join(run, f"seed{i}", "home")
        os.makedirs(home)
        os.link(sample, os.path.join(home, "sample.bin"))
        write_task(home, os.path.join(home, "sample.bin"), 0, url, size, md5)
        seeds.append(engine(run, f"seed{i}", config, os.environ.get("SEED_LOG", "error")))
        wait_line(os.path.join(run, f"seed{i}", "out"), r"Server running at http://127.0.0.1:(\d+)")
    home = os.path.join(run, "leech", "home")
    os.makedirs(os.path.join(home, "dl"))
    target = os.path.join(home, "dl", "sample.bin")
    open(target, "w").close()
    write_task(home, target, 1, url, size, md5)
    leech = engine(run, "leech", config,
                   "error,fluxa::task::p2p::download_task=debug,fluxa::task::p2p::piece=debug")
    err = os.path.join(run, "leech", "err")
    started = wait_line(err, r"(\S+) debug fluxa::task::p2p::download_task: 任务创建完成", 60)
    done = wait_line(err, r"(\S+) debug fluxa::task::p2p::piece: 文件下载完成", 900)
    cpu = cpu_seconds(leech.pid)
    secs = stamp(done) - stamp(started)
    for p in [leech, tracker, query] + seeds:
        p.kill()
    if os.environ.get("KEEP_RUN"):
        err0 = open(os.path.join(run, "seed0", "err"), errors="replace").read()
        print("requests", err0.count("向我请求数据"), "blocks read", err0.count("Reading from index"))
    return size / 1e6 / secs, cpu / (size / 2**30)


def main():
    root = tempfile.mkdtemp(prefix="fluxa-transfer-bench-")
    try:
        size = mib * 2**20
        sample = os.path.join(root, "media", "sample.bin")
        os.makedirs(os.path.dirname(sample))
        with open(sample, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(2**20))
        md5 = hashlib.md5(open(sample, "rb").read()).digest()

        server = start([os.path.join(build, "bench", "udp_pingpong"), "server"], f"{root}/pp.out", f"{root}/pp.err")
        port = wait_line(f"{root}/pp.out", r"listening on 127.0.0.1:(\d+)")
        out = subprocess.run([os.path.join(build, "bench", "udp_pingpong"), "client", port, str(size)],
                             capture_output=True, text=True, timeout=600).stdout
        ceiling = float(re.search(r"MB/s ([\d.]+)", out).group(1))
        server.kill()
        print(f"udp ping-pong ceiling: {ceiling:.1f} MB/s")
        for seeders in (1, 4):
            rate, cpu = transfer(root, sample, md5, size, seeders)
            print(f"bench transfer_{mib}mib_{seeders}_seeder{'s' if seeders > 1 else ''}: {rate:.1f} MB/s "
                  f"(ratio {rate / ceiling:.2f} vs udp request/answer ceiling); downloader CPU {cpu:.1f} s/GiB")
    finally:
        for p in procs:
            try:
                p.kill()
            except Exception:
                pass
        shutil.rmtree(root, ignore_errors=True)


main()
