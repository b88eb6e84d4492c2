"""The installed package as another project uses it: `cmake --install` into a scratch prefix, the
README's C++ example built against it through find_package(Quillmere) and run on a simulated
dataset, and the installed Python module imported from the prefix.

QUILLMERE_BUILD names the build directory, QUILLMERE_PYTHONDIR where the module goes under the
prefix (empty without the module), SIMULATE_DATASET the dataset writer, CMAKE, CXX and
CXX_LAUNCHER the tools the build uses."""

import glob
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(command, **options):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                            **options)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def readme_example():
    """The CMakeLists.txt and the program of the README's C++ section: its first cmake and cpp
    blocks."""
    with open(os.path.join(ROOT, "README.md")) as file:
        readme = file.read()
    section = re.search(r"^## C\+\+\n(.*?)(?=^## )", readme, re.M | re.S).group(1)
    blocks = {}
    for language, text in re.findall(r"^```(cmake|cpp)\n(.*?)^```", section, re.M | re.S):
        blocks.setdefault(language, text)
    return blocks["cmake"], blocks["cpp"]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    run([os.environ["CMAKE"], "--install", os.environ["QUILLMERE_BUILD"], "--prefix", prefix])
    return prefix


def test_readme_example_builds_and_runs_against_the_installed_package(prefix, tmp_path):
    cmake_lists, program = readme_example()
    name, source = re.search(r"add_executable\((\S+) (\S+)\)", cmake_lists).groups()
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "CMakeLists.txt").write_text(cmake_lists)
    (tmp_path / "app" / source).write_text(program)
    configure = [os.environ["CMAKE"], "-S", tmp_path / "app", "-B", tmp_path / "build",
                 "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={prefix}",
                 f"-DCMAKE_CXX_COMPILER={os.environ['CXX']}"]
    if os.environ["CXX_LAUNCHER"]:
        configure.append(f"-DCMAKE_CXX_COMPILER_LAUNCHER={os.environ['CXX_LAUNCHER']}")
    run(configure)
    run([os.environ["CMAKE"], "--build", tmp_path / "build"])

    # Three seconds: the session gives outputs once it has initialised, after about 1.5 s.
    dataset = tmp_path / "dataset"
    run([os.environ["SIMULATE_DATASET"], dataset, "--duration", "3"])
    lines = run([tmp_path / "build" / name, dataset]).splitlines()
    assert lines
    times = []
    for line in lines:
        time, status, *position = line.split()
        assert status in ("INIT", "TRACKING", "LOST_TRACKING"), line
        assert len(position) == 3, line
        times.append(float(time))
    assert times == sorted(times) and 0.0 < times[0] and times[-1] <= 3.0


def test_installed_module_is_stripped_and_imports_from_the_prefix(prefix):
    if not os.environ["QUILLMERE_PYTHONDIR"]:
        pytest.skip("built without the Python module")
    directory = os.path.join(prefix, os.environ["QUILLMERE_PYTHONDIR"])
    modules = glob.glob(os.path.join(directory, "quillmere*.so"))
    assert len(modules) == 1, os.listdir(prefix)
    assert ".debug_info" not in run(["readelf", "-S", "-W", modules[0]])
    imported = run(["/usr/bin/python3", "-c", "import quillmere; print(quillmere.__file__)"],
                   env=dict(os.environ, PYTHONPATH=directory))
    assert imported.strip() == modules[0]
