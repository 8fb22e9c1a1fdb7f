"""Every row of the performance table side by side with its anchor, in one run, with the ratio
next to the goal. Run through run.sh, which builds the measuring program and makes a SoftHSM
token; benchmarks are never part of the tests.

    python3 compare.py BUILD TOKEN [--before-jar JAR]

--before-jar adds, for the helper rows, the given jar run the way the agent ran it before
(only -Xmx8g), in the same pairing.
"""

import argparse
import base64
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "helper"))
from sample_documents import pdf_document, xml_document  # noqa: E402
from timing import timed  # noqa: E402


def wall(command, stdout=subprocess.DEVNULL):
    start = time.monotonic()
    subprocess.run(command, stdout=stdout, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, figure, anchor, ratio, goal, met):
        self.rows.append((what, figure, anchor, ratio, goal, "met" if met else "NOT met"))
        print(f"  {what}: {figure} | {anchor} | {ratio} | goal {goal} | {'met' if met else 'NOT met'}", flush=True)

    def show(self):
        header = ("What", "Figure", "Anchor", "Ratio", "Goal", "")
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(6)]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"  # noqa: E731
        print()
        print(line(header))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("token")
    parser.add_argument("--before-jar")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    compare = os.path.join(build, "bench-compare")
    jar = os.path.join(build, "resource", "hsm-service.jar")
    token = args.token
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(token, "lib"),
               SOFTHSM2_CONF=os.path.join(token, "softhsm2.conf"))
    table = Table()
    work = tempfile.mkdtemp(prefix="varno-compare-")
    path = lambda name: os.path.join(work, name)  # noqa: E731
    cert = path("cert.b64")
    der = subprocess.run(["openssl", "x509", "-in", os.path.join(token, "rsa-cert.pem"), "-outform", "DER"],
                         check=True, capture_output=True).stdout
    with open(cert, "wb") as f:
        f.write(base64.b64encode(der))
    for name, size in (("10k.xml", 10 << 10), ("1m.xml", 1 << 20), ("50m.xml", 50 << 20)):
        with open(path(name), "wb") as f:
            f.write(xml_document(size))

    for name, size in (("1m.pdf", 1 << 20), ("20m.pdf", 20 << 20)):
        with open(path(name), "wb") as f:
            f.write(pdf_document(size))

    def options(size, kind):
        return subprocess.run([compare, "jvm-options", str(size), "sign", kind], capture_output=True, text=True,
                              check=True).stdout.split()

    def helper(name, agent_options=True, with_jar=jar):
        size = os.path.getsize(path(name))
        pdf = name.endswith(".pdf")
        opts = options(size, "pdf" if pdf else "xml") if agent_options else ["-Xmx8g"]
        kind = ["-s", "pdf"] if pdf else []
        return ["java", *opts, "-jar", with_jar, *kind, "-c", "sign", "-i", path(name), "-r", cert,
                "-o", path("result"), "-m", path("data")]

    # Helper rows: the helper and `java -version` alternate, medians of each.
    version = ["java", "-version"]
    helper_median = {}
    version_median = None
    for name, runs in (("10k.xml", 9), ("1m.xml", 7), ("1m.pdf", 7)):
        kinds = {"now": helper(name)}
        if args.before_jar:
            kinds["before"] = helper(name, False, args.before_jar)
        times = {k: [] for k in kinds}
        versions = []
        for _ in range(runs):
            versions.append(timed(version)[0])
            for k, command in kinds.items():
                times[k].append(timed(command)[0])
        v = statistics.median(versions)
        version_median = v if version_median is None else version_median
        for k in kinds:
            m = statistics.median(times[k])
            helper_median[(name, k)] = m
            label = "10 KB" if name == "10k.xml" else "1 MB"
            if name == "10k.xml":
                table.add(f"Helper, sign a 10 KB XML ({k})", f"{m:.3f} s", f"java -version {v:.3f} s",
                          f"{m / v:.2f} ×", "≤ 3 ×", m / v <= 3)
            elif name == "1m.pdf":
                table.add(f"Helper, sign a 1 MB PDF ({k})", f"{m:.3f} s", f"java -version {v:.3f} s",
                          f"{m / v:.2f} ×", "≤ 2 ×", m / v <= 2)
            else:
                table.add(f"Helper, sign a {label} XML ({k})", f"{m:.3f} s", f"java -version {v:.3f} s",
                          f"{m / v:.2f} ×", "≤ 0.6 s, ≤ 6 ×", m <= 0.6 and m / v <= 6)

    for name, what, second_digits, bound in (("50m.xml", "50 MB XML", 1, 12), ("20m.pdf", "20 MB PDF", 2, 4)):
        size = os.path.getsize(path(name))
        kinds = {"now": helper(name)}
        if args.before_jar:
            kinds["before"] = helper(name, False, args.before_jar)
        for k, command in kinds.items():
            seconds, peak = timed(command)
            ratio = peak * 1024 / size
            table.add(f"Helper peak memory, {what} ({k})", f"{peak / 1024:.0f} MiB in {seconds:.{second_digits}f} s",
                      f"document {size / 1048576:.0f} MiB", f"{ratio:.1f} ×", f"≤ {bound} ×", ratio <= bound)

    # The agent's own CPU for the whole request (the helper and the client are other processes).
    out = subprocess.run([compare, "cpu", path("20m.pdf"), cert, "8"], capture_output=True, text=True, env=env,
                         check=True).stdout.split()
    figures = dict(zip(out[::2], out[1::2]))
    agent_cpu, helper_cpu = float(figures["agent_cpu_s"]), float(figures["helper_cpu_s"])
    table.add("Agent's own CPU, /signature 20 MB PDF", f"{agent_cpu:.3f} s",
              f"helper CPU {helper_cpu:.3f} s, body {int(figures['body_bytes']) / 1e6:.0f} MB",
              f"{agent_cpu / helper_cpu:.2f} ×", "≤ 0.15 s", agent_cpu <= 0.15)

    out = subprocess.run([compare, "memory", path("50m.xml"), cert], capture_output=True, text=True, env=env,
                         check=True).stdout.split()
    figures = dict(zip(out[::2], out[1::2]))
    body, growth = int(figures["body_bytes"]), int(figures["agent_peak_growth_bytes"])
    table.add("Agent peak memory, 50 MB document", f"{growth / 1048576:.0f} MiB",
              f"body {body / 1048576:.0f} MiB", f"{growth / body:.1f} ×", "≤ 3 ×", growth / body <= 3)

    out = subprocess.run([compare, "options", "3", "4"], capture_output=True, text=True, env=env,
                         check=True).stdout.split()
    figures = dict(zip(out[::2], out[1::2]))
    agent, bare = float(figures["options_agent"]), float(figures["options_bare"])
    table.add("OPTIONS throughput, 4 connections", f"{agent:.0f}/s", f"bare POCO {bare:.0f}/s",
              f"{agent / bare:.2f} ×", "≥ 0.8 ×", agent / bare >= 0.8)

    with open(path("random"), "wb") as f:
        f.write(os.urandom(100 << 20))
    subprocess.run(["sh", "-c", f"base64 -w0 '{path('random')}' > '{path('random.b64')}'"], check=True)
    coreutils_encode = min(wall(["base64", "-w0", path("random")]) for _ in range(3))
    coreutils_decode = min(wall(["base64", "-d", path("random.b64")]) for _ in range(3))
    out = subprocess.run([compare, "base64", "100"], capture_output=True, text=True, check=True).stdout.split()
    figures = dict(zip(out[::2], out[1::2]))
    for what, ours, theirs in (("encode", float(figures["base64_encode"]), coreutils_encode),
                               ("decode", float(figures["base64_decode"]), coreutils_decode)):
        table.add(f"Base64 {what}, 100 MiB", f"{ours:.3f} s", f"coreutils {theirs:.3f} s",
                  f"{ours / theirs:.2f} ×", "≤ 1.0 ×", ours / theirs <= 1.0)

    gzip = min(wall(["gzip", "-9", "-c", path("50m.xml")]) for _ in range(2))
    out = subprocess.run([compare, "zip", path("50m.xml")], capture_output=True, text=True,
                         check=True).stdout.split()
    ours = float(dict(zip(out[::2], out[1::2]))["zip"])
    table.add("Zip of a 50 MB XML", f"{ours:.2f} s", f"gzip -9 {gzip:.2f} s", f"{ours / gzip:.2f} ×",
              "≤ 1.05 ×", ours / gzip <= 1.05)

    out = subprocess.run([compare, "signedinfo", "40"], capture_output=True, text=True, env=env,
                         check=True).stdout.split()
    ours = float(dict(zip(out[::2], out[1::2]))["signedinfo_ms"])
    with open(path("tbs"), "wb") as f:
        f.write(b"<a></a>")
    tool = ["pkcs11-tool", "--module", os.path.join(token, "lib", "libakisp11.so"), "--login", "--pin", "1234",
            "--sign", "--id", "01", "-m", "SHA256-RSA-PKCS", "-i", path("tbs"), "-o", path("sig")]
    pkcs = statistics.median([timed_env(tool, env) for _ in range(9)]) * 1000
    table.add("SignedInfo through the agent, keep-alive", f"{ours:.2f} ms", f"pkcs11-tool --sign {pkcs:.2f} ms",
              f"{ours / pkcs:.2f} ×", "≤ 0.5 ×", ours / pkcs <= 0.5)

    # The agent (second request of a fresh agent: the Java check is then reused) alternating with
    # the helper alone and `java -version`, medians of each.
    agents, alones = [], []
    for _ in range(5):
        out = subprocess.run([compare, "sign", path("10k.xml"), cert, "2"], capture_output=True, text=True,
                             env=env, check=True).stdout.split()
        agents.append(float(dict(zip(out[::2], out[1::2]))["agent_sign_last_s"]))
        alones.append(timed(helper("10k.xml"))[0] + timed(version)[0])
    agent, alone = statistics.median(agents), statistics.median(alones)
    table.add("Agent end to end, 10 KB XML", f"{agent:.3f} s", f"helper + java -version {alone:.3f} s",
              f"{agent / alone:.2f} ×", "≤ 1.1 ×", agent / alone <= 1.1)
    table.show()
    shutil.rmtree(work, ignore_errors=True)


def timed_env(command, env):
    start = time.monotonic()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    return time.monotonic() - start


if __name__ == "__main__":
    main()
