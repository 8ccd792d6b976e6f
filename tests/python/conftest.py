import pathlib

import pytest


@pytest.fixture
def in_dir(tmp_path: pathlib.Path) -> pathlib.Path:
    d = tmp_path / "in"
    d.mkdir()
    return d
