"""The fake clouds from Python: starts halvion-fake-clouds in a folder of the caller's and reads
back the environment it prints (standard library only).

    with FakeClouds(binary, root) as clouds:
        subprocess.run([program], env=dict(clouds.env, DISPLAY=...))
"""

import base64
import json
import os
import shlex
import signal
import subprocess

SEED_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seed.json")


def load_seed():
    with open(SEED_FILE) as f:
        return json.load(f)


def secret_values(seed):
    """Every seeded secret and parameter value, AWS and Azure."""
    values = []
    for stores in (seed["aws"]["secrets"], seed["aws"]["parameters"]):
        for items in stores.values():
            values += [v["value"] for item in items for v in item["versions"]]
    for items in seed["azure"]["vaults"].values():
        values += [v["value"] for item in items for v in item["versions"]]
    return values


def forbidden_texts(values):
    """A value as it could land in a file: itself, and its base64 (at each of the three offsets a
    longer base64 text can put it)."""
    out = []
    for v in values:
        raw = v.encode()
        out.append(raw)
        for pad in range(3):
            enc = base64.b64encode(b"\0" * pad + raw)
            # Drop the characters that depend on the neighbouring bytes.
            start = {0: 0, 1: 4, 2: 4}[pad]
            out.append(enc[start:len(enc) - 4])
    return [t for t in out if len(t) >= 8]


class FakeClouds:
    def __init__(self, binary, root):
        self.root = root
        self.seed = load_seed()
        self.proc = subprocess.Popen([binary, "--root", root], stdout=subprocess.PIPE, text=True)
        self.env = {}
        for line in self.proc.stdout:
            if line.startswith("# ready"):
                break
            if line.startswith("export "):
                name, _, value = line[len("export "):].rstrip("\n").partition("=")
                self.env[name] = shlex.split(value)[0]
        else:
            raise RuntimeError("the fake clouds did not start")

    def az(self, *args):
        """The fake `az` of the temporary HOME, as the user would run it."""
        return subprocess.run(["az", *args], env=self.env, capture_output=True, text=True, timeout=30)

    def expire_azure_sign_in(self):
        """The Azure sign-in lapses: az still lists the subscriptions but hands out no token."""
        open(os.path.join(self.env["AZURE_CONFIG_DIR"], "halvion-fake-expired"), "w").close()

    def requests(self):
        try:
            with open(os.path.join(self.root, "requests.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
