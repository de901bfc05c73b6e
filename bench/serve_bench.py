#!/usr/bin/env python3
"""Range serving of a finished (shared) file: requests per second of random 512 KiB ranges of a
64 MiB file at 1, 8 and 64 keep-alive connections (wrk, 5 s each), from the engine's playback
endpoint and from nginx serving the same file on 127.0.0.1 with the same ranges, in the same run.

usage: serve_bench.py BUILD_DIR
"""
import base64, hashlib, os, re, shutil, subprocess, sys, tempfile, time

import benchlib
from benchlib import engine, start, wait_line, write_tasks

benchlib.build = os.path.abspath(sys.argv[1])
MIB = 64
RANGES_LUA = """
math.randomseed(1)
request = function()
  local start = math.random(0, %d) * 524288
  return wrk.format("GET", nil, {Range = "bytes=" .. start .. "-" .. (start + 524287)})
end
""" % (MIB * 2 - 1)


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wrk(url, connections, script):
    out = subprocess.run(["wrk", "-t", str(min(connections, 2)), "-c", str(connections), "-d", "5s", "-s", script, url],
                         capture_output=True, text=True, timeout=60).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not m or non2xx:
        raise RuntimeError(out)
    return float(m.group(1))


def main():
    root = tempfile.mkdtemp(prefix="fluxa-serve-bench-")
    try:
        media = os.path.join(root, "media")
        os.makedirs(media)
        sample = os.path.join(media, "sample.bin")
        with open(sample, "wb") as f:
            for _ in range(MIB):
                f.write(os.urandom(2**20))
        size, md5 = os.path.getsize(sample), hashlib.md5(open(sample, "rb").read()).digest()
        url = "http://media.fluxa.bench/sample.bin"
        config = benchlib.servers(root, media, "http://media.fluxa.bench/")
        home = os.path.join(root, "seed", "home")
        os.makedirs(home)
        os.link(sample, os.path.join(home, "sample.bin"))
        write_tasks(home, [(os.path.join(home, "sample.bin"), 0, url, size, md5)])
        engine(root, "seed", config, "error")
        port = wait_line(os.path.join(root, "seed", "out"), r"Server running at http://127.0.0.1:(\d+)")
        b64 = base64.urlsafe_b64encode(url.encode()).decode().rstrip("=")
        engine_url = f"http://127.0.0.1:{port}/p2p/{b64}"

        nginx_port = free_port()
        conf = os.path.join(root, "nginx.conf")
        open(conf, "w").write(f"""
worker_processes 2;
pid {root}/nginx.pid;
error_log {root}/nginx.err;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {root}; proxy_temp_path {root}; fastcgi_temp_path {root};
  uwsgi_temp_path {root}; scgi_temp_path {root};
  server {{ listen 127.0.0.1:{nginx_port}; root {media}; }}
}}
""")
        start(["nginx", "-c", conf, "-p", root, "-g", "daemon off;"], f"{root}/nginx.out", f"{root}/nginx.err2")
        nginx_url = f"http://127.0.0.1:{nginx_port}/sample.bin"
        script = os.path.join(root, "ranges.lua")
        open(script, "w").write(RANGES_LUA)
        for _ in range(100):  # both answer before measuring
            ok = subprocess.run(["curl", "-sf", "-o", "/dev/null", "-r", "0-9", nginx_url]).returncode == 0 and \
                 subprocess.run(["curl", "-sf", "-o", "/dev/null", "-r", "0-9", engine_url]).returncode == 0
            if ok:
                break
            time.sleep(0.1)
        for c in (1, 8, 64):
            ours, theirs = wrk(engine_url, c, script), wrk(nginx_url, c, script)
            print(f"bench serve_512k_ranges_{c}_conn: {ours:.0f} req/s (ratio {ours / theirs:.2f} vs nginx {theirs:.0f} req/s)")
    finally:
        benchlib.stop_all()
        shutil.rmtree(root, ignore_errors=True)


main()
