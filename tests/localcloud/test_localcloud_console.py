"""What an approver sees, in a real headless Chromium: masked secrets, long values
on wide and narrow screens, live status that keeps what a person types, the
agent-waiting signal, and the list's filters. Each step saves a screenshot."""

from __future__ import annotations

import json
import threading

import pytest
from browser_helpers import make_browser, sign_in, wait_for
from localcloud_helpers import api_client, assert_no_tracebacks, create, database_dump
from zelto_localcloud.masking import MASK, mask
from zelto_localcloud.testing import LocalCloud

# Every test here runs on SQLite and on PostgreSQL.
pytestmark = pytest.mark.usefixtures("database_backend")

AGENT_GONE_AFTER = 2.0

# Secrets an agent's tool call might carry; none may reach the page.
PLANTED = {
    "db_password": "hunter2-Db-Pa55",
    "AWS_SECRET_ACCESS_KEY": "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY",
    "config": {"sessionCookie": "sess-0f9a8b7c", "Private-Key": "MC4CAQAwBQYDK2VwBCIEIA"},
}
PLANTED_IN_TEXT = {
    "github": "clone with ghp_0123456789abcdefghijABCDEFGHIJ012345 please",
    "dsn": "postgres://admin:s3cr3t-pw@db.internal:5432/payments",
    "aws_id": "key id AKIAIOSFODNN7EXAMPLE",
    "openai": "sk-proj-4fG7hJ9kL2mN5pQ8rS1t",
    "jwt": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r",
    "pem": "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----",
    "header": "curl -H 'Authorization: Basic YWxpY2U6d29uZGVybGFuZA==' https://api.example",
    "shell": "mysql -u root -pTopSecret99 -e 'drop table x' && export API_TOKEN=tok_98765abcdef",
}
SECRET_TEXTS = [
    "hunter2-Db-Pa55", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY", "sess-0f9a8b7c", "MC4CAQAwBQYDK2VwBCIEIA",
    "ghp_0123456789abcdefghijABCDEFGHIJ012345", "s3cr3t-pw", "AKIAIOSFODNN7EXAMPLE", "sk-proj-4fG7hJ9kL2mN5pQ8rS1t",
    "dBjftJeZ4CVPmB92K27uhbUJU1p1r", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "YWxpY2U6d29uZGVybGFuZA==", "TopSecret99",
    "tok_98765abcdef",
]
LONG_COMMAND = "cd /srv/app && " + " && ".join(f"step_{i} --flag value_{i}" for i in range(40)) + " && rm -rf /srv/app/data"


@pytest.fixture(scope="module")
def cloud(tmp_path_factory, database_backend):
    server_args = ("--agent-gone-after", str(AGENT_GONE_AFTER))
    with LocalCloud(tmp_path_factory.mktemp("console"), server_args=server_args) as running:
        yield running
        assert_no_tracebacks(running)


@pytest.fixture
def http(cloud):
    with api_client(cloud) as client:
        yield client


@pytest.fixture(scope="module")
def browser():
    driver = make_browser()
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


def screen(browser, width: int, height: int = 900) -> None:
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})


def shoot(browser, folder, name: str) -> None:
    browser.save_screenshot(str(folder / f"{name}.png"))


def test_planted_secrets_never_reach_the_page_the_api_or_the_database(cloud, http, browser, screenshot_dir):
    request = create(http, tool="run_migration", arguments={**PLANTED, **PLANTED_IN_TEXT, "rows": 1200})
    screen(browser, 1280)
    sign_in(browser, cloud, "alice", then=f"/approvals?request={request['id']}")
    shoot(browser, screenshot_dir, "01-masked-arguments")
    pages = [browser.page_source]
    browser.get(cloud.dashboard_url)
    pages.append(browser.page_source)
    stored = http.get(f"/v1/approvals/requests/{request['id']}").json()["metadata"]
    dump = database_dump(cloud)
    for text in (*pages, json.dumps(stored), dump):
        assert [secret for secret in SECRET_TEXTS if secret in text] == []
    # What is not secret stays readable.
    assert stored["rows"] == 1200 and "postgres://admin:" + MASK + "@db.internal:5432/payments" == stored["dsn"]
    assert stored["config"]["sessionCookie"] == MASK and "drop table x" in stored["shell"]


def test_approving_a_call_with_hidden_values_needs_a_confirmation(cloud, http, browser, screenshot_dir):
    from selenium.webdriver.common.by import By

    request = create(http, arguments={"password": "x-y-z-secret", "user": "ops"})
    sign_in(browser, cloud, "alice", then=f"/approvals?request={request['id']}")
    browser.find_element(By.ID, "approve").click()  # the box is required: the browser does not submit
    assert http.get(f"/v1/approvals/requests/{request['id']}").json()["status"] == "pending"
    browser.find_element(By.ID, "confirm-masked").click()
    browser.find_element(By.ID, "approve").click()
    wait_for(browser, "decision", "Approved by alice")
    shoot(browser, screenshot_dir, "02-approved-after-confirmation")


