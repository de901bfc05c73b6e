#!/usr/bin/env python3
"""What a player waits for, over loopback with the reference servers and a seeding engine:
- first_206: POST create of a new URL, then GET bytes=0- until its 206 (the engine already
  logged in, the seeder up), median of 10 files;
- seek_206: a range at a position not downloaded yet, while a 256 MiB download runs, until
  its 206, median of 10;
each against the same request answered from a finished (shared) file in the same run.

usage: player_bench.py BUILD_DIR
"""
import base64, hashlib, http.client, json, os, shutil, statistics, sys, tempfile, time

import benchlib
from benchlib import engine, wait_line, write_tasks

benchlib.build = os.path.abspath(sys.argv[1])
URL_PREFIX = "http://media.fluxa.bench/"
FIRST_FILES, FIRST_MIB, SEEK_MIB = 10, 8, 256


def b64(url):
    return base64.urlsafe_b64encode(url.encode()).decode().rstrip("=")


def request(port, method, path, headers=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=180)
    c.request(method, path, body=body, headers=dict(headers or {}, Connection="close"))
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def timed_range(port, url, start, end=""):
    t = time.perf_counter()
    status, body = request(port, "GET", "/p2p/" + b64(url), {"Range": f"bytes={start}-{end}"})
    elapsed = (time.perf_counter() - t) * 1000
    if status != 206:
        raise RuntimeError(f"{status} {body[:80]!r} for {url} at {start}")
    return elapsed, body


def make_file(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(2**20))
    return os.path.getsize(path), hashlib.md5(open(path, "rb").read()).digest()


def main():
    root = tempfile.mkdtemp(prefix="fluxa-player-bench-")
    try:
        media = os.path.join(root, "media")
        os.makedirs(media)
        files = {}
        for i in range(FIRST_FILES):
            files[f"clip{i}.bin"] = make_file(os.path.join(media, f"clip{i}.bin"), FIRST_MIB)
        files["long.bin"] = make_file(os.path.join(media, "long.bin"), SEEK_MIB)
        config = benchlib.servers(root, media, URL_PREFIX)

        home = os.path.join(root, "seed", "home")
        os.makedirs(home)
        records = []
        for name, (size, md5) in files.items():
            os.link(os.path.join(media, name), os.path.join(home, name))
            records.append((os.path.join(home, name), 0, URL_PREFIX + name, size, md5))
        write_tasks(home, records)
        engine(root, "seed", config, "error")
        wait_line(os.path.join(root, "seed", "out"), r"Server running at http://127.0.0.1:(\d+)")

        engine(root, "player", config, "error")
        port = int(wait_line(os.path.join(root, "player", "out"), r"Server running at http://127.0.0.1:(\d+)"))
        # Registered (the id is saved) and then logged in, which follows a second or two later.
        cfg = os.path.join(root, "player", "config.json")
        end = time.time() + 30
        while time.time() < end and json.load(open(cfg))["p2p_config"]["user_id"] == 0:
            time.sleep(0.1)
        time.sleep(3)
        downloads = os.path.join(root, "player", "downloads")
        if request(port, "POST", "/api/v1/setpath", body=downloads.encode())[1] != b"OK":
            raise RuntimeError("setpath refused")

        first = []
        for i in range(FIRST_FILES):
            url = URL_PREFIX + f"clip{i}.bin"
            t = time.perf_counter()
            request(port, "POST", "/api/v1/create/" + b64(url))
            timed_range(port, url, 0)
            first.append((time.perf_counter() - t) * 1000)

        long_url = URL_PREFIX + "long.bin"
        size = files["long.bin"][0]
        request(port, "POST", "/api/v1/create/" + b64(long_url))
        timed_range(port, long_url, 0)
        seeks = []
        for k in range(10):  # from the end backwards: each lands ahead of what is downloaded
            start = size - (k + 1) * (size // 11)
            ms, _ = timed_range(port, long_url, start, start + 65535)
            seeks.append(ms)

        # The same requests answered from shared files.
        for i in range(FIRST_FILES):
            while request(port, "POST", "/api/v1/get_downloaded_size/" + b64(URL_PREFIX + f"clip{i}.bin"))[1] != b"ERR Not Found Task":
                time.sleep(0.2)
        shared = [timed_range(port, URL_PREFIX + f"clip{i}.bin", 0)[0] for i in range(FIRST_FILES)]
        shared_seek = [timed_range(port, URL_PREFIX + f"clip{i}.bin", 4 * 2**20, 4 * 2**20 + 65535)[0]
                       for i in range(FIRST_FILES)]
        f, s = statistics.median(first), statistics.median(seeks)
        fr, sr = statistics.median(shared), statistics.median(shared_seek)
        print(f"bench first_206: {f:.1f} ms (ratio {f / fr:.1f} vs {fr:.2f} ms for bytes=0- of a shared file; target 150 ms)")
        print(f"bench seek_206: {s:.1f} ms (ratio {s / sr:.1f} vs {sr:.2f} ms for the same range of a shared file; target 150 ms)")
    finally:
        benchlib.stop_all()
        shutil.rmtree(root, ignore_errors=True)


main()
