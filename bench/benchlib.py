"""What the loopback benchmarks share: starting processes in throw-away folders, waiting for
their lines, writing task records, and stopping everything at the end."""
import os, re, shutil, struct, subprocess, time

procs = []
build = None


def start(args, out, err, env=None):
    p = subprocess.Popen(args, stdout=open(out, "w"), stderr=open(err, "w"), env=env)
    procs.append(p)
    return p


def stop_all():
    for p in procs:
        try:
            p.kill()
        except Exception:
            pass


def wait_line(path, pattern, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if os.path.exists(path):
            m = re.search(pattern, open(path, errors="replace").read())
            if m:
                return m.group(1)
        time.sleep(0.05)
    raise RuntimeError(f"no {pattern!r} in {path}")


def write_tasks(home, records):
    """records: (path, status, url, size, md5) tuples; status 0 Finished, 1 Downloading."""
    field = lambda s: s.encode()[:255].ljust(255, b"\0")
    os.makedirs(os.path.join(home, ".config", "fluxa"), exist_ok=True)
    data = struct.pack("<I", len(records))
    for path, status, url, size, md5 in records:
        data += struct.pack("<Q", size) + md5 + bytes([status]) + field(path) + field(url)
    open(os.path.join(home, ".config", "fluxa", "tasks.dat"), "wb").write(data)


def write_task(home, path, status, url, size, md5):
    write_tasks(home, [(path, status, url, size, md5)])


def engine(root, name, config, log):
    d = os.path.join(root, name)
    os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
    shutil.copy(os.path.join(build, "fluxa"), d)
    open(os.path.join(d, "config.json"), "w").write(config)
    env = dict(os.environ, HOME=os.path.join(d, "home"), XDG_CONFIG_HOME=os.path.join(d, "home", ".config"),
               TMPDIR=os.path.join(d, "tmp"), FLUXA_ROUTE_PROBE="127.0.0.1:9", FLUXA_LOG=log)
    return start([os.path.join(d, "fluxa")], os.path.join(d, "out"), os.path.join(d, "err"), env)


def servers(run, media, url_prefix):
    """The reference tracker and query server; the loopback config.json for engines."""
    start([os.path.join(build, "fluxa-tracker"), "--listen", "127.0.0.1:0"], f"{run}/t.out", f"{run}/t.err")
    tport = wait_line(f"{run}/t.out", r"listening on 127.0.0.1:(\d+)")
    start([os.path.join(build, "fluxa-query-server"), "--listen", "127.0.0.1:0", "--media", media,
           "--url-prefix", url_prefix], f"{run}/q.out", f"{run}/q.err")
    qport = wait_line(f"{run}/q.out", r"listening on 127.0.0.1:(\d+)")
    return ('{"p2s_server":"127.0.0.1","p2s_port":%s,"p2p_tcp_server":"127.0.0.1","p2p_udp_server":"127.0.0.1",'
            '"p2p_tcp_port":9,"p2p_udp_port":%s,"p2p_config":{"user_id":0}}' % (qport, tport))
