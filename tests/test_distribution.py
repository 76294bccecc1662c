"""The installed distribution's metadata: what a company adopting the package reads first."""

import importlib.metadata

import pytest


@pytest.fixture(scope="module")
def dist():
    try:
        return importlib.metadata.distribution("t-native")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("t-native is not installed (the modules come from a build directory)")


def test_the_mit_licence_comes_with_the_distribution(dist):
    assert dist.metadata["License"] == "MIT"  # what `pip show t-native` prints
    assert "License :: OSI Approved :: MIT License" in dist.metadata.get_all("Classifier")
    [licence] = [f for f in dist.files if f.name == "LICENSE"]
    assert licence.read_text().startswith("MIT License\n")
    assert dist.metadata["Description-Content-Type"] == "text/markdown"
    assert dist.metadata["Description"].startswith("# t-native\n")
