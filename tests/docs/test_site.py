"""The built documentation site as a reader's browser shows it.

Serves docs/_build/html over http://127.0.0.1 (the search needs http), opens
it in headless Chromium driven through the Chrome DevTools Protocol, and
checks that the index, two user-guide pages, an API page and a gallery page load
without console errors and with every image decoded, and that the site's
search finds ``Model.forecast``; and that every public class and function has
its page in the API reference. Screenshots of the pages go to
docs/_build/screenshots/. Run by scripts/docs.sh after the build.
"""

import base64
import functools
import http.server
import inspect
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import pytest
import websocket

import drelmodel

BUILD = Path(__file__).resolve().parents[2] / "docs" / "_build"
SITE = BUILD / "html"
SCREENSHOTS = BUILD / "screenshots"
WIDTH, HEIGHT, MAX_HEIGHT = 1280, 900, 4000

# page name: (path in the site, whether it holds pictures made by the build)
PAGES = {
    "index": ("index.html", False),
    "guide": ("guide/data.html", True),
    "verification": ("guide/verification.html", True),
    "api": ("api/generated/drelmodel.Model.html", False),
    "gallery": ("auto_gallery/plot_rainibk.html", True),
}


class DevTools:
    """A connection to one page target of Chromium: commands, and the events
    that arrive meanwhile."""

    def __init__(self, url):
        self.socket = websocket.create_connection(url, timeout=60, suppress_origin=True)
        self.last_id = 0
        self.events = []

    def call(self, method, **params):
        """Sends a command and returns its result, keeping the events that
        arrive before it."""
        self.last_id += 1
        self.socket.send(json.dumps({"id": self.last_id, "method": method, "params": params}))
        while True:
            message = self.receive()
            if message.get("id") == self.last_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]

    def receive(self):
        message = json.loads(self.socket.recv())
        if "method" in message:
            self.events.append(message)
        return message

    def wait_for(self, event, timeout=60.0):
        """Waits for an event named `event` among those kept: since the
        connection opened or `events` was last cleared."""
        deadline = time.monotonic() + timeout
        while not any(e["method"] == event for e in self.events):
            if time.monotonic() > deadline:
                raise TimeoutError(event)
            self.receive()

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page, promises awaited."""
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def errors(self):
        """The console errors, uncaught exceptions and failed loads reported so far."""
        found = []
        for event in self.events:
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
                found.append(" ".join(str(a.get("value", a.get("description"))) for a in params["args"]))
            elif method == "Runtime.exceptionThrown":
                found.append(params["exceptionDetails"].get("exception", {}).get("description", "exception"))
            elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                found.append(f"{params['entry']['text']} {params['entry'].get('url', '')}")
        return found


@pytest.fixture(scope="module")
def site():
    """The built site served on 127.0.0.1; yields its base URL."""
    if not (SITE / "index.html").exists():
        pytest.fail(f"no site in {SITE}: build it with bash scripts/docs.sh")

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(SITE)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


def debugging_port(profile, process, timeout=30.0):
    """The port Chromium chose for the DevTools protocol, from its profile."""
    active = profile / "DevToolsActivePort"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"chromium exited with {process.returncode}")
        if active.exists() and active.read_text().strip():
            return int(active.read_text().split()[0])
        time.sleep(0.1)
    raise TimeoutError("chromium did not open its debugging port")


@pytest.fixture(scope="module")
def browser():
    """A headless Chromium with one page, connected through DevTools."""
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if binary is None:
        pytest.fail("chromium is not installed: bash scripts/setup.sh --docs")
    # Chromium's helper processes (renderers, the crash handler) may still
    # write to the profile as the browser exits: the browser runs in a
    # session of its own, which is ended whole, and what a straggler leaves
    # behind does not fail the cleanup.
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        process = subprocess.Popen(
            [binary, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--disable-extensions", "--remote-debugging-port=0", f"--user-data-dir={profile}",
             f"--window-size={WIDTH},{HEIGHT}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            port = debugging_port(Path(profile), process)
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list") as response:
                targets = json.load(response)
            page = DevTools(next(t for t in targets if t["type"] == "page")["webSocketDebuggerUrl"])
            for domain in ("Page", "Runtime", "Log"):
                page.call(f"{domain}.enable")
            page.call("Emulation.setDeviceMetricsOverride", width=WIDTH, height=HEIGHT,
                      deviceScaleFactor=1, mobile=False)
            yield page
            page.socket.close()
        finally:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=30)


def open_page(page, url):
    """Loads `url` and waits for its load event; the page's events start afresh."""
    page.events.clear()
    page.call("Page.navigate", url=url)
    page.wait_for("Page.loadEventFired")


def images(page):
    """Each image of the page, loaded eagerly and decoded: (src, natural width)."""
    return page.evaluate("""
        Promise.all(Array.from(document.images).map(img => {
            img.loading = "eager";
            return img.decode().catch(() => null).then(() => [img.currentSrc || img.src, img.naturalWidth]);
        }))""")


def screenshot(page, name):
    """The whole page (up to MAX_HEIGHT pixels) as docs/_build/screenshots/NAME.png."""
    height = min(page.evaluate("document.documentElement.scrollHeight"), MAX_HEIGHT)
    shot = page.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                     clip=dict(x=0, y=0, width=WIDTH, height=height, scale=1))
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    (SCREENSHOTS / f"{name}.png").write_bytes(base64.b64decode(shot["data"]))


@pytest.mark.parametrize("name", sorted(PAGES))
def test_page_loads_without_errors_and_its_images_show(name, site, browser):
    path, has_pictures = PAGES[name]
    open_page(browser, site + path)
    shown = images(browser)
    time.sleep(0.5)  # late console messages
    screenshot(browser, name)
    assert browser.errors() == []
    assert browser.evaluate("document.querySelector('main h1') !== null")
    assert [src for src, width in shown if width == 0] == []
    assert not has_pictures or shown, f"{path} shows no picture"


def search_results(page, timeout=60.0):
    """The links of the search page's results once the search has finished
    (it then writes its summary)."""
    deadline = time.monotonic() + timeout
    while not page.evaluate("document.querySelector('#search-results .search-summary')?.textContent || ''"):
        if time.monotonic() > deadline:
            raise TimeoutError("the search did not finish")
        time.sleep(0.2)
    return page.evaluate("Array.from(document.querySelectorAll('#search-results li a'), a => a.href)")


def test_search_finds_model_forecast(site, browser):
    open_page(browser, site + "search.html?q=Model.forecast")
    links = search_results(browser)
    screenshot(browser, "search")
    assert browser.errors() == []
    assert any(link.split("#")[-1] == "drelmodel.Model.forecast" for link in links), links


def public_objects():
    """Qualified names of the classes and functions the package exports, and
    those of its public modules that the package does not export itself
    (those have their page under the package's name)."""
    for name in drelmodel.__all__:
        if callable(getattr(drelmodel, name)):
            yield f"drelmodel.{name}"
    for module in [getattr(drelmodel, n) for n in drelmodel.__all__ if inspect.ismodule(getattr(drelmodel, n))]:
        for name in module.__all__:
            obj = getattr(module, name)
            if callable(obj) and getattr(drelmodel, name, None) is not obj:
                yield f"{module.__name__}.{name}"


@pytest.mark.parametrize("qualified", sorted(public_objects()))
def test_every_public_name_has_its_page(qualified):
    assert (SITE / "api" / "generated" / f"{qualified}.html").exists()
