#!/usr/bin/python3
"""The viewer's page in a real headless browser.

Starts `vrx-runner --serve 127.0.0.1:0` on the showcase model, opens the page
in Chromium through ChromeDriver and checks what a user sees and does: the
frame counter advancing, the Mandelbrot frame loaded at 128 x 128, item 12
set to 42 and mirrored into item 11, the listened event sent with 42 and the
reply event with 42 in the event list, item 16 plotted at its commits' times after a reload
and on the chart (axes, its points, a value under the pointer),
the clock ending at the recorded duration, and a finished session downloaded as
scenario.cfg and expected.trace that a batch run replays to the same trace.
Saves a screenshot of the running page.

Then a session rewound to just before its event (the page shows the batch run's values
there, the reply is gone) and, on the reload fixture's model, a broken rebuild refused with
its line while the session goes on, and a rebuild with another constant taken: its value
shows and the note names the first trace line that changed; a click on the middle of the
time line then rewinds to half the session's time. Saves screenshots.

Usage: viewer_page_test.py RUNNER PLUGIN_DIR EXAMPLES_DIR OUT_DIR FIXTURE_DIR MODELS_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

GROUP = "d9eb3fc6-b9f6-4ff0-a46b-7c318b5dc719"
LISTENED = "3fb0949e-e8bb-4761-9442-498412daa5c9"
REPLY = "12ec2e58-1634-4462-857d-218bbdbee673"


def find(program, setting):
    path = os.environ.get(setting) or shutil.which(program)
    if not path:
        sys.exit(f"viewer page test: no {program} on PATH (set {setting}, or run scripts/setup)")
    return path


def browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = find("chromium", "VRX_CHROMIUM")
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,1100", f"--user-data-dir={downloads}/profile"):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service(find("chromedriver", "VRX_CHROMEDRIVER")), options=options)


def value(driver, item):
    return driver.find_element(By.CSS_SELECTOR, f"#item-{item} td.value").text


def wait_for(driver, what, condition, seconds=20):
    # A row read while a hello rebuilds the table is stale: read it again.
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.05,
                             ignored_exceptions=[StaleElementReferenceException]).until(lambda d: condition(d))
    except TimeoutException:
        shown = {i: driver.execute_script(f"const e = document.getElementById('{i}'); return e && e.textContent")
                 for i in ("clock", "state", "note")}
        sys.exit(f"viewer page test: timed out waiting for {what}; the page shows {shown}")


def downloaded(folder, name, seconds=20):
    path = os.path.join(folder, name)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
            with open(path) as f:
                return f.read()
        time.sleep(0.05)
    sys.exit(f"viewer page test: {name} was not downloaded")


def main():
    runner, plugins, examples, out, fixtures, models = sys.argv[1:7]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vrx-viewer-page-")
    served = subprocess.Popen([runner, "--serve", "127.0.0.1:0", "--speed", "5", "--plugins", plugins,
                               os.path.join(examples, "showcase")], stdout=subprocess.PIPE, text=True)
    driver = None
    try:
        line = served.stdout.readline().strip()
        prefix = "viewer: open "
        assert line.startswith(prefix + "http://127.0.0.1:"), line
        url = line[len(prefix):]
        driver = browser(work)
        driver.get(url)
        wait_for(driver, "the stream", lambda d: d.find_element(By.ID, "state").text.startswith("live"))
        # The page starts from the trace so far: the model's name and the load line.
        wait_for(driver, "the model's name", lambda d: d.find_element(By.ID, "model").text == "vrx viewer: showcase")
        wait_for(driver, "the trace", lambda d: "load plugin showcase: libshowcase.so" in d.find_element(By.ID, "trace").text)

        # The frame counter (item 16) advances on its own.
        first = int(wait_for(driver, "a frame", lambda d: value(d, 16) not in ("", "0") and value(d, 16)))
        wait_for(driver, "the next frame", lambda d: int(value(d, 16)) > first)

        # The Mandelbrot frame (item 15) is shown at its size, 128 x 128.
        def frame_loaded(d):
            return d.execute_script(
                "const i = document.getElementById('image-15');"
                "return i && i.complete && i.naturalWidth === 128 && i.naturalHeight === 128;")
        wait_for(driver, "the Mandelbrot image at 128 x 128", frame_loaded)

        # No set field where a scenario cannot write: text lists and images.
        for item in (18, 14, 15):
            if driver.find_elements(By.CSS_SELECTOR, f"#item-{item} .set input"):
                raise AssertionError(f"item {item} offers a set field that can only be refused")

        # The page's stimuli come after the scenario's own (the last at 2200),
        # so that the rewind below tells them apart.
        wait_for(driver, "the clock past the scenario", lambda d: int(d.find_element(By.ID, "clock").text[2:]) > 2300)

        # A refused value says why beside the field; 42 is mirrored into 11.
        field = driver.find_element(By.CSS_SELECTOR, "#item-12 .set input")
        button = driver.find_element(By.CSS_SELECTOR, "#item-12 .set button")
        field.send_keys("forty-two")
        button.click()
        wait_for(driver, "the refusal", lambda d: "is not a 32-bit integer" in
                 d.find_element(By.CSS_SELECTOR, "#item-12 .why").text)
        field.clear()
        field.send_keys("42")
        button.click()
        wait_for(driver, "item 11 to mirror 42", lambda d: value(d, 11) == "42")

        # The listened event with 42 gets the reply event with 42.
        driver.find_element(By.ID, "group").send_keys(GROUP)
        driver.find_element(By.ID, "event").send_keys(LISTENED)
        driver.find_element(By.ID, "integers").send_keys("42")
        driver.find_element(By.ID, "send").click()
        wait_for(driver, "the reply event", lambda d: f"event {GROUP}/{REPLY} [42]" in d.find_element(By.ID, "events").text)

        # A few more frames for the picture.
        shown = int(wait_for(driver, "a frame", lambda d: value(d, 16).isdigit() and value(d, 16)))
        wait_for(driver, "a few more frames", lambda d: value(d, 16).isdigit() and int(value(d, 16)) >= shown + 3)
        driver.save_screenshot(os.path.join(out, "viewer.png"))

        # A page opened late plots the history it is given, each value at
        # the time of its commit, in time order.
        driver.refresh()
        wait_for(driver, "the stream again", lambda d: d.find_element(By.ID, "state").text.startswith("live"))
        now = int(wait_for(driver, "a frame", lambda d: value(d, 16) not in ("", "0") and value(d, 16)))
        wait_for(driver, "the next frame", lambda d: int(value(d, 16)) > now)
        plotted = driver.execute_script("return state.items.get(16).points")

        # The chart: item 16 ticked joins it, with axes, its points, and a
        # value under the pointer.
        driver.find_element(By.ID, "chart-16").click()
        wait_for(driver, "item 16 on the chart", lambda d: d.execute_script(
            "return chart.graph !== null && chart.graph.getLabels().includes('item 16') && chart.graph.numRows() > 3"))
        # The chart redraws as frames arrive, so its parts are read again
        # until they are read whole (wait_for takes a stale read as not yet).
        wait_for(driver, "the time axis' title", lambda d: d.find_element(
            By.CSS_SELECTOR, "#chart .dygraph-xlabel").text == "virtual time (ms)")
        wait_for(driver, "time axis labels", lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#chart .dygraph-axis-label-x")) >= 2)
        wait_for(driver, "value axis labels", lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#chart .dygraph-axis-label-y")) >= 2)
        column = driver.execute_script("return chart.graph.getLabels().indexOf('item 16')")
        charted = driver.execute_script(
            f"const g = chart.graph, out = [];"
            f"for (let r = 0; r < g.numRows(); ++r) if (g.getValue(r, {column}) !== null) out.push([g.getValue(r, 0), g.getValue(r, {column})]);"
            f"return out;")
        assert charted[:len(plotted)] == plotted[:len(charted)] and len(charted) >= 3, (charted[:5], plotted[:5])
        driver.execute_script("document.getElementById('chart').scrollIntoView()")
        def pointed(d):
            # The pointer is moved onto the canvas the chart shows now: a
            # redraw may have replaced the one found before.
            canvas = d.find_element(By.CSS_SELECTOR, "#chart canvas")
            ActionChains(d).move_to_element_with_offset(canvas, canvas.size["width"] // 4, 0).move_by_offset(3, 0).perform()
            return re.search(r"item 16: -?\d", d.find_element(By.CSS_SELECTOR, "#chart .dygraph-legend").text)
        wait_for(driver, "a value under the pointer", pointed)
        driver.save_screenshot(os.path.join(out, "viewer-chart.png"))

        # Bounded: 25,000 changes more of item 19 leave at most 10,000, the
        # newest whole, and the chart draws them.
        start, count, last = driver.execute_script(
            "const e = state.items.get(19), t0 = (e.points.length ? e.points[e.points.length - 1][0] : 0) + 1;"
            "for (let i = 0; i < 25000; ++i) showValue(19, String(i % 7), false, t0 + i);"
            "return [t0, e.points.length, e.points[e.points.length - 1]];")
        assert count <= 10000, count
        assert last == [start + 24999, 24999 % 7], last
        newest = driver.execute_script("return state.items.get(19).points.slice(-4000)")
        assert newest == [[start + 21000 + i, (21000 + i) % 7] for i in range(4000)], "the newest changes were thinned"
        ActionChains(driver).move_to_element(driver.find_element(By.ID, "trace")).perform()  # off the chart: it takes the new data in
        box = driver.find_element(By.ID, "chart-19")
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", box)
        box.click()
        wait_for(driver, "item 19 on the chart", lambda d: d.execute_script(
            f"return chart.graph.getLabels().includes('item 19') && chart.graph.numRows() >= {count}"))

        # Rewind to just before the event: the page shows what a batch run of
        # the session's stimuli up to then shows, its reply is gone (the
        # scenario's own event at 1700 has one too), and the session waits
        # paused; the event sent again brings the reply back.
        lines = driver.execute_script("return state.trace")
        at = {}
        for line in lines:
            match = re.match(r"t=(\d+) scenario (set 12 42|event)$", line)
            if match and int(match.group(1)) > 2200:  # the page's, after the scenario's own
                at.setdefault(match.group(2), int(match.group(1)))
        assert "set 12 42" in at and "event" in at and at["event"] > at["set 12 42"], at
        rewind_to = at["event"] - 1
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", driver.find_element(By.ID, "timeline"))
        field = driver.find_element(By.ID, "rewindto")
        field.clear()
        field.send_keys(str(rewind_to))
        driver.find_element(By.ID, "rewind").click()
        wait_for(driver, "the rewind's note", lambda d: d.find_element(By.ID, "note").text ==
                 f"rewound to t={rewind_to}; 1 stimuli kept, 1 dropped")
        wait_for(driver, "the clock at the rewound time", lambda d: d.find_element(By.ID, "clock").text == f"t={rewind_to}")
        replies = driver.find_element(By.ID, "events").text.count(f"event {GROUP}/{REPLY} [42]")
        assert replies == 1, f"{replies} replies with 42 after the rewind; only the scenario's own event is left"
        kept = "".join(l + "\n" for l in open(os.path.join(examples, "showcase", "scenario.cfg")).read().splitlines()
                       if l.startswith("at "))
        batch = batch_run(runner, plugins, os.path.join(examples, "showcase"), work,
                          kept + f"at {at['set 12 42']} set 12 42\nduration {rewind_to}\n")
        for item, committed in last_commits(batch).items():
            assert value(driver, item) == committed, f"item {item}: the page shows {value(driver, item)!r}, the batch run {committed!r}"
        # The frame shown is the one at the rewound time (a tick every 500 ms),
        # under an address no frame of the run before had.
        caption = f"item 15: 128 x 128, frame {rewind_to // 500}"
        wait_for(driver, caption, lambda d: d.find_element(By.CSS_SELECTOR, "#image-15 + img + figcaption").text == caption)
        src = driver.find_element(By.ID, "image-15").get_attribute("src")
        assert src.endswith(f"?v={rewind_to // 500}&run=1"), src
        driver.save_screenshot(os.path.join(out, "viewer-rewound.png"))
        driver.find_element(By.ID, "pause").click()  # resume
        wait_for(driver, "the clock to go on", lambda d: int(d.find_element(By.ID, "clock").text[2:]) > rewind_to)
        for field, text in (("group", GROUP), ("event", LISTENED), ("integers", "42")):  # empty since the refresh
            driver.find_element(By.ID, field).send_keys(text)
        send = driver.find_element(By.ID, "send")
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", send)
        send.click()
        wait_for(driver, "the reply event again", lambda d: d.find_element(By.ID, "events").text.count(f"event {GROUP}/{REPLY} [42]") == 2)

        # Finish and record: both files download and replay the session.
        driver.find_element(By.ID, "finish").click()
        wait_for(driver, "the downloads", lambda d: d.find_elements(By.ID, "get-trace"))
        driver.find_element(By.ID, "get-scenario").click()
        scenario = downloaded(work, "scenario.cfg")
        driver.find_element(By.ID, "get-trace").click()
        expected = downloaded(work, "expected.trace")
        assert " set 12 42\n" in scenario, scenario
        assert f" event {GROUP} {LISTENED} 42\n" in scenario, scenario
        assert " set 12 forty-two" not in scenario, scenario
        duration = scenario.rsplit("duration ", 1)[1].strip()
        wait_for(driver, "the clock at the end", lambda d: d.find_element(By.ID, "clock").text == f"t={duration}")

        commits = {}
        for line in expected.splitlines():
            match = re.match(r"t=(\d+) commit: .*\b16=(\d+)", line)
            if match:
                commits[int(match.group(1))] = int(match.group(2))
        times = [p[0] for p in plotted]
        assert len(plotted) > 3 and times == sorted(times), plotted
        for t, v in plotted:
            if t > rewind_to:
                continue  # the time after it was run again
            assert commits.get(t) == v, f"item 16 plotted {v} at t={t}; the trace committed {commits.get(t)} then"

        model = os.path.join(work, "replay", "showcase")
        shutil.copytree(os.path.join(examples, "showcase"), model)
        with open(os.path.join(model, "scenario.cfg"), "w") as f:
            f.write(scenario)
        replay = subprocess.run([runner, "--plugins", plugins, model], capture_output=True, text=True, timeout=60)
        assert replay.returncode == 0, replay.stderr
        assert replay.stdout == expected, "the replay's trace differs from the session's"

        driver.find_element(By.ID, "quit").click()
        assert served.wait(timeout=20) == 0
        reloaded(driver, runner, fixtures, models, work, out)
        print(f"viewer page test: passed; {len(expected.splitlines())} trace lines replayed; "
              f"screenshots in {out}")
    finally:
        if driver is not None:
            driver.quit()
        if served.poll() is None:
            served.terminate()
            served.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def batch_run(runner, plugins, model, work, scenario):
    """The batch trace of `model` with `scenario`, in a copy of the same folder name."""
    folder = os.path.join(tempfile.mkdtemp(dir=work), os.path.basename(model))
    shutil.copytree(model, folder)
    with open(os.path.join(folder, "scenario.cfg"), "w") as f:
        f.write(scenario)
    run = subprocess.run([runner, "--plugins", plugins, folder], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout


def last_commits(trace):
    """Each item's last committed value ("id=value" pairs; a list's own ", " is followed by "<n>:")."""
    values = {}
    for line in trace.splitlines():
        match = re.match(r"t=\d+ commit: (.*)$", line)
        if not match:
            continue
        parts = re.split(r"(?:^|, )(\d+)=", match.group(1))
        for i in range(1, len(parts), 2):
            values[int(parts[i])] = parts[i + 1]
    return values


def install(fixtures, variant, folder):
    """A build of the reload fixture put in place as a build does: a new file renamed over the old."""
    shutil.copyfile(os.path.join(fixtures, f"lib{variant}.so"), os.path.join(folder, ".new.so"))
    os.replace(os.path.join(folder, ".new.so"), os.path.join(folder, "libreloadable.so"))


def reloaded(driver, runner, fixtures, models, work, out):
    """A plugin rebuilt while its session runs: a broken build is refused with its line and the
    session goes on; a build with another constant is taken, its value shows and the note names
    the first trace line that changed."""
    plugins = tempfile.mkdtemp(dir=work)
    install(fixtures, "reloadable1", plugins)
    served = subprocess.Popen([runner, "--serve", "127.0.0.1:0", "--speed", "5", "--plugins", plugins,
                               os.path.join(models, "reload")], stdout=subprocess.PIPE, text=True)
    try:
        url = served.stdout.readline().strip()[len("viewer: open "):]
        driver.get(url)
        wait_for(driver, "the reload model", lambda d: d.find_element(By.ID, "model").text == "vrx viewer: reload")
        field = wait_for(driver, "the items", lambda d: d.find_elements(By.CSS_SELECTOR, "#item-0 .set input"))[0]
        field.send_keys("5")
        driver.find_element(By.CSS_SELECTOR, "#item-0 .set button").click()
        wait_for(driver, "item 1 to follow item 0", lambda d: value(d, 1) == "6")

        install(fixtures, "reloadablebroken", plugins)
        wait_for(driver, "the changed file", lambda d: d.find_element(By.ID, "changed").is_displayed() and
                 "libreloadable.so" in d.find_element(By.ID, "changedfiles").text)
        driver.find_element(By.ID, "reload").click()
        wait_for(driver, "the refusal", lambda d: "is not a plugin" in d.find_element(By.ID, "note").text)
        assert "reload refused, the session goes on with the plugins it had" in driver.find_element(By.ID, "note").text
        before = int(driver.find_element(By.ID, "clock").text[2:])
        wait_for(driver, "the session to go on", lambda d: int(d.find_element(By.ID, "clock").text[2:]) > before + 100)
        assert value(driver, 1) == "6"

        install(fixtures, "reloadable2", plugins)
        wait_for(driver, "the changed file again", lambda d: d.find_element(By.ID, "changed").is_displayed())
        driver.find_element(By.ID, "reload").click()
        wait_for(driver, "the new build's value", lambda d: value(d, 1) == "7")
        note = driver.find_element(By.ID, "note").text
        assert note.startswith("reloaded the plugins and replayed the session to t="), note
        assert 'first difference at line 11 (t=0): "t=0 commit: 1=1" became "t=0 commit: 1=2"' in \
            driver.find_element(By.CSS_SELECTOR, "#note .diff").text, note
        assert not driver.find_element(By.ID, "changed").is_displayed()
        driver.execute_script("document.getElementById('session').scrollIntoView()")
        driver.save_screenshot(os.path.join(out, "viewer-reloaded.png"))

        # A click on the middle of the time line rewinds to half the session's time.
        driver.find_element(By.ID, "pause").click()
        wait_for(driver, "the pause", lambda d: d.execute_script("return state.paused"))
        clock = driver.execute_script("return state.clock")
        ActionChains(driver).move_to_element(driver.find_element(By.ID, "timeline")).click().perform()
        rewound = wait_for(driver, "the click's rewind", lambda d: re.match(
            r"rewound to t=(\d+); (\d+) stimuli kept, (\d+) dropped$", d.find_element(By.ID, "note").text))
        assert abs(int(rewound.group(1)) - clock / 2) <= clock / 100 + 1, (rewound.group(0), clock)
        driver.find_element(By.ID, "finish").click()
        wait_for(driver, "the downloads", lambda d: d.find_elements(By.ID, "quit"))
        driver.find_element(By.ID, "quit").click()
        assert served.wait(timeout=20) == 0
    finally:
        if served.poll() is None:
            served.terminate()
            served.wait(timeout=10)


if __name__ == "__main__":
    main()
