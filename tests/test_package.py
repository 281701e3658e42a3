import kova_sdk


def test_version():
    assert kova_sdk.__version__ == "2026.7.2"
