import ast
import os
import pathlib
import types
import pickle
import subprocess
import sys
import textwrap

import pytest

import quarnel

# The stub as installed (the stub-only package beside the module), else the repository's.
_INSTALLED = pathlib.Path(quarnel.__file__).parent / "quarnel-stubs" / "__init__.pyi"
STUB = _INSTALLED if _INSTALLED.exists() else pathlib.Path(__file__).parents[2] / "quarnel.pyi"


def test_module_docstring():
    assert quarnel.__doc__ == "Python bindings for the Quarnel dataset preparation library"


def test_enum_members_values_and_text_forms():
    assert list(quarnel.TimeMode.__members__) == ["UTC_NS", "ORDINAL"]
    assert list(quarnel.ScalerKind.__members__) == [
        "None", "Standard", "ZeroStandard", "LogStandard", "MinMax", "Robust"]
    for kind, value in zip(quarnel.ScalerKind.__members__.values(), range(6)):
        assert int(kind) == kind.value == value
        assert quarnel.ScalerKind(value) is kind or quarnel.ScalerKind(value) == kind
    assert repr(quarnel.TimeMode.UTC_NS) == "<TimeMode.UTC_NS: 0>"
    assert repr(quarnel.ScalerKind.MinMax) == "<ScalerKind.MinMax: 4>"
    assert str(quarnel.ScalerKind.Robust) == "ScalerKind.Robust"
    assert int(quarnel.ScalerKind.LogStandard) == 3
    assert quarnel.ScalerKind.MinMax.name == "MinMax"


def test_enum_equality_is_strict():
    assert not (quarnel.TimeMode.UTC_NS == 0)
    none_kind = quarnel.ScalerKind.__members__["None"]
    assert not (none_kind == quarnel.TimeMode.UTC_NS)
    assert quarnel.TimeMode.ORDINAL == quarnel.TimeMode(1)
    assert hash(quarnel.ScalerKind.Robust) == hash(5)
    with pytest.raises(TypeError):
        quarnel.ScalerKind.MinMax < quarnel.ScalerKind.Robust
    assert pickle.loads(pickle.dumps(quarnel.ScalerKind.Robust)) == quarnel.ScalerKind.Robust


def test_exported_enum_members():
    assert getattr(quarnel, "None") is quarnel.ScalerKind.__members__["None"]
    assert getattr(quarnel.ScalerKind, "None") is quarnel.ScalerKind.__members__["None"]
    assert quarnel.MinMax is quarnel.ScalerKind.MinMax
    assert quarnel.UTC_NS is quarnel.TimeMode.UTC_NS
    assert quarnel.ORDINAL is quarnel.TimeMode.ORDINAL


def test_dataset_config_defaults_and_paths():
    cfg = quarnel.DatasetConfig()
    assert cfg.input_dir == pathlib.Path("") and cfg.output_dir == pathlib.Path("")
    assert cfg.feature_columns == [] and cfg.target_column is None
    assert (cfg.seq_length, cfg.future_horizon) == (0, 0)
    assert cfg.time_mode == quarnel.TimeMode.UTC_NS
    assert cfg.row_major is False
    assert cfg.scaler_kind == quarnel.ScalerKind.Standard
    cfg.input_dir = "some/where"
    assert isinstance(cfg.input_dir, pathlib.Path) and str(cfg.input_dir) == "some/where"
    cfg.feature_columns.append("lost")
    assert cfg.feature_columns == []
    with pytest.raises(AttributeError):
        cfg.not_a_field = 1
    with pytest.raises(TypeError):
        quarnel.DatasetConfig(1)


@pytest.mark.parametrize(
    "field, value",
    [("seq_length", -1), ("seq_length", 1.5), ("time_mode", 1), ("scaler_kind", 4),
     ("feature_columns", 3)],
    ids=["negative", "float", "int-for-enum", "int-for-scaler", "non-sequence"],
)
def test_dataset_config_rejects_bad_assignment(field, value):
    cfg = quarnel.DatasetConfig()
    before = getattr(cfg, field)
    with pytest.raises(TypeError):
        setattr(cfg, field, value)
    assert getattr(cfg, field) == before


def test_create_config_defaults(in_dir, tmp_path):
    cfg = quarnel.create_config(in_dir, tmp_path / "out", ["close"], 10, 1)
    assert cfg.target_column is None
    assert cfg.time_mode == quarnel.TimeMode.UTC_NS
    assert cfg.row_major is False
    assert cfg.scaler_kind == quarnel.ScalerKind.Standard
    assert isinstance(cfg.input_dir, pathlib.Path) and cfg.input_dir == in_dir
    assert (tmp_path / "out").is_dir()


def test_create_config_accepts_str_bytes_paths_and_tuples(in_dir, tmp_path):
    out = tmp_path / "o"
    cfg = quarnel.create_config(os.fsencode(in_dir), str(out), ("open", "close"), 2, 3,
                                target_column="close", time_mode=quarnel.ORDINAL,
                                row_major=True, scaler_kind=quarnel.MinMax)
    assert cfg.input_dir == in_dir and cfg.output_dir == out
    assert cfg.feature_columns == ["open", "close"]
    assert (cfg.target_column, cfg.time_mode, cfg.row_major, cfg.scaler_kind) == (
        "close", quarnel.TimeMode.ORDINAL, True, quarnel.ScalerKind.MinMax)


