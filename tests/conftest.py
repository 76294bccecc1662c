import pytest
import requests.adapters


@pytest.fixture(autouse=True)
def _restore_requests_retries():
    # Every query client sets requests.adapters.DEFAULT_RETRIES for the whole process; keep one
    # test's clients from changing how requests behaves in the next test.
    saved = requests.adapters.DEFAULT_RETRIES
    yield
    requests.adapters.DEFAULT_RETRIES = saved


@pytest.fixture
def no_proxy(monkeypatch):
    # A proxy from the environment must never see the loopback traffic.
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.setenv(name, "127.0.0.1,localhost")
