#!/usr/bin/env python3
"""What the engine costs the machine, over loopback with the reference servers:
- idle_cpu: CPU seconds per minute of a logged-in engine sharing 100 files and holding one
  paused download, against an engine without tasks measured over the same minute;
- download_peak_rss / download_peak_anon: the downloading engine's peak resident memory
  (mapped file pages included) and its peak anonymous memory during a 4 GiB download from one
  seeding engine, against the seeder's peak resident memory in the same run.

usage: footprint_bench.py BUILD_DIR   (FLUXA_IDLE_SECONDS, default 60; FLUXA_FOOTPRINT_GIB, default 4)
"""
import base64, hashlib, http.client, json, os, shutil, sys, tempfile, time

import benchlib
from benchlib import engine, wait_line, write_tasks

benchlib.build = os.path.abspath(sys.argv[1])
URL_PREFIX = "http://media.fluxa.bench/"
IDLE_SECONDS = int(os.environ.get("FLUXA_IDLE_SECONDS", "60"))
GIB = float(os.environ.get("FLUXA_FOOTPRINT_GIB", "4"))
SHARED_FILES = 100
TICKS = os.sysconf("SC_CLK_TCK")


def b64(url):
    return base64.urlsafe_b64encode(url.encode()).decode().rstrip("=")


def request(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, path, body=body, headers={"Connection": "close"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def status_kib(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def make_file(path, size):
    md5 = hashlib.md5()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = os.urandom(min(left, 2**20))
            md5.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    return size, md5.digest()


def start_engine(root, name, config, records, files):
    home = os.path.join(root, name, "home")
    os.makedirs(home, exist_ok=True)
    for f in files:
        os.link(os.path.join(root, "media", f), os.path.join(home, f))
    write_tasks(home, [(os.path.join(home, path), status, url, size, md5) for path, status, url, size, md5 in records])
    p = engine(root, name, config, "error")
    port = int(wait_line(os.path.join(root, name, "out"), r"Server running at http://127.0.0.1:(\d+)"))
    return p, port


def wait_logged_in(root, name):
    cfg = os.path.join(root, name, "config.json")
    end = time.time() + 30
    while time.time() < end and json.load(open(cfg))["p2p_config"]["user_id"] == 0:
        time.sleep(0.1)
    time.sleep(3)


def idle(root, config):
    media = os.path.join(root, "media")
    shared = []
    for i in range(SHARED_FILES):
        name = f"shared{i}.bin"
        size, md5 = make_file(os.path.join(media, name), 64 * 1024)
        shared.append((name, 0, URL_PREFIX + name, size, md5))
    size, md5 = make_file(os.path.join(media, "paused.bin"), 8 * 2**20)
    open(os.path.join(root, "paused.bin"), "wb").close()  # the restore needs the file to exist
    records = shared + [(os.path.join(root, "paused.bin"), 2, URL_PREFIX + "paused.bin", size, md5)]
    busy, _ = start_engine(root, "idle", config, records, [r[0] for r in shared])
    bare, _ = start_engine(root, "bare", config, [], [])
    wait_logged_in(root, "idle")
    wait_logged_in(root, "bare")
    b0, r0 = cpu_seconds(busy.pid), cpu_seconds(bare.pid)
    time.sleep(IDLE_SECONDS)
    per_min = 60 / IDLE_SECONDS
    b, r = (cpu_seconds(busy.pid) - b0) * per_min, (cpu_seconds(bare.pid) - r0) * per_min
    ratio = f"{b / r:.1f}" if r > 0 else "n/a, the reference used less than a clock tick"
    print(f"bench idle_cpu: {b:.3f} CPU s/min with {SHARED_FILES} shared files and a paused download "
          f"(ratio {ratio} vs {r:.3f} CPU s/min without tasks)")


def download(root, config):
    size, md5 = make_file(os.path.join(root, "media", "big.bin"), int(GIB * 2**30))
    seeder, _ = start_engine(root, "seed", config, [("big.bin", 0, URL_PREFIX + "big.bin", size, md5)], ["big.bin"])
    player, port = start_engine(root, "player", config, [], [])
    wait_logged_in(root, "player")
    folder = os.path.join(root, "player", "downloads")
    if request(port, "POST", "/api/v1/setpath", folder.encode())[1] != b"OK":
        raise RuntimeError("setpath refused")
    url = URL_PREFIX + "big.bin"
    t = time.time()
    request(port, "POST", "/api/v1/create/" + b64(url))
    peak_anon = 0
    while request(port, "POST", "/api/v1/get_downloaded_size/" + b64(url))[1] != b"ERR Not Found Task":
        peak_anon = max(peak_anon, status_kib(player.pid, "RssAnon"))
        time.sleep(0.5)
        if time.time() - t > 3600:
            raise RuntimeError("the download did not finish within an hour")
    elapsed = time.time() - t
    hwm, seed_hwm = status_kib(player.pid, "VmHWM"), status_kib(seeder.pid, "VmHWM")
    print(f"bench download_peak_rss: {hwm / 1024:.1f} MiB for {GIB:g} GiB in {elapsed:.0f} s "
          f"(ratio {hwm / seed_hwm:.2f} vs {seed_hwm / 1024:.1f} MiB peak of the seeder)")
    print(f"bench download_peak_anon: {peak_anon / 1024:.1f} MiB (ratio {peak_anon / seed_hwm:.3f} "
          f"vs the seeder's peak resident memory)")


def main():
    root = tempfile.mkdtemp(prefix="fluxa-footprint-bench-")
    try:
        os.makedirs(os.path.join(root, "media"))
        config = benchlib.servers(root, os.path.join(root, "media"), URL_PREFIX)
        idle(root, config)
        download(root, config)
    finally:
        benchlib.stop_all()
        shutil.rmtree(root, ignore_errors=True)


main()