@pytest.mark.parametrize("width", [1280, 390])
def test_a_long_command_is_visible_without_sideways_scrolling(cloud, http, browser, screenshot_dir, width):
    from selenium.webdriver.common.by import By

    request = create(http, tool="shell", arguments={"command": LONG_COMMAND})
    screen(browser, width, 844 if width < 600 else 900)
    sign_in(browser, cloud, "bob", then=f"/approvals?request={request['id']}")
    arguments = browser.find_element(By.ID, "arguments")
    assert "rm -rf /srv/app/data" in arguments.text
    fits = browser.execute_script(
        "var r = arguments[0].getBoundingClientRect();"
        "return [document.documentElement.scrollWidth, window.innerWidth, r.right];", arguments)
    page_width, viewport, right = fits
    assert page_width <= viewport and right <= viewport, fits
    browser.execute_script("arguments[0].scrollIntoView()", arguments)
    shoot(browser, screenshot_dir, f"03-long-command-{width}px")
    screen(browser, 1280)


def test_a_typed_denial_reason_survives_a_status_change(cloud, http, browser, screenshot_dir):
    from selenium.webdriver.common.by import By

    request = create(http, tool="transfer_funds", arguments={"amount": 900, "to": "acct-1"})
    sign_in(browser, cloud, "alice", then=f"/approvals?request={request['id']}")
    reason = browser.find_element(By.ID, "deny-reason")
    reason.send_keys("half-typed: this looks lar")
    http.post(f"/v1/approvals/requests/{request['id']}/approve", json={"approver": "bob"})
    wait_for(browser, "status", "approved")
    wait_for(browser, "live-notice", "Approved by bob")
    assert browser.find_element(By.ID, "deny-reason").get_attribute("value") == "half-typed: this looks lar"
    assert not browser.find_element(By.ID, "deny").is_enabled()
    shoot(browser, screenshot_dir, "04-status-changed-while-typing")


class PollingAgent(threading.Thread):
    def __init__(self, cloud, request_id: str):
        super().__init__(daemon=True)
        self.cloud, self.request_id, self.stop = cloud, request_id, threading.Event()

    def run(self) -> None:
        from zelto_cloud.client import ZeltoCloudClient

        with ZeltoCloudClient(self.cloud.api_key, base_url=self.cloud.base_url) as client:
            while not self.stop.wait(0.2):
                client.get_request(self.request_id)


def test_the_page_tells_whether_an_agent_still_waits(cloud, http, browser, screenshot_dir):
    request = create(http, tool="deploy_service")
    agent = PollingAgent(cloud, request["id"])
    agent.start()
    try:
        sign_in(browser, cloud, "carol", then=f"/approvals?request={request['id']}")
        wait_for(browser, "waiting", "agent waiting (last check")
        shoot(browser, screenshot_dir, "05-agent-waiting")
    finally:
        agent.stop.set()
        agent.join(10)
    wait_for(browser, "waiting", "no agent has checked since")
    wait_for(browser, "waiting", "approving may have no effect")
    shoot(browser, screenshot_dir, "06-agent-gone")


def test_the_list_summarises_arguments_and_filters_by_status_and_tool(cloud, http, browser, screenshot_dir):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    wanted = create(http, tool="charge_card_filtered", arguments={"amount": 42, "card": "4111-xxxx", "note": "a" * 300})
    other = create(http, tool="charge_card_filtered", arguments={"amount": 7})
    http.post(f"/v1/approvals/requests/{other['id']}/deny", json={"approver": "alice", "reason": "no"})
    create(http, tool="unrelated_tool")
    sign_in(browser, cloud, "alice", then="/approvals?view=all")
    browser.find_element(By.ID, "filter-tool").send_keys("card_filtered")
    Select(browser.find_element(By.ID, "filter-status")).select_by_value("pending")
    browser.find_element(By.ID, "filter").click()
    # The form is on the page before and after the submit: wait for the filtered page itself.
    WebDriverWait(browser, 20).until(lambda b: "status=pending" in b.current_url
                                     and b.execute_script("return document.readyState") == "complete")
    wait_for(browser, "filters", "Status")
    rows = browser.find_elements(By.CSS_SELECTOR, "tr[data-request]")
    assert [row.get_attribute("data-request") for row in rows] == [wanted["id"]]
    summary = rows[0].find_element(By.CSS_SELECTOR, ".summary").get_attribute("title")
    assert summary.startswith('amount=42, card="4111-xxxx", note="aaa') and summary.endswith("…")
    shoot(browser, screenshot_dir, "07-list-filtered")


def test_masking_keeps_structure_and_what_is_not_secret():
    shown = mask({"user": "ops", "monkey": "banana", "keys": ["k1"], "nested": [{"token": {"a": 1}}, "plain"],
                  "commit": "3f2a9c0d1e4b5a6c7d8e9f0a1b2c3d4e5f6a7b8c", "empty_password": ""})
    assert shown == {"user": "ops", "monkey": "banana", "keys": [MASK], "nested": [{"token": {"a": 1}}, "plain"],
                     "commit": "3f2a9c0d1e4b5a6c7d8e9f0a1b2c3d4e5f6a7b8c", "empty_password": ""}
