#!/usr/bin/python3
"""The real halvion-desk under Xvfb, driven through WebKitWebDriver (standard library only).

    window_test.py /path/to/halvion-desk

Each test gets its own HOME and XDG folders, so nothing of the real user's is read or written.
"""

import functools
import http.server
import json
import shutil
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BINARY = None
DISPLAY = None
XVFB = None
LINK = "halviondesk://trace/0af7651916cd43dd8448eb211c80319c?since=1h"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    # Our own server number: xvfb-run -a races when several start at once.
    for n in range(140 + os.getpid() % 200, 400):
        if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                return proc, f":{n}"
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        proc.kill()
    raise RuntimeError("no X server could be started")


def setUpModule():
    global XVFB, DISPLAY
    XVFB, DISPLAY = start_xvfb()


def tearDownModule():
    XVFB.terminate()
    XVFB.wait()


def program_env(root, data_home=None, dmabuf_renderer=True):
    # A stand-in az that is signed in nowhere: the page's account listing never runs the real one.
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(os.path.join(bin_dir, "az"), "w") as f:
        f.write('#!/bin/sh\nif [ "$1 $2" = "account list" ]; then echo "[]"; exit 0; fi\n'
                'echo "ERROR: Please run \'az login\' to setup account." >&2\nexit 1\n')
    os.chmod(os.path.join(bin_dir, "az"), 0o755)
    env = {
        "PATH": bin_dir + ":/usr/bin:/bin",
        "DISPLAY": DISPLAY,
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": data_home or os.path.join(root, "data"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "no_proxy": "127.0.0.1,localhost",
        "NO_PROXY": "127.0.0.1,localhost",
        # Fake vendor folders: no real sign-in is read.
        "AWS_CONFIG_FILE": os.path.join(root, "home", "aws-config"),
        "AWS_SHARED_CREDENTIALS_FILE": os.path.join(root, "home", "aws-credentials"),
        "AZURE_CONFIG_DIR": os.path.join(root, "home", "azure"),
        "AZURE_CORE_COLLECT_TELEMETRY": "false",
    }
    if not dmabuf_renderer:
        # A common work-around on Linux desktops; WebKit then runs the view without compositing.
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    for sub in ("home", "cache", "config"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


class WebDriver:
    """One WebKitWebDriver and one session whose browser is halvion-desk."""

    def __init__(self, env, args=()):
        self.port = free_port()
        self.env = dict(env, HALVION_DESK_AUTOMATION="1")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        deadline = time.time() + 10
        while True:
            try:
                self.request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": BINARY, "args": list(args)}}}}
        try:
            self.session = self.request("POST", "/session", caps)["sessionId"]
        except TimeoutError:
            # The driver and whatever it started go with it, so that a start after this one is a
            # first instance again.
            browsers = self.browser_pids() if self.proc.poll() is None else []
            self.proc.kill()
            self.proc.wait()
            for pid in browsers:
                end_program(pid, timeout=2)
            raise

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with self.opener.open(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.code} {e.read()[:500]!r}") from None

    def script(self, body, *args):
        return self.request("POST", f"/session/{self.session}/execute/sync", {"script": body, "args": list(args)})

    def async_script(self, body, *args):
        return self.request("POST", f"/session/{self.session}/execute/async", {"script": body, "args": list(args)})

    def invoke(self, cmd, args=None):
        """The bridge envelope of one call, exactly as the page receives it."""
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.ipc.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(done, (e) => done({thrown: String(e)}));", cmd, args if args is not None else {})

    def wait_for(self, body, timeout=20):
        deadline = time.time() + timeout
        while True:
            value = self.script(body)
            if value or time.time() > deadline:
                return value
            time.sleep(0.1)

    def browser_pids(self):
        """The halvion-desk processes this driver started."""
        pids = []
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/children") as f:
                    pids += [int(p) for p in f.read().split()]
            except OSError:
                pass
        return [p for p in pids if is_program(p)]

    def close(self):
        browsers = self.browser_pids() if self.proc.poll() is None else []
        try:
            self.request("DELETE", f"/session/{self.session}", timeout=20)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        # The driver does not always end the program it started; one left running would take the
        # next start's link as a second instance's.
        for pid in browsers:
            end_program(pid)


def is_program(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe") == os.path.realpath(BINARY)
    except OSError:
        return False


def end_program(pid, timeout=10):
    deadline = time.time() + timeout
    while is_program(pid) and time.time() < deadline:
        time.sleep(0.05)
    if is_program(pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + timeout
        while is_program(pid) and time.time() < deadline:
            time.sleep(0.05)
    if is_program(pid):
        os.kill(pid, signal.SIGKILL)


class FakeAzure:
    """Resource Graph, one Key Vault and the log query service on one loopback port."""

    def __init__(self):
        self.requests = []  # (method, path, authorization)
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, value):
                body = json.dumps(value).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                fake.requests.append(("POST", self.path, self.headers["Authorization"]))
                if self.path.startswith("/providers/Microsoft.ResourceGraph/resources"):
                    self.answer({"data": fake.graph_rows(body["query"])})
                elif self.path.startswith("/v1/subscriptions/sub-1/"):
                    self.answer({"tables": [{"columns": [{"name": "TimeGenerated", "type": "datetime"}],
                                             "rows": [["2024-05-01T10:00:01Z"]]}]})
                else:
                    self.send_error(404)

            def do_GET(self):
                fake.requests.append(("GET", self.path, self.headers["Authorization"]))
                item = lambda name: {"id": fake.url + "/kv1/secrets/" + name, "attributes": {"enabled": True}}
                if self.path == "/kv1/secrets?maxresults=25&api-version=7.5":
                    self.answer({"value": [item("db-password")], "nextLink": fake.url + "/kv1/secrets?page=2"})
                elif self.path == "/kv1/secrets?page=2":
                    self.answer({"value": [item("api-key")], "nextLink": None})
                elif self.path == "/kv1/secrets/db-password/?api-version=7.5":
                    self.answer({"value": "hunter2", "id": fake.url + "/kv1/secrets/db-password/v1"})
                else:
                    self.send_error(404)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def graph_rows(self, query):
        vault = {"id": "/subscriptions/sub-1/resourceGroups/g/providers/Microsoft.KeyVault/vaults/kv1", "name": "kv1",
                 "type": "Microsoft.KeyVault/vaults", "subscriptionId": "sub-1", "vaultUri": self.url + "/kv1/"}
        if "microsoft.keyvault/vaults" in query:
            return [vault]
        if "microsoft.operationalinsights/workspaces" in query:
            return [{"id": "/subscriptions/sub-1/resourceGroups/g/providers/Microsoft.OperationalInsights/workspaces/w1",
                     "name": "w1", "type": "Microsoft.OperationalInsights/workspaces", "subscriptionId": "sub-1"}]
        return [vault, {"id": "/subscriptions/sub-1/resourceGroups/g/providers/Microsoft.Compute/virtualMachines/vm1",
                        "name": "vm1", "type": "Microsoft.Compute/virtualMachines", "subscriptionId": "sub-1"}]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def capture_screen():
    """Width, height and RGB bytes of the X screen (the window is on it), through ImageMagick."""
    data = subprocess.run(["import", "-display", DISPLAY, "-window", "root", "-depth", "8", "ppm:-"],
                          capture_output=True, check=True, timeout=30).stdout
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P6" and parts[3] == b"255", parts[:4]
    return int(parts[1]), int(parts[2]), parts[4]


def save_screen(name):
    """The X screen as a PNG under $SHOTS/window, when SHOTS names a folder."""
    shots = os.environ.get("SHOTS")
    if not shots:
        return
    os.makedirs(os.path.join(shots, "window"), exist_ok=True)
    subprocess.run(["import", "-display", DISPLAY, "-window", "root", os.path.join(shots, "window", name + ".png")],
                   capture_output=True, check=True, timeout=30)


def page_pixels(box):
    """The RGB triples of every third pixel in both directions over the page's area of the screen."""
    width, height, rgb = capture_screen()
    x0, y0 = max(box[0], 0), max(box[1], 0)
    x1, y1 = min(x0 + box[2], width), min(y0 + box[3], height)
    return [rgb[(y * width + x) * 3:(y * width + x) * 3 + 3] for y in range(y0, y1, 3) for x in range(x0, x1, 3)]


def shows_the_page(pixels):
    # Text and controls, not a blank or single-colour surface.
    counts = {}
    for px in pixels:
        counts[px] = counts.get(px, 0) + 1
    return len(counts) > 20 and len(pixels) - max(counts.values()) > len(pixels) // 100


def brightness(pixels):
    return sum(sum(px) for px in pixels) / (3 * len(pixels))


def screen_until(box, check, timeout=15):
    """The page's pixels once check(pixels) holds, or the last ones at the deadline: the first frame
    of a software-rendered view can take a moment to reach the screen."""
    deadline = time.time() + timeout
    while True:
        pixels = page_pixels(box)
        if check(pixels) or time.time() > deadline:
            return pixels
        time.sleep(0.2)


def window_id(title="Halvion Desk", timeout=10):
    """The X id of the program's top-level window, found by its title."""
    deadline = time.time() + timeout
    while True:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env={"DISPLAY": DISPLAY}, capture_output=True,
                              text=True, timeout=10).stdout
        for line in tree.splitlines():
            if f'"{title}"' in line:
                return line.split()[0]
        if time.time() > deadline:
            raise AssertionError(f"no window titled {title!r}")
        time.sleep(0.1)


def window_property(wid, name):
    return subprocess.run(["xprop", "-id", wid, "-notype", name], env={"DISPLAY": DISPLAY}, capture_output=True,
                          text=True, timeout=10).stdout


def window_icons(wid):
    """The window's icons as {size: [ARGB pixel, ...]}, read from _NET_WM_ICON."""
    # As plain numbers: xprop draws icons as text art unless given their format.
    text = subprocess.run(["xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                          env={"DISPLAY": DISPLAY}, capture_output=True, text=True, timeout=10).stdout
    if "=" not in text:
        return {}
    numbers = [int(n) for n in text.split("=", 1)[1].replace(",", " ").split()]
    icons, at = {}, 0
    while at + 2 <= len(numbers):
        w, h = numbers[at], numbers[at + 1]
        icons[(w, h)] = numbers[at + 2:at + 2 + w * h]
        at += 2 + w * h
    return icons


def double_click(d, x, y, until_seen=True):
    """Two presses of the primary button at (x, y) of the page, as a user's double-click. On a busy
    machine the two presses can reach the view too far apart to count as one double-click; unless
    until_seen is false (a spot whose first press redraws what is under the pointer), they are then
    given again, up to three times, until the page has seen a double-click. Each try waits 5 s for
    it: a double-click the page only sees after a retry was sent would count twice (and a toggle,
    such as the top bar's maximise, would undo itself)."""
    d.script("window.__dblclicks = 0; if (!window.__countsDblclicks) { window.__countsDblclicks = true;"
             " document.addEventListener('dblclick', () => { window.__dblclicks += 1; }, true); }")
    press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
    for _ in range(3 if until_seen else 1):
        d.request("POST", f"/session/{d.session}/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y, "duration": 0}] + press + press}]})
        d.request("DELETE", f"/session/{d.session}/actions")
        if not until_seen or d.wait_for("return window.__dblclicks > 0", timeout=5):
            return
    raise AssertionError(f"the page saw no double-click at {x}, {y}")


def press_keys(d, *chords):
    """Presses each chord in turn (a string of WebDriver key values held together, as
    "\ue009k" for Ctrl+K), into whatever has the focus."""
    actions = []
    for chord in chords:
        actions += [{"type": "keyDown", "value": k} for k in chord]
        actions += [{"type": "keyUp", "value": k} for k in reversed(chord)]
    d.request("POST", f"/session/{d.session}/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    d.request("DELETE", f"/session/{d.session}/actions")


class WindowManager:
    """Openbox on the test's display: Xvfb alone maximises nothing."""

    def __init__(self, root):
        env = {"DISPLAY": DISPLAY, "HOME": root, "XDG_CONFIG_HOME": os.path.join(root, "wm-config"),
               "PATH": "/usr/bin:/bin"}
        self.proc = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        # Running once it has claimed the screen's manager selection.
        deadline = time.time() + 10
        while "_NET_SUPPORTING_WM_CHECK" not in subprocess.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env={"DISPLAY": DISPLAY}, capture_output=True,
                text=True).stdout.replace("_NET_SUPPORTING_WM_CHECK:  not found", ""):
            if time.time() > deadline or self.proc.poll() is not None:
                raise AssertionError("openbox did not start")
            time.sleep(0.05)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        # The next test's window must not find the last one's property.
        subprocess.run(["xprop", "-root", "-remove", "_NET_SUPPORTING_WM_CHECK"], env={"DISPLAY": DISPLAY},
                       capture_output=True)


def once_more_when_the_driver_hangs(test):
    """Runs a test again, from a fresh set-up, when a WebDriver request does not answer. Seen in full
    parallel runs and never alone: a new session, or a pointer action, that the driver does not answer
    in 60 s. What was running is told; a second hang fails the test."""
    @functools.wraps(test)
    def run(self):
        try:
            return test(self)
        except TimeoutError:
            running = [p for p in map(int, filter(str.isdigit, os.listdir("/proc"))) if is_program(p)]
            print(f"window test: {test.__name__}: WebDriver did not answer in 60 s; {len(running)} halvion-desk "
                  "running; starting the test once more", file=sys.stderr)
            self.doCleanups()
            self.tearDown()
            self.setUp()
            return test(self)
    return run


def each_test_once_more_when_the_driver_hangs(cls):
    for name in dir(cls):
        if name.startswith("test_"):
            setattr(cls, name, once_more_when_the_driver_hangs(getattr(cls, name)))
    return cls


@each_test_once_more_when_the_driver_hangs
class WindowTest(unittest.TestCase):
    """Every test with WebKit's default renderer; the subclass below runs them all again without it."""
    DMABUF_RENDERER = True

    def setUp(self):
        # Children of the program (az, WebKit) may still be finishing when a test ends.
        self.tmp = tempfile.TemporaryDirectory(prefix="halvion-window-", ignore_cleanup_errors=True)
        self.root = self.tmp.name
        self.env = program_env(self.root, dmabuf_renderer=self.DMABUF_RENDERER)
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        for _ in range(20):
            shutil.rmtree(self.root, ignore_errors=True)
            if not os.path.exists(self.root):
                break
            time.sleep(0.1)
        self.tmp.cleanup()

    def start(self, args=()):
        self.driver = WebDriver(self.env, args)
        # The page has loaded its module script and rendered into #root.
        self.assertTrue(self.driver.wait_for(
            "const r = document.getElementById('root'); return !!r && r.childElementCount > 0"),
            "the page did not render")
        return self.driver

    def test_first_start_cache_bridge_and_policy(self):
        d = self.start()
        db_path = os.path.join(self.root, "data", "dev.halviondesk.app", "cache.db")
        self.assertTrue(os.path.isfile(db_path))
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as db:
            names = {r[0] for r in db.execute("SELECT name FROM sqlite_master")}
            mode = db.execute("PRAGMA journal_mode").fetchone()[0]
        self.assertLessEqual({"resources", "resources_fts", "secret_stores", "secrets", "secrets_fts", "audit"}, names)
        self.assertEqual(mode, "wal")
        self.assertEqual(os.stat(os.path.dirname(db_path)).st_mode & 0o777, 0o700)

        self.assertTrue(d.script("return location.href").startswith("halvion://localhost/"))
        self.assertEqual(d.script("return document.title"), "Halvion Desk")

        answer = d.invoke("providers")
        self.assertEqual(answer["ok"], True, answer)
        self.assertIsInstance(answer["value"], list)
        for p in answer["value"]:
            self.assertEqual(set(p), {"kind", "name", "capabilities"})
        # Both providers are registered at start-up; Google Cloud never is.
        self.assertEqual(sorted(p["kind"] for p in answer["value"]), ["aws", "azure"])

        # The policy is in force: no eval, no fetch outside the bridge.
        self.assertEqual(d.script("try { eval('1'); return 'allowed' } catch (e) { return 'blocked' }"), "blocked")
        self.assertEqual(d.async_script(
            "const done = arguments[0]; fetch('/index.html').then(() => done('allowed'), () => done('blocked'))"),
            "blocked")

        cases = [
            ("Providers", {}, "Command Providers not found"),
            ("providers ", {}, "Command providers  not found"),
            ("plugin:clipboard-manager|read_text", {}, "Command plugin:clipboard-manager|read_text not allowed by ACL"),
            ("plugin:deep-link|register", {"protocol": "x"}, "Command plugin:deep-link|register not allowed by ACL"),
            ("plugin:opener|reveal_item_in_dir", {"path": "/"}, "Command plugin:opener|reveal_item_in_dir not allowed by ACL"),
            ("plugin:window|set_size", {}, "Command plugin:window|set_size not allowed by ACL"),
            ("plugin:opener|open_url", {"url": "file:///etc/passwd"}, "Not allowed to open url file:///etc/passwd"),
            ("plugin:opener|open_url", {"url": "javascript:alert(1)"}, "Not allowed to open url javascript:alert(1)"),
        ]
        for cmd, args, text in cases:
            self.assertEqual(d.invoke(cmd, args), {"ok": False, "error": text}, cmd)

        self.assertEqual(d.invoke("plugin:deep-link|get_current"), {"ok": True, "value": None})
        self.assertEqual(d.invoke("plugin:clipboard-manager|write_text", {"text": "copied"}), {"ok": True, "value": None})
        listen = d.invoke("plugin:event|listen", {"event": "deep-link://new-url", "target": {"kind": "Any"}})
        self.assertEqual(listen["ok"], True)
        self.assertIsInstance(listen["value"], int)
        # A command error is an object with kind and message.
        err = d.invoke("log_templates", {"provider": "gcp"})
        self.assertEqual(err, {"ok": False, "error": {"kind": "other", "message": "gcp is not enabled"}})

        # Navigation away from the page and new windows are refused.
        self.assertIsNone(d.script("return window.open('https://example.com/')"))
        d.script("location.href = 'https://example.com/'")
        time.sleep(0.5)
        self.assertTrue(d.script("return location.href").startswith("halvion://localhost/"))

    def test_second_start_hands_over_its_deep_link(self):
        d = self.start()
        d.script("window.__seen = []; const orig = window.__ipcEmit;"
                 "window.__ipcEmit = (e, p) => { window.__seen.push([e, p]); if (orig) orig(e, p); };")
        # Without a link: focus only, no event.
        t0 = time.time()
        r = subprocess.run([BINARY], env=self.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        # With a link of another scheme: ignored too.
        r = subprocess.run([BINARY, "https://example.com/x"], env=self.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run([BINARY, LINK], env=self.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.time() - t0, 20)
        seen = d.wait_for("return window.__seen.length ? window.__seen : null")
        self.assertEqual(seen, [["deep-link://new-url", [LINK]]])
        self.assertEqual(d.invoke("plugin:deep-link|get_current"), {"ok": True, "value": [LINK]})

    def test_screenshot_shows_the_page(self):
        d = self.start()
        # Where the page sits on the screen, in device pixels.
        box = d.script("return [window.screenX, window.screenY, window.innerWidth, window.innerHeight]")
        self.assertGreaterEqual(box[2], 900)
        self.assertGreaterEqual(box[3], 560)
        self.assertTrue(shows_the_page(screen_until(box, shows_the_page)))

    def test_theme_switch_changes_the_theme_and_the_window_stays(self):
        d = self.start()
        box = d.script("return [window.screenX, window.screenY, window.innerWidth, window.innerHeight]")
        # The theme once the switch has run to its end (the root element has no switching class left).
        settled = "const r = document.documentElement; return r.className === '' && r.getAttribute('data-theme')"
        self.assertEqual(d.script(settled), "light")
        light = brightness(screen_until(box, shows_the_page))
        # With the default renderer the page reveals the new theme with a view transition; without
        # it the view has no compositing, so the page is given none and cross-fades instead.
        has_transition = d.script("return typeof document.startViewTransition === 'function'")
        self.assertEqual(has_transition, self.DMABUF_RENDERER)
        path_class = "theme-switching" if has_transition else "theme-fade"

        # Every class the root element takes on, however briefly.
        d.script("window.__rootClasses = new Set(); new MutationObserver(() => "
                 "document.documentElement.classList.forEach((c) => window.__rootClasses.add(c)))"
                 ".observe(document.documentElement, {attributes: true, attributeFilter: ['class']})")
        toggle = d.request("POST", f"/session/{d.session}/element",
                           {"using": "css selector", "value": "[data-theme-toggle]"})
        element = next(iter(toggle.values()))
        d.request("POST", f"/session/{d.session}/element/{element}/click", {})
        self.assertEqual(d.wait_for(settled), "dark")
        self.assertEqual(d.script("return [...window.__rootClasses]"), [path_class])
        self.assertEqual(d.script("return localStorage.getItem('theme')"), "dark")
        dark = brightness(screen_until(box, lambda pixels: brightness(pixels) < light / 2))
        self.assertLess(dark, light / 2, (light, dark))

        # The program is still there and answers; a second press goes back.
        self.assertEqual(d.invoke("providers")["ok"], True)
        d.request("POST", f"/session/{d.session}/element/{element}/click", {})
        self.assertEqual(d.wait_for(settled), "light")
        again = brightness(screen_until(box, lambda pixels: brightness(pixels) > light * 0.9))
        self.assertGreater(again, light * 0.9, (light, again))

    def test_window_size_and_minimum(self):
        d = self.start()
        self.assertEqual(d.script("return [window.innerWidth, window.innerHeight]"), [1280, 820])
        # A resize the minimum allows is honoured, so the next one is a real test of the minimum.
        d.request("POST", f"/session/{d.session}/window/rect", {"width": 1000, "height": 700})
        time.sleep(0.5)
        self.assertEqual(d.script("return [window.innerWidth, window.innerHeight]"), [1000, 700])
        d.request("POST", f"/session/{d.session}/window/rect", {"width": 400, "height": 300})
        time.sleep(0.5)
        w, h = d.script("return [window.innerWidth, window.innerHeight]")
        self.assertGreaterEqual(w, 900)
        self.assertGreaterEqual(h, 560)

    def test_double_click_on_the_top_bar_toggles_maximized(self):
        wm = WindowManager(self.root)
        self.addCleanup(wm.close)
        d = self.start()
        wid = window_id()
        maximized = lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in window_property(wid, "_NET_WM_STATE")
        inner_width = lambda: d.script("return window.innerWidth")
        # A bare spot of the top bar, just past its search button, and the middle of its theme button.
        spots = ("const bar = document.querySelector('[data-drag-region]'); if (!bar) return null;"
                 "const mid = (r) => Math.round(r.top + r.height / 2);"
                 "const s = bar.querySelector('.topbar-search').getBoundingClientRect();"
                 "const b = bar.querySelector('[data-theme-toggle]').getBoundingClientRect();"
                 "return [[Math.round(s.right) + 6, mid(s)], [Math.round(b.left + b.width / 2), mid(b)]]")
        bare, _ = d.wait_for(spots)
        self.assertEqual(d.script("return document.elementFromPoint(...arguments).className", *bare), "topbar")
        normal = inner_width()
        self.assertFalse(maximized())

        double_click(d, *bare)
        self.assertTrue(self.settles(maximized), window_property(wid, "_NET_WM_STATE"))
        self.assertTrue(self.settles(lambda: inner_width() > normal), (normal, inner_width()))
        save_screen("maximized")

        # A double-click on a control of the bar is the control's own (two presses of the theme
        # button), not the window's.
        _, theme = d.script(spots)
        d.script("window.__themes = []; new MutationObserver(() => window.__themes.push("
                 "document.documentElement.dataset.theme)).observe(document.documentElement, "
                 "{attributes: true, attributeFilter: ['data-theme']})")
        double_click(d, *theme, until_seen=False)
        self.assertTrue(d.wait_for("return window.__themes.length > 0"))
        time.sleep(1)
        self.assertTrue(maximized())

        double_click(d, *bare)
        self.assertTrue(self.settles(lambda: not maximized()), window_property(wid, "_NET_WM_STATE"))
        self.assertTrue(self.settles(lambda: inner_width() == normal), (normal, inner_width()))

    def settles(self, check, timeout=10):
        deadline = time.time() + timeout
        while not check():
            if time.time() > deadline:
                return False
            time.sleep(0.1)
        return True

    def test_window_carries_the_icon_under_any_program_name(self):
        global BINARY
        renamed = os.path.join(self.root, "renamed-desk")
        os.symlink(BINARY, renamed)
        original, BINARY = BINARY, renamed
        try:
            self.start()
        finally:
            BINARY = original
        wid = window_id()
        self.assertIn('"renamed-desk"', window_property(wid, "WM_CLASS"))
        # Drawn on a worker, the icon arrives a moment after the window.
        self.settles(lambda: (32, 32) in window_icons(wid))
        icons = window_icons(wid)
        self.assertLessEqual({(16, 16), (32, 32), (48, 48), (256, 256)}, set(icons), sorted(icons))
        # The logo: a violet square, its corners rounded away, a white cloud in the middle.
        pixels = icons[(32, 32)]
        argb = lambda x, y: pixels[y * 32 + x]
        alpha, red, green, blue = [(argb(4, 16) >> s) & 0xFF for s in (24, 16, 8, 0)]
        self.assertEqual(alpha, 255)
        self.assertGreater(blue, green + 80)
        self.assertGreater(red, green + 20)
        self.assertEqual(argb(0, 0) >> 24, 0)

    def test_first_start_with_a_link_makes_it_current(self):
        d = self.start(args=[LINK])
        self.assertEqual(d.invoke("plugin:deep-link|get_current"), {"ok": True, "value": [LINK]})

    def test_open_url_uses_the_system_handler(self):
        # A stand-in handler for the sibling application's scheme, in the test's own XDG folders.
        out = os.path.join(self.root, "opened.txt")
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        script = os.path.join(self.root, "handler.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\numask > {out}.umask\nenv > {out}.env\nprintf %s "$1" > {out}\n')
        os.chmod(script, 0o755)
        with open(os.path.join(apps, "pellori-test.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Pellori test\nExec={script} %u\n"
                    "MimeType=x-scheme-handler/pellori;\nNoDisplay=true\n")
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/pellori=pellori-test.desktop\n")
        d = self.start()
        url = "pellori://cluster/prod?namespace=web"
        self.assertEqual(d.invoke("plugin:opener|open_url", {"url": url}), {"ok": True, "value": None})
        deadline = time.time() + 10
        while not os.path.exists(out) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)
        with open(out) as f:
            self.assertEqual(f.read(), url)
        # The program keeps its own files private; the handler it starts gets the user's mask back.
        user_mask = os.umask(0o022)
        os.umask(user_mask)
        with open(out + ".umask") as f:
            self.assertEqual(int(f.read(), 8), user_mask)
        # Nor does it inherit how the program's web view paints.
        with open(out + ".env") as f:
            self.assertNotIn("WEBKIT_SKIA_ENABLE_CPU_RENDERING=", f.read())

    def test_broken_data_folder_fails_start_up(self):
        blocker = os.path.join(self.root, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        env = program_env(self.root, data_home=blocker, dmabuf_renderer=self.DMABUF_RENDERER)
        r = subprocess.run([BINARY], env=env, capture_output=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"Failed to setup app: error encountered during setup hook: ", r.stderr)

    def test_killed_first_instance_is_replaced(self):
        env = dict(self.env)
        first = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sock = os.path.join(env["XDG_RUNTIME_DIR"], "dev.halviondesk.app", "instance.sock")
        deadline = time.time() + 20
        while not os.path.exists(sock) and time.time() < deadline:
            time.sleep(0.05)
        first.kill()
        first.wait()
        self.assertTrue(os.path.exists(sock))
        # The next start becomes the first instance (it stays up instead of handing over).
        d = self.start()
        self.assertEqual(d.invoke("providers")["ok"], True)

    def test_azure_commands_against_a_fake_cloud(self):
        fake = FakeAzure()
        self.addCleanup(fake.close)
        with open(os.path.join(self.root, "bin", "az"), "w") as f:
            f.write('#!/bin/sh\nif [ "$1 $2" = "account list" ]; then\n'
                    '  echo \'[{"id":"sub-1","name":"One","tenantId":"t-1","isDefault":true}]\'; exit 0; fi\n'
                    'echo \'{"accessToken":"fake-token","expires_on":9999999999}\'\n')
        self.env.update(AZURE_CONFIG_DIR=os.path.join(self.root, "home", "azure"),
                        HALVION_AZURE_RESOURCE_MANAGER_URL=fake.url, HALVION_AZURE_LOG_ANALYTICS_URL=fake.url,
                        HALVION_AZURE_KEY_VAULT_URL=fake.url)
        d = self.start()
        azure = {"provider": "azure", "accountIds": ["sub-1"]}
        self.assertEqual(d.invoke("sync_inventory", azure), {"ok": True, "value": 2})
        stores = d.invoke("sync_stores", azure)
        self.assertEqual(stores["ok"], True, stores)
        self.assertEqual([(s["name"], s["endpoint"]) for s in stores["value"]], [("kv1", fake.url + "/kv1")])
        store_id = stores["value"][0]["id"]
        self.assertEqual(d.invoke("sync_secrets", {"storeId": store_id}), {"ok": True, "value": 2})
        value = d.invoke("secret_value", {"storeId": store_id, "name": "db-password"})
        self.assertEqual(value["ok"], True, value)
        self.assertEqual((value["value"]["name"], value["value"]["version"], value["value"]["value"]),
                         ("db-password", "v1", "hunter2"))
        sources = d.invoke("list_log_sources", azure)
        self.assertEqual([s["name"] for s in sources["value"]], ["w1"], sources)
        result = d.invoke("query_logs", {"source": sources["value"][0], "query": "AppRequests", "timespan": "PT1H"})
        self.assertEqual(result["ok"], True, result)
        self.assertEqual(result["value"]["rows"], [["2024-05-01T10:00:01Z"]])
        # Every request reached the fake, each with a token.
        self.assertEqual(len(fake.requests), 7)
        self.assertTrue(all(auth == "Bearer fake-token" for _, _, auth in fake.requests), fake.requests)
        # The value is in no file the program wrote.
        for folder, _, files in os.walk(os.path.join(self.root, "data")):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(b"hunter2", f.read(), name)

    def test_resource_deep_link_opens_the_synced_resource(self):
        fake = FakeAzure()
        self.addCleanup(fake.close)
        with open(os.path.join(self.root, "bin", "az"), "w") as f:
            f.write('#!/bin/sh\nif [ "$1 $2" = "account list" ]; then\n'
                    '  echo \'[{"id":"sub-1","name":"One","tenantId":"t-1","isDefault":true}]\'; exit 0; fi\n'
                    'echo \'{"accessToken":"fake-token","expires_on":9999999999}\'\n')
        self.env.update(HALVION_AZURE_RESOURCE_MANAGER_URL=fake.url, HALVION_AZURE_LOG_ANALYTICS_URL=fake.url,
                        HALVION_AZURE_KEY_VAULT_URL=fake.url)
        d = self.start()
        self.assertEqual(d.invoke("sync_inventory", {"provider": "azure", "accountIds": ["sub-1"]}), {"ok": True, "value": 2})
        selected = "const h = document.querySelector('.detail-head'); return h ? h.textContent : null"

        # Handed over by a second start while the page shows another view.
        d.script("document.querySelector('.nav-row:nth-child(3)').click()")
        r = subprocess.run([BINARY, "halviondesk://resource?name=VM1"], env=self.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(d.wait_for(selected), "vm1")
        self.assertEqual(d.script("return document.querySelector('.nav-row.on').textContent"), "Resources")
        self.assertEqual(d.script("return document.querySelector('tr.on td').textContent"), "vm1")
        # A link to nothing synced leaves a notice; its text is shown as text, never run.
        link = "halviondesk://resource?name=%3Cimg%20src%3Dx%20onerror%3D%22window.__ran%3D1%22%3E"
        subprocess.run([BINARY, link], env=self.env, capture_output=True, timeout=30, check=True)
        title = d.wait_for("const t = document.querySelector('.problem-title'); return t ? t.textContent : null")
        self.assertEqual(title, '<img src=x onerror="window.__ran=1"> is not in the synced resources')
        self.assertEqual(d.script("return [window.__ran === undefined, document.querySelectorAll('img[src=x]').length]"), [True, 0])
        save_screen("resource-link")

        # The link a first start was given is read at mount; the cache is the one synced above.
        d.close()
        self.driver = None
        vm = "/SUBSCRIPTIONS/SUB-1/resourceGroups/g/providers/Microsoft.Compute/virtualMachines/VM1"
        d = self.start(args=[f"halviondesk://resource?id={vm}"])
        self.assertEqual(d.wait_for(selected), "vm1")


class WindowTestWithoutDmabufRenderer(WindowTest):
    DMABUF_RENDERER = False


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: window_test.py /path/to/halvion-desk")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