@pytest.mark.parametrize(
    "kwargs, message",
    [({"input_dir": "missing"}, "Input directory does not exist: missing"),
     ({"seq_length": 0}, "Sequence length must be greater than 0"),
     ({"future_horizon": 0}, "Future horizon must be greater than 0"),
     ({"feature_columns": []}, "Feature columns list cannot be empty")],
    ids=["missing-input", "zero-seq", "zero-horizon", "no-features"],
)
def test_create_config_library_errors(in_dir, tmp_path, monkeypatch, kwargs, message):
    monkeypatch.chdir(tmp_path)
    args = {"input_dir": in_dir, "output_dir": tmp_path / "out", "feature_columns": ["c"],
            "seq_length": 3, "future_horizon": 1} | kwargs
    with pytest.raises(RuntimeError) as err:
        quarnel.create_config(**args)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [{"seq_length": -1}, {"time_mode": 1}, {"feature_columns": "close"},
     {"scaler_kind": quarnel.TimeMode.UTC_NS}, {"future_horizon": 2.0}],
    ids=["negative-length", "int-time-mode", "str-features", "wrong-enum", "float-length"],
)
def test_create_config_conversion_errors(in_dir, tmp_path, kwargs):
    args = {"input_dir": in_dir, "output_dir": tmp_path / "out", "feature_columns": ["c"],
            "seq_length": 3, "future_horizon": 1} | kwargs
    with pytest.raises(TypeError):
        quarnel.create_config(**args)
    assert not (tmp_path / "out").exists()


def test_create_config_docstring_and_signature():
    doc = quarnel.create_config.__doc__
    # None as the input directory: a build whose rows come from tables.
    assert doc.splitlines()[0].startswith("create_config(input_dir: Optional[os.PathLike]")
    assert "target_column: Optional[str] = None" in doc
    assert ("scaler_kind: quarnel.ScalerKind | dict[str, quarnel.ScalerKind] = "
            "<ScalerKind.Standard: 1>") in doc
    assert doc.rstrip().endswith("Create a dataset configuration with validation")


def test_stub_names_every_public_attribute():
    tree = ast.parse(STUB.read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    public = {n for n in dir(quarnel) if not n.startswith("_") and n != "None"} | {"__version__"}
    # Submodules imported so far (quarnel.torch) are attributes too; the stub package holds
    # each as a file of its own.
    submodules = {n for n in public if isinstance(getattr(quarnel, n), types.ModuleType)}
    installed = pathlib.Path(quarnel.__file__).parent / "quarnel-stubs"
    assert {n for n in submodules if not (installed / f"{n}.pyi").exists()} == set()
    assert public - submodules - names == set()


def test_import_fails_on_another_interpreter_version(tmp_path):
    """The module refuses an interpreter that is not 3.13, naming both versions."""
    others = [p for p in (pathlib.Path.home() / ".pyenv/versions").glob("3.12*/bin/python3.12")]
    if not others:
        pytest.skip("no CPython 3.12 on this machine")
    # Load the 3.13 extension under a neutral name so 3.12's import machinery finds it.
    (tmp_path / "quarnel.so").symlink_to(quarnel.__file__)
    code = ("import os, sys; sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_GLOBAL)\n"
            "try:\n    import quarnel\nexcept ImportError as e:\n    print(e)\n")
    out = subprocess.run([str(others[0]), "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert "Python version mismatch: module was compiled for Python 3.13, but the interpreter " \
           "version is incompatible: 3.12" in out.stdout


CLASSES = sorted(name for name, value in vars(quarnel).items() if isinstance(value, type))

# Makes an instance without running __init__, then reads every public attribute, calls every
# public method without arguments and takes repr(); each either works or raises an ordinary
# Python exception.
BARE_INSTANCE = textwrap.dedent("""
    import sys
    import quarnel
    cls = getattr(quarnel, sys.argv[1])
    try:
        obj = cls.__new__(cls)
    except (TypeError, RuntimeError, ValueError) as e:
        print("refused:", type(e).__name__)
        sys.exit(0)
    touched = 0
    special = ["__repr__", "__len__", "__iter__", "__next__", "__getstate__", "__hash__"]
    for name in special + dir(cls):
        if name.startswith("_") and name not in special:
            continue
        try:
            value = getattr(obj, name)
            if callable(value) and not isinstance(value, type):
                value()
        except (TypeError, RuntimeError, ValueError, AttributeError, IndexError,
                StopIteration, KeyError, NotImplementedError):
            pass
        touched += 1
    try:
        repr(obj)
    except (TypeError, RuntimeError, ValueError):
        pass
    del obj
    print("touched", touched)
""")


@pytest.mark.parametrize("name", CLASSES, ids=CLASSES)
def test_bare_instances_never_crash(name):
    """cls.__new__(cls) skips __init__; using what it returns must not crash the interpreter."""
    child = subprocess.run([sys.executable, "-c", BARE_INSTANCE, name], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, (child.returncode, child.stdout, child.stderr)
    assert child.stdout.startswith(("touched", "refused")), child.stdout
