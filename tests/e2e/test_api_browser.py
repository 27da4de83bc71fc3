"""The status page in a real browser: headless Chromium (Debian's chromium)
loads / from the real binary mining against the development node, and from
the real server serving a three-device record. The rendered page (read with
--dump-dom) has a row per device, a drawn chart, the node's own accepted
count, text from outside shown as text and never as markup; a screenshot is
saved (TAMRIX_API_SCREENSHOT names where, for docs/api-status-page.png)."""

import html.parser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

from api_harness import ApiClient, api_settled, freeze_accepted, wait_until
from harness import NONCE_SCAN, SLOWDOWN, MinerTestCase, free_port, mining_args

EASY = ("--zero-bits", 12)
FIXTURE = os.path.join(os.path.dirname(os.path.dirname(NONCE_SCAN)), "api", "api_page_fixture") if NONCE_SCAN else ""
WINDOW = (1280, 900)
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--hide-scrollbars", "--run-all-compositor-stages-before-draw"]


def chromium(url, *extra, budget_ms=5000):
    """Runs headless Chromium on the page with a fresh profile; its stdout."""
    profile = tempfile.mkdtemp(prefix="tamrix-chromium-")
    try:
        run = subprocess.run(["chromium"] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile,
                                                              "--virtual-time-budget=%d" % budget_ms] +
                             list(extra) + [url],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    if run.returncode != 0:
        raise AssertionError("chromium exited %d: %s" % (run.returncode, run.stderr[-2000:]))
    return run.stdout


class Element:
    def __init__(self, tag, attrs, parent):
        self.tag = tag
        self.attrs = dict(attrs)
        self.parent = parent
        self.children = []
        self.text = ""

    def all_text(self):
        return self.text + "".join(child.all_text() for child in self.children)

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def find(self, tag=None, cls=None, **attrs):
        return [e for e in self.walk()
                if (tag is None or e.tag == tag) and (cls is None or cls in e.attrs.get("class", "").split())
                and all(e.attrs.get(k.replace("_", "-")) == v for k, v in attrs.items())]

    def by_id(self, ident):
        found = self.find(id=ident)
        if len(found) != 1:
            raise AssertionError("%d elements with id %s" % (len(found), ident))
        return found[0]


class DomReader(html.parser.HTMLParser):
    """The dumped DOM as a tree of Elements."""
    VOID = {"meta", "br", "img", "input", "link", "hr", "source"}

    def __init__(self, text):
        super().__init__()
        self.root = Element("#root", [], None)
        self.here = self.root
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.here)
        self.here.children.append(element)
        if tag not in self.VOID:
            self.here = element

    def handle_startendtag(self, tag, attrs):
        self.here.children.append(Element(tag, attrs, self.here))

    def handle_endtag(self, tag):
        node = self.here
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.here = node.parent

    def handle_data(self, data):
        self.here.children.append(Element("#text", [], self.here))
        self.here.children[-1].text = data


def png_facts(path):
    """(width, height, distinct byte values of the image data) of a PNG."""
    with open(path, "rb") as image:
        data = image.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is no PNG" % path)
    width, height = struct.unpack(">II", data[16:24])
    at, compressed = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            compressed += data[at + 8:at + 8 + length]
        at += 12 + length
    return width, height, len(set(zlib.decompress(compressed)))


def chart_points(svg):
    polyline = svg.find("polyline")[0]
    return [tuple(float(v) for v in pair.split(",")) for pair in polyline.attrs["points"].split()]


