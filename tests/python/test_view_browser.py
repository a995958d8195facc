"""vemo view in a real browser: headless Chromium driven by Selenium.

The project's set-up installs Debian's chromium and chromium-driver
(tools/need-chromium); without them these tests are skipped, saying why.
The main view's screenshot is kept in build/view-screenshot.png.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

import tracebuild as tb
from vemo import db
from vemo.view import ViewServer

selenium = pytest.importorskip("selenium", reason="selenium is not installed (it is a test dependency)")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.select import Select  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "bookshop.py"
SCREENSHOT = ROOT / "build" / "view-screenshot.png"


def _browser_paths() -> tuple[str, str]:
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if chromium is None or driver is None:
        pytest.skip("chromium and chromedriver are not installed (tools/need-chromium installs them)")
    return chromium, driver


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    chromium, driver_path = _browser_paths()
    # Selenium must use the installed driver, never fetch one.
    os.environ["SE_OFFLINE"] = "true"
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,900", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    # The browser is not the code under test: under the sanitizer run the
    # preloaded sanitizer runtime would stop the driver and browser.
    sanitizer = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
    env = {k: v for k, v in os.environ.items() if k not in sanitizer}
    service = webdriver.ChromeService(executable_path=driver_path, env=env)
    driver = webdriver.Chrome(options=options, service=service)
    driver.set_page_load_timeout(60)
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture(scope="module")
def recorded(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """A project with examples/bookshop.py recorded by vemo run, and a trace
    holding a placeholder of a flushed subtree next to the trace it names."""
    project = tmp_path_factory.mktemp("view")
    (project / ".vemo").mkdir()
    shutil.copy(EXAMPLE, project / "bookshop.py")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run([sys.executable, "-m", "vemo", "run", "bookshop.py"], cwd=project, env=env,
                            capture_output=True, text=True, timeout=120)
    assert "saved trace" in result.stderr, result.stderr
    db_path = project / ".vemo" / "db.sqlite3"
    (shop,) = db.list_traces(db_path)

    parent_id, flushed_id = tb.new_id(), tb.new_id()
    main_id = tb.new_id("frm_")
    records = [
        tb.frame("call", main_id, "jobs.run", path="jobs.py:1", locals_={}, timestamp=2000.0),
        {"type": "subtree_flushed", "frame_id": tb.new_id("frm_"), "co_name": "crunch",
         "flushed_trace_id": flushed_id, "flushed_bytes": 1 << 20, "flushed_segment_count": 12, "timestamp": 2000.5},
        tb.frame("return", main_id, "jobs.run", path="jobs.py:3", arg=None, locals_={}, timestamp=2001.0),
    ]
    flushed = tb.build_container(
        flushed_id, [(tb.thread(), [])], meta=tb.metadata(flushed_id, root_trace_id=parent_id, timestamp=1000.0)
    )
    parent = tb.build_container(parent_id, [(tb.thread(), records)], meta=tb.metadata(parent_id, timestamp=1001.0))
    for trace_id, data in ((flushed_id, flushed), (parent_id, parent)):
        db.save_v3_trace_chunks(trace_id, (data,), db_path=db_path, ignore_errors=False, timeout=5)
    return {"project": project, "db": db_path, "shop": shop.id, "parent": parent_id, "flushed": flushed_id}


@pytest.fixture(scope="module")
def server(recorded: dict[str, Any]) -> Iterator[ViewServer]:
    view = ViewServer(recorded["db"])
    view.start()
    yield view
    view.close()


def wait(browser: Any, condition: Any, timeout: float = 20) -> Any:
    return WebDriverWait(browser, timeout).until(condition)


def row_named(browser: Any, name: str) -> Any:
    """The first tree row of a call with this name, once it is there."""
    xpath = f"//div[@id='tree']//div[contains(@class,'row')][span[@class='name' and text()='{name}']]"
    return wait(browser, ec.presence_of_element_located((By.XPATH, xpath)))


def expand(row: Any) -> None:
    row.find_element(By.CLASS_NAME, "toggle").click()


def selected_node(browser: Any) -> str | None:
    rows = browser.find_elements(By.CSS_SELECTOR, "#tree .row.selected")
    return rows[0].get_attribute("data-node") if rows else None


def open_shop(browser: Any, server: ViewServer, recorded: dict[str, Any]) -> None:
    browser.get(server.url)
    wait(browser, ec.element_to_be_clickable((By.CSS_SELECTOR, f"#trace-rows tr[data-trace='{recorded['shop']}']")))
    ids = [row.get_attribute("data-trace") for row in browser.find_elements(By.CSS_SELECTOR, "#trace-rows tr")]
    assert ids[0] == recorded["shop"] and set(ids) == {recorded["shop"], recorded["parent"], recorded["flushed"]}
    browser.find_element(By.CSS_SELECTOR, f"#trace-rows tr[data-trace='{recorded['shop']}']").click()
    row_named(browser, "__main__.<module>")


def test_expand_a_call_and_read_an_argument(browser: Any, server: ViewServer, recorded: dict[str, Any]) -> None:
    open_shop(browser, server, recorded)
    expand(row_named(browser, "__main__.<module>"))
    main = row_named(browser, "__main__.main")
    main.click()
    wait(browser, ec.text_to_be_present_in_element((By.CSS_SELECTOR, "#details h2"), "__main__.main"))
    details = browser.find_element(By.ID, "details")
    keys = [cell.text for cell in details.find_elements(By.CSS_SELECTOR, "td.key")]
    assert keys[0] == "argv"
    value = details.find_element(By.CSS_SELECTOR, "td.val").text
    assert value == "[]"  # main(sys.argv[1:]) with no arguments
    # The source of main() with its recorded lines marked.
    marked = details.find_elements(By.CSS_SELECTOR, ".source .hl")
    assert marked and "def main" in details.find_element(By.CSS_SELECTOR, ".source").text
    expand(main)
    totals = row_named(browser, "__main__.Order.total")
    assert "bookshop.py" not in totals.text  # the row holds its values, not its path
    # Identical sibling calls are one row with a count: the packer thread.
    browser.find_element(By.XPATH, "//nav[@id='threads']/button[contains(., 'packer')]").click()
    expand(row_named(browser, "__main__.pack_orders"))
    take = row_named(browser, "__main__.Inventory.take")
    assert "×3" in take.text
    raised = browser.find_elements(By.CSS_SELECTOR, "#tree .row.raised .name")
    assert [r.text for r in raised] == ["__main__.Inventory.take"]
    SCREENSHOT.parent.mkdir(exist_ok=True)
    browser.find_element(By.XPATH, "//nav[@id='threads']/button[contains(., 'MainThread')]").click()
    expand(row_named(browser, "__main__.<module>"))
    expand(row_named(browser, "__main__.main"))
    row_named(browser, "__main__.Order.total").click()
    wait(browser, ec.text_to_be_present_in_element((By.CSS_SELECTOR, "#details h2"), "Order.total"))
    time.sleep(0.3)
    browser.save_screenshot(str(SCREENSHOT))
    assert SCREENSHOT.stat().st_size > 10_000


def test_search_jumps_to_a_function(browser: Any, server: ViewServer, recorded: dict[str, Any]) -> None:
    """Search by name opens the tree down to the call, in another thread if
    it is there; next and previous walk the matches."""
    open_shop(browser, server, recorded)
    box = browser.find_element(By.ID, "search-text")
    box.clear()
    box.send_keys("init", Keys.ENTER)
    wait(browser, ec.text_to_be_present_in_element((By.CSS_SELECTOR, "#details h2"), "OutOfStock.__init__"))
    assert "current" in browser.find_element(By.XPATH, "//nav[@id='threads']/button[contains(., 'packer')]") \
        .get_attribute("class")
    first = selected_node(browser)
    row = browser.find_element(By.CSS_SELECTOR, "#tree .row.selected")
    assert row.find_element(By.CLASS_NAME, "name").text == "__main__.OutOfStock.__init__"
    # By value text: the refused order's status holds the exception's
    # message; next goes from match to match (a call can hold it in more
    # than one record), previous comes back.
    def last_match(b: Any) -> Any:
        return b.execute_script("return view.lastMatch || null")

    Select(browser.find_element(By.ID, "search-kind")).select_by_value("value")
    box.clear()
    box.send_keys("wanted 1")
    browser.find_element(By.ID, "search-next").click()
    first_match = wait(browser, lambda b: (m := last_match(b)) and m["kind"] == "value" and m)
    assert "wanted 1" in browser.find_element(By.ID, "details").text
    browser.find_element(By.ID, "search-next").click()
    second_match = wait(browser, lambda b: (m := last_match(b)) and m != first_match and m)
    assert "wanted 1" in browser.find_element(By.ID, "details").text
    assert (second_match["thread"], second_match["record"]) != (first_match["thread"], first_match["record"])
    browser.find_element(By.ID, "search-prev").click()
    wait(browser, lambda b: last_match(b) == first_match)
    assert selected_node(browser) == str(first_match["node"])


def test_timeline_selects_the_call_in_the_tree(browser: Any, server: ViewServer, recorded: dict[str, Any]) -> None:
    open_shop(browser, server, recorded)
    canvas = browser.find_element(By.ID, "timeline")
    rects = wait(browser, lambda b: b.execute_script(
        "return view && view.timeline && view.timeline.rects && view.timeline.rects.length ? "
        "view.timeline.rects.filter(r => !r.merged && r.y > 0 && r.x1 - r.x0 > 6) : null"))
    target = max(rects, key=lambda r: r["x1"] - r["x0"])
    size = canvas.size
    x = (target["x0"] + target["x1"]) / 2 - size["width"] / 2
    y = target["y"] + 8 - size["height"] / 2
    ActionChains(browser).move_to_element_with_offset(canvas, int(x), int(y)).click().perform()
    wait(browser, lambda b: selected_node(b) == str(target["node"]))
    row = browser.find_element(By.CSS_SELECTOR, "#tree .row.selected")
    assert row.find_element(By.CLASS_NAME, "name").text == target["name"]
    assert row.is_displayed()


def test_link_to_a_flushed_subtree(browser: Any, server: ViewServer, recorded: dict[str, Any]) -> None:
    browser.get(server.url + "#trace=" + recorded["parent"])
    expand(row_named(browser, "jobs.run"))
    placeholder = row_named(browser, "crunch (flushed)")
    assert "12 call(s) saved as trace" in placeholder.text
    placeholder.find_element(By.LINK_TEXT, "open it").click()
    wait(browser, ec.text_to_be_present_in_element((By.ID, "title"), recorded["flushed"]))
    info = browser.find_element(By.ID, "trace-info").text
    assert "part of trace " + recorded["parent"] in info


def test_refused_without_token_and_for_a_path(browser: Any, server: ViewServer) -> None:
    browser.get(f"http://127.0.0.1:{server.port}/")
    assert "token" in browser.find_element(By.TAG_NAME, "body").text
    browser.get(server.url + "api/trace?trace=..%2F..%2Fdb.sqlite3")
    assert "not a trace id" in browser.find_element(By.TAG_NAME, "body").text
    browser.get(server.url + "#trace=" + "..%2F..%2Fetc")
    wait(browser, ec.visibility_of_element_located((By.ID, "error")))
    assert "not a trace id" in browser.find_element(By.ID, "error").text
