"""Debian's headless chromium driven by chromium-driver (python3-selenium), for the tests that
look at the development service's dashboard as a person does."""
from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def start_browser(profile):
    """A headless chromium with its profile in the folder profile; its console is kept."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=1400,1700", "--lang=en-US"]:
        options.add_argument(flag)
    options.set_capability("goog:loggingOptions", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