class StatusPageInChromium(MinerTestCase):
    def setUp(self):
        super().setUp()
        if shutil.which("chromium") is None:
            self.skipTest("chromium is not installed (tools/install-deps.sh installs it)")

    def screenshot_path(self):
        wanted = os.environ.get("TAMRIX_API_SCREENSHOT")
        if wanted:
            return wanted
        folder = tempfile.mkdtemp(prefix="tamrix-screenshot-")
        self.addCleanup(shutil.rmtree, folder, True)
        return os.path.join(folder, "status-page.png")

    def test_the_page_of_a_mining_miner(self):
        node = self.start_node(*EASY)
        port = free_port()
        miner = self.start_miner(mining_args(node.url, threads=1) + ["--api-bind", str(port)])
        api = ApiClient(port)
        # Two 10-second spans of history make a chart of three points.
        wait_until(lambda: len(api.summary()["devices"][0]["rate_history"]) >= 2, 60 * SLOWDOWN,
                   "two spans of rate history")
        accepted = freeze_accepted(node, 3, 60 * SLOWDOWN)
        wait_until(lambda: api_settled(api, accepted), 30 * SLOWDOWN, "the record's accepted count")

        page = DomReader(chromium("http://127.0.0.1:%d/" % port, "--dump-dom")).root
        body = page.find("body")[0]
        self.assertEqual(body.attrs.get("data-loaded"), "1", "the page never showed /summary")
        self.assertEqual(page.by_id("blocks-accepted").all_text(), str(accepted))
        self.assertEqual(node.stats()["accepted"], accepted)
        rows = page.find("tr", cls="device-row")
        self.assertEqual([(r.attrs["data-kind"], r.attrs["data-index"]) for r in rows], [("CPU", "0")])
        svg = rows[0].find("svg", cls="rate-chart")[0]
        points = chart_points(svg)
        self.assertGreaterEqual(int(svg.attrs["data-points"]), 3)
        self.assertEqual(len(points), int(svg.attrs["data-points"]))
        self.assertTrue(all(0 <= x <= 180 and 0 <= y <= 40 for x, y in points), points)
        self.assertLess(min(y for _, y in points), 39, "a chart of a hashing device is not flat at zero")
        self.assertRegex(rows[0].all_text(), r"\d\.\d\d [kMG]H/s")
        self.assertIn("answering", page.by_id("node-state").all_text())
        self.assertEqual(page.by_id("node-height").all_text(), str(node.stats()["height"] + 1))
        block_rows = page.find("tr", cls="block-row")
        self.assertEqual(len(block_rows), min(10, len(api.summary()["blocks"]["found"])))

        shot = self.screenshot_path()
        chromium("http://127.0.0.1:%d/" % port, "--window-size=%d,%d" % WINDOW, "--screenshot=" + shot)
        width, height, distinct = png_facts(shot)
        self.assertEqual((width, height), WINDOW)
        self.assertGreater(distinct, 16, "the screenshot is blank")
        self.stop_miner(miner)

    def test_three_devices_a_token_and_text_that_is_no_markup(self):
        if not os.access(FIXTURE, os.X_OK):
            self.skipTest("api_page_fixture is not built")
        port = free_port()
        token = "page-token-9"
        fixture = subprocess.Popen([FIXTURE, str(port), token], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        self.addCleanup(fixture.communicate)  # closing stdin ends it
        self.assertEqual(fixture.stdout.readline(), "serving\n", fixture.stderr.read() if fixture.poll() else "")

        # Without the token the page says what it wants, and shows no data.
        page = DomReader(chromium("http://127.0.0.1:%d/" % port, "--dump-dom")).root
        self.assertIn("#token=", page.by_id("notice").all_text())
        self.assertEqual(page.find("tr", cls="device-row"), [])

        page = DomReader(chromium("http://127.0.0.1:%d/#token=%s" % (port, token), "--dump-dom")).root
        self.assertEqual(page.find("title")[0].all_text(), "tamrix-miner", "a text from outside ran as script")
        rows = page.find("tr", cls="device-row")
        self.assertEqual([(r.attrs["data-kind"], r.attrs["data-index"]) for r in rows],
                         [("GPU", "0"), ("GPU", "2"), ("CPU", "0")])
        for row in rows:
            self.assertEqual(len(chart_points(row.find("svg", cls="rate-chart")[0])), 31)
            self.assertEqual(row.find("img"), [])
        self.assertIn('<img src=x onerror="document.title=\'owned\'">', rows[1].all_text())
        gpu0 = rows[0].all_text()
        for shown in ("GPU 0", "0000:65:00.0", "83 \u00b0C", "213 W", "hot", "1.50 GH/s", "1.25 GH/s"):
            self.assertIn(shown, gpu0)
        self.assertEqual(rows[1].find("td", cls="temperature")[0].all_text(), "\u2013")
        self.assertIn("backing off", rows[1].all_text())
        self.assertIn("mining", rows[2].all_text())
        self.assertEqual([page.by_id(i).all_text() for i in ("blocks-accepted", "blocks-refused", "blocks-lost")],
                         ["5", "3", "1"])
        verdicts = [r.find("span", cls="pill")[0].all_text() for r in page.find("tr", cls="block-row")]
        self.assertEqual(verdicts, ["pending", "lost", "accepted", "refused", "accepted"])
        self.assertEqual(len(page.find("script")), 1, "only the page's own script")
        self.assertIn("<script>document.title='owned'</script>", page.by_id("blocks").all_text())
        self.assertIn("holding", page.by_id("node-longpoll").all_text())
        self.assertIn("http://user:xxxx@node.example:8332", page.by_id("node-url").all_text())


if __name__ == "__main__":
    sys.exit(__import__("unittest").main())
